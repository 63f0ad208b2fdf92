/*
 * Checks the command table, the dispatch of single commands and the one-answer rule of the
 * resolver, all inside the test process. A test builds an application and its DesktopStates, wraps
 * a command name in an Invocation whose resolver writes to a local Answer, and hands states and
 * call to dispatch_ipc_command. The states start out empty, so a command that reads a runtime is
 * refused until the test fills that slot. The commands dispatched by a valid name here run in
 * place, which is why the Answer can be read as soon as dispatch returns.
 */
#include "shell/dispatcher.hpp"

#include <gtest/gtest.h>

#include <set>

#include "device_link/link_state.hpp"
#include "platform/desktop/app.hpp"
#include "shell/app_config.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::shell {
namespace {

// The answered flag tells a call that got no answer from one that was rejected; both leave ok
// false.
struct Answer {
  bool answered = false;
  bool ok = false;
  std::string json;
};

// The resolver keeps a reference to the caller's Answer and may write to it as late as its own
// destruction, so the Answer must be declared before the call and outlive it.
platform::Invocation make_call(const std::shared_ptr<platform::App>& app, std::string name, Answer& answer) {
  platform::Invocation call;
  call.command = std::move(name);
  call.app = app;
  call.resolver = platform::Resolver([&answer](bool ok, std::string json) {
    answer = {true, ok, std::move(json)};
  });
  return call;
}

// The context comes in by value, so a test can alter a copy of the configured one, as the identity
// test does, without touching other tests.
std::shared_ptr<platform::App> make_app(platform::AppContext ctx = build_app_context()) {
  return std::make_shared<platform::App>(std::make_shared<platform::AppContext>(std::move(ctx)));
}

// Each test's states are released before its application, as the desktop releases them.
std::shared_ptr<DesktopStates> make_states(platform::App& app) {
  return std::make_shared<DesktopStates>(app);
}

TEST(DispatcherTable, HoldsThirtyFiveDistinctNamesOfTheAllowedLengths) {
  std::set<std::string_view> names;
  int in_place = 0;
  for (const auto& c : command_names()) {
    names.insert(c.name);
    EXPECT_GE(c.name.size(), 12u) << c.name;
    EXPECT_LE(c.name.size(), 32u) << c.name;
    // These four lengths are barred although they lie within 12 to 32. app_identity sits on the
    // lower bound with 12 characters and device_link_refresh_capabilities on the upper with 32. A
    // new command needs a name that fits these limits.
    for (std::size_t missing : {17u, 19u, 29u, 30u}) EXPECT_NE(c.name.size(), missing) << c.name;
    if (c.runs == RunsIn::in_place) ++in_place;
  }
  // The set drops repeats, so this counts distinct names. Adding or removing a command means
  // changing it.
  EXPECT_EQ(names.size(), 35u);
  EXPECT_EQ(in_place, 4);
  // Together with the count of four above, this fixes which commands run in place: these and no
  // others.
  for (auto name :
       {"app_identity", "oauth_loopback_start", "terminal_runtime_enabled", "device_link_status"}) {
    auto it = std::find_if(command_names().begin(), command_names().end(),
                           [&](const CommandSpec& c) { return c.name == name; });
    ASSERT_NE(it, command_names().end()) << name;
    EXPECT_EQ(it->runs, RunsIn::in_place) << name;
  }
}

TEST(Dispatcher, NamesMatchOnlyByteForByte) {
  auto app = make_app();
  auto states = make_states(*app);
  for (const char* name : {"App_identity", "APP_IDENTITY", "app_identity ", " app_identity", "app-identity",
                           "app_identit", "", "terminal_runtime_enabled\n"}) {
    Answer answer;
    auto call = make_call(app, name, answer);
    // std::move only permits the callee to take the call. For an unknown name dispatch has to
    // return false before it moves anything out, or the resolver would no longer be pending below.
    EXPECT_FALSE(dispatch_ipc_command(states, std::move(call))) << name;
    EXPECT_FALSE(answer.answered) << name;
    // The caller still holds the untouched call and answers it.
    EXPECT_TRUE(call.resolver.pending()) << name;
  }
  EXPECT_EQ(platform::command_not_found_error("app-identity"), "Command app-identity not found");
}

TEST(Dispatcher, AppIdentityAnswersInPlaceWithTheConfiguredIdentity) {
  Answer answer;
  auto app = make_app();
  EXPECT_TRUE(dispatch_ipc_command(make_states(*app), make_call(app, "app_identity", answer)));
  ASSERT_TRUE(answer.answered);  // before dispatch returned
  EXPECT_TRUE(answer.ok);
  // The texts are compared whole, so the order of the keys counts as well as their values.
  const std::string expected =
      R"({"identifier":"com.zentravo.desktop.beta","productName":"Zentravo Beta","version":"0.1.0-build.103"})";
  EXPECT_EQ(answer.json, expected);

  auto bare = build_app_context();
  // An empty name and version fall back to built-in values, "Zentravo" and "0.1.0", without the
  // Beta suffix or the build number. The identifier is untouched.
  bare.product_name.clear();
  bare.version.clear();
  Answer fallback;
  auto bare_app = make_app(bare);
  dispatch_ipc_command(make_states(*bare_app), make_call(bare_app, "app_identity", fallback));
  const std::string expected_fallback =
      R"({"identifier":"com.zentravo.desktop.beta","productName":"Zentravo","version":"0.1.0"})";
  EXPECT_EQ(fallback.json, expected_fallback);
}

TEST(Dispatcher, TerminalRuntimeEnabledReadsTheFlagOrReportsMissingState) {
  auto app = make_app();
  Answer missing;
  // Nothing has filled the runtime slot of these new states, so the command is rejected. The error
  // is itself a JSON string, which is why the expected text includes the outer quotes.
  dispatch_ipc_command(make_states(*app), make_call(app, "terminal_runtime_enabled", missing));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json,
            "\"state not managed for field `runtime` on command `terminal_runtime_enabled`. You must call "
            "`.manage()` before using this command\"");

  // Both values are tried to show that the answer follows the flag: a runtime that is present but
  // disabled answers false and is not an error.
  for (bool enabled : {false, true}) {
    terminals::TerminalRuntimeConfig config;
    config.app = app;
    config.enabled = enabled;
    auto states = make_states(*app);
    states->terminal_runtime.fill(std::make_shared<terminals::TerminalRuntime>(std::move(config)));
    Answer answer;
    dispatch_ipc_command(states, make_call(app, "terminal_runtime_enabled", answer));
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, enabled ? "true" : "false");
  }
}

TEST(Dispatcher, DeviceLinkStatusCopiesTheStatusOrReportsMissingState) {
  auto app = make_app();
  auto states = make_states(*app);
  Answer missing;
  dispatch_ipc_command(states, make_call(app, "device_link_status", missing));
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("state not managed for field `runtime` on command `device_link_status`"),
            std::string::npos);

  // Remote control is on but no account is bound, so the status reads enabled and signedOut at
  // once, and the fields that depend on an account or a connection are null.
  device_link::DeviceLinkConfig config;
  config.installation_id = "7c1a4a53-5c0e-4b8e-9f34-2f0f7a0c1d11";
  config.settings.remote_control = true;
  config.device.name = "host (Zentravo Beta)";
  config.device.platform = device_link::DevicePlatform::linux;
  config.device.app_line = device_link::AppLine::beta;
  config.device.app_version = "0.1.0-build.103";
  states->device_link.fill(std::make_shared<device_link::DeviceLinkShared>(config));
  Answer answer;
  dispatch_ipc_command(states, make_call(app, "device_link_status", answer));
  EXPECT_TRUE(answer.ok);
  // The device name line uses the delimiter x because its text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  const std::string expected =
      R"({"enabled":true,"state":"signedOut","installationId":"7c1a4a53-5c0e-4b8e-9f34-2f0f7a0c1d11",)"
      R"x("deviceId":null,"deviceName":"host (Zentravo Beta)","apiBaseUrl":null,"userId":null,)x"
      R"("platform":"linux","appLine":"beta","appVersion":"0.1.0-build.103","terminals":false,)"
      R"("lastError":null,"connectedAt":null,"lastHeartbeatAt":null,"nextAttemptAt":null,"attempt":0})";
  EXPECT_EQ(answer.json, expected);
}

TEST(Resolver, AnswersExactlyOnceEvenWhenDroppedUnused) {
  int calls = 0;
  std::string last;
  {
    // This resolver is never used; leaving the block destroys it, and the destructor itself
    // delivers the rejection.
    platform::Resolver r([&](bool ok, std::string json) {
      ++calls;
      EXPECT_FALSE(ok);
      last = json;
    });
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last, "\"command was abandoned before it answered\"");

  // The counter starts again for a second resolver. Of its three answers only the first, "1",
  // reaches the callback, so the count is 1 and not 3; the late ones are dropped without an error.
  calls = 0;
  platform::Resolver r([&](bool, std::string) { ++calls; });
  r.resolve_json("1");
  r.reject("late");
  r.resolve_json("2");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zentravo::shell

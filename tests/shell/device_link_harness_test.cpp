// The device-link commands through `zentravo-harness`, the way the window calls them: the IPC layer's
// argument checks, and a whole sitting of bind, rename, remote control off and on again against a
// stand-in backend, with the status events and `device-link.json` it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/desktop/ipc.hpp"
#include "support/device_link_desktop.hpp"
#include "support/harness_session.hpp"
#include "support/stand_in_backend.hpp"

namespace zentravo::shell {
namespace {

using nlohmann::json;
using zentravo::testing::HarnessSession;
using zentravo::testing::http_reply;
using zentravo::testing::StandInBackend;

// Each test calls start itself, because the settings text may need the backend's origin, which
// exists only once backend_ has been built. The desktop then runs as a harness process, and the
// checks look at its answers, its status events and the settings text it leaves.
class DeviceLinkHarness : public ::testing::Test {
 protected:
  // This has to return void, since ASSERT_TRUE leaves the function with a bare return. harness_ is
  // set only after the desktop has started, so it never points at a harness that failed to come
  // up.
  void start(const std::string& settings) {
    ASSERT_TRUE(desktop_.start(settings));
    harness_ = &desktop_.harness();
  }
  void TearDown() override {
    // A desktop that never started has no exit code to check. For one that did, a clean exit with
    // 0 is part of what every test here expects.
    if (desktop_.started()) {
      EXPECT_EQ(desktop_.finish(), 0);
    }
  }

  std::string settings_text() { return desktop_.settings_text(); }
  std::vector<json> status_events() { return desktop_.status_events(); }

  // Replies are chosen by the request line. The space after the path is part of each device match:
  // it keeps "/api/devices/dev-10" from passing as dev-1, and a POST to a path below /api/devices
  // from passing as a new registration. Whatever is not listed gets a 500.
  StandInBackend backend_{[](const std::string& head) {
    if (head.find("GET /api/auth/session") != std::string::npos) {
      return http_reply(200, R"({"session":{"userId":"user-1"}})");
    }
    if (head.find("PATCH /api/devices/dev-1 ") != std::string::npos) return http_reply(204, "");
    // A link session that starts after a bind with remote control on stops at once.
    if (head.find("POST /api/devices ") != std::string::npos) return http_reply(404, "");
    return http_reply(500, "unexpected");
  }};
  // Declared after backend_, so it is destroyed first and the backend outlives the desktop that
  // talks to it.
  zentravo::testing::DeviceLinkDesktop desktop_;
  HarnessSession* harness_ = nullptr;
};

TEST_F(DeviceLinkHarness, ArgumentsAreCheckedBeforeTheCommandRuns) {
  start("{}");
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // In the bind cases the arguments before the faulty one are valid, so the error can only name
  // the one under test: with apiBaseUrl given, accessToken is missing; with both given, the number
  // 5 for channel is refused.
  const Case cases[] = {
      {"device_link_set_enabled", json::object(),
       platform::missing_key_error("device_link_set_enabled", "enabled")},
      {"device_link_set_enabled",
       {{"enabled", "yes"}},
       platform::invalid_args_error("device_link_set_enabled", "enabled",
                                    "invalid type: string \"yes\", expected a boolean")},
      {"device_link_rename_device", json::object(),
       platform::missing_key_error("device_link_rename_device", "name")},
      {"device_link_bind_principal",
       {{"apiBaseUrl", backend_.origin()}},
       platform::missing_key_error("device_link_bind_principal", "accessToken")},
      {"device_link_bind_principal",
       {{"apiBaseUrl", backend_.origin()}, {"accessToken", "t"}, {"channel", 5}},
       platform::invalid_args_error("device_link_bind_principal", "channel",
                                    "invalid type: integer `5`, expected a string")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const json answer = harness_->call(c.command, c.args);
    ASSERT_TRUE(answer.contains("err")) << answer.dump();
    EXPECT_EQ(answer["err"], c.error);
  }
  // Refused arguments must leave no trace: no request reached the backend and no status was
  // announced.
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_TRUE(status_events().empty());
}

TEST_F(DeviceLinkHarness, BindRenameAndRemoteControlOffAndOnAgain) {
  const std::string key = backend_.origin() + "\\u0000user-1";
  start(R"({"remoteControl":true,"registrations":{")" + key +
        R"(":{"deviceId":"dev-1","name":"","revoked":true}}})");

  // A null channel passes the check that refuses a number, and the second bind below leaves the
  // key out altogether.
  const json bound =
      harness_->call("device_link_bind_principal",
                     {{"apiBaseUrl", backend_.origin()}, {"accessToken", "tok"}, {"channel", nullptr}});
  ASSERT_TRUE(bound.contains("ok")) << bound.dump();
  EXPECT_EQ(bound["ok"]["deviceName"], "WORKSTATION (Zentravo Beta)");

  const json renamed = harness_->call("device_link_rename_device", {{"name", "Desk"}});
  ASSERT_TRUE(renamed.contains("ok")) << renamed.dump();
  EXPECT_EQ(renamed["ok"]["deviceName"], "Desk");
  // The space after the colon matters: the settings handed to start have none, so a match here can
  // only come from text the desktop wrote itself.
  EXPECT_NE(settings_text().find(R"("name": "Desk")"), std::string::npos) << settings_text();

  const json off = harness_->call("device_link_set_enabled", {{"enabled", false}});
  ASSERT_TRUE(off.contains("ok")) << off.dump();
  EXPECT_EQ(off["ok"]["enabled"], false);
  EXPECT_EQ(off["ok"]["state"], "disabled");
  EXPECT_NE(settings_text().find(R"("remoteControl": false)"), std::string::npos);

  // Off let go of the account, so on only restarts what is still bound: nothing, and the mark stays.
  const json on = harness_->call("device_link_set_enabled", {{"enabled", true}});
  ASSERT_TRUE(on.contains("ok")) << on.dump();
  EXPECT_EQ(on["ok"]["state"], "signedOut");
  EXPECT_NE(settings_text().find(R"("revoked": true)"), std::string::npos);

  // The first bind left the revoked mark in place, as the check above shows. It takes switching on
  // while an account is bound to clear it, hence this bind before the next enable.
  ASSERT_TRUE(
      harness_
          ->call("device_link_bind_principal", {{"apiBaseUrl", backend_.origin()}, {"accessToken", "tok"}})
          .contains("ok"));
  ASSERT_TRUE(harness_->call("device_link_set_enabled", {{"enabled", true}}).contains("ok"));
  EXPECT_NE(settings_text().find(R"("revoked": false)"), std::string::npos) << settings_text();

  const json refreshed = harness_->call("device_link_refresh_capabilities");
  ASSERT_TRUE(refreshed.contains("ok")) << refreshed.dump();
  EXPECT_EQ(refreshed["ok"]["terminals"], false);

  const json cleared = harness_->call("device_link_clear_principal");
  ASSERT_TRUE(cleared.contains("ok")) << cleared.dump();
  EXPECT_EQ(cleared["ok"]["state"], "signedOut");
  EXPECT_EQ(cleared["ok"]["userId"], nullptr);

  // The link session runs between these commands and announces its own states, so only what the
  // commands themselves announce is checked here.
  const std::vector<json> events = status_events();
  auto announced = [&](const std::function<bool(const json&)>& match) {
    return std::any_of(events.begin(), events.end(), match);
  };
  // Sixteen is the number of keys in the full status object, so each event carries the whole
  // status and not just what changed. A new status field means changing this number.
  for (const json& status : events) EXPECT_EQ(status.size(), 16u);
  EXPECT_TRUE(announced([](const json& s) { return s["deviceName"] == "Desk"; }));
  EXPECT_TRUE(announced([](const json& s) { return s["enabled"] == false && s["state"] == "disabled"; }));
  EXPECT_TRUE(announced([](const json& s) { return s["enabled"] == true && s["state"] == "signedOut"; }));
}

}  // namespace
}  // namespace zentravo::shell

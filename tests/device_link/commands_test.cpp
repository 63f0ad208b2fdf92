// The device-link commands against a stand-in backend: what each refuses before any request, what a
// backend's answer turns into, and what a successful command leaves in the link state, the settings
// file, the status events and the outbound channel.
#include "device_link/commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "device_link/link_fixture.hpp"
#include "support/stand_in_backend.hpp"
#include "support/stand_in_link_backend.hpp"
#include "support/subprocess.hpp"

namespace zentravo::device_link::commands_test {
namespace {

using zentravo::testing::BackendReply;
using zentravo::testing::http_reply;
using zentravo::testing::StandInBackend;
namespace fs = std::filesystem;

bool has(const std::string& head, std::string_view part) {
  return head.find(part) != std::string::npos;
}

// Answers the session check by the token it carries, and the rename by the device it names.
BackendReply scripted(const std::string& head) {
  if (has(head, "GET /api/auth/session")) {
    // The line break in the pattern ends the token, so a longer token starting with "good" would
    // not match. The padded user id lets the bind case check that it is stored trimmed as
    // "user-1".
    if (has(head, "Bearer good\r\n")) return http_reply(200, R"({"session":{"userId":" user-1 "}})");
    if (has(head, "Bearer other\r\n")) return http_reply(200, R"({"session":{"userId":"user-2"}})");
    if (has(head, "Bearer signed-out\r\n")) return http_reply(200, R"({"session":null})");
    // 204 is a success status, so the refusal of this token has to come from parsing the empty
    // body.
    if (has(head, "Bearer empty\r\n")) return http_reply(204, "");
    return http_reply(401, "");
  }
  // The space after the path ends the device id, which keeps one id from matching as the start of
  // another.
  if (has(head, "PATCH /api/devices/dev-ok ")) return http_reply(200, "{}");
  if (has(head, "PATCH /api/devices/dev-404 ")) return http_reply(404, "missing");
  if (has(head, "PATCH /api/devices/dev-401 ")) return http_reply(401, "");
  if (has(head, "PATCH /api/devices/dev-500 ")) return http_reply(500, std::string(400, 'e'));
  // Nothing expects this status, so a request with a wrong method, path or id shows up as a failed
  // comparison in the case that sent it.
  return http_reply(418, "unexpected");
}

// Runs the commands on a link made from a test runtime, a scripted HTTP backend and a settings
// file in a temporary folder. link_ is null until build() or the case itself makes one, so that
// has to come first.
class DeviceLinkCommands : public ::testing::Test {
 protected:
  // With no terminal runtime passed in, terminals are off. A case may call this again to replace
  // link_ with a fresh link; settings_path_ is read here, so a case that changes it has to do so
  // before the call.
  void build(bool remote_control, std::shared_ptr<terminals::TerminalRuntime> terminals = nullptr) {
    DeviceLinkConfig config = runtime_.config();
    config.settings_path = settings_path_;
    config.settings.remote_control = remote_control;
    config.terminals = std::move(terminals);
    // These cases play the session themselves (they attach the outbound channel): no real one runs.
    config.session = [](std::shared_ptr<DeviceLinkShared>, std::uint64_t) -> boost::asio::awaitable<void> {
      co_return;
    };
    link_ = runtime_.make(std::move(config));
  }

  // Made by hand and given straight to restart_device_link, so no session check is run.
  // backend_url ends in a slash and origin does not; registrations are keyed by origin, so the two
  // are not interchangeable. The token "tok" is the one the rename request must carry.
  LinkPrincipal principal(std::string user = "user-1") {
    return LinkPrincipal{.backend_url = backend_.origin() + "/",
                         .origin = backend_.origin(),
                         .access_token = "tok",
                         .user_id = user,
                         .principal_key = "key-" + user};
  }

  // The key is always this backend plus user-1, the default user of principal(), so a second call
  // replaces the entry instead of adding one. A failing ASSERT returns from this helper only; the
  // calling case carries on.
  void register_device(const std::string& device_id, std::string name = "", bool revoked = false) {
    ASSERT_TRUE(link_->settings_store().change([&](DeviceLinkSettings& s) {
      s.registrations[registration_key(backend_.origin(), "user-1")] = {device_id, name, revoked};
    }));
  }

  // Reads from disk each time, so it shows what was really saved and not what the store holds in
  // memory. A missing file reads as empty text.
  std::string settings_text() {
    std::ifstream in(settings_path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Cases call this and drop the result just before the step they check, so that the next call
  // returns the events of that step alone.
  std::vector<std::pair<std::string, nlohmann::json>> status_events() { return runtime_.events->take(); }

  // Drives a command's coroutine to its end and hands back its result, so that cases can be
  // written as plain sequential code.
  Result<DeviceLinkStatus> run(boost::asio::awaitable<Result<DeviceLinkStatus>> command) {
    return runtime_.run(std::move(command));
  }

  // The order of these members matters: settings_path_ is built from dir_, so dir_ has to be
  // initialized first. Destruction runs backwards, so the fixture drops its link_ before the
  // runtime, the backend and the folder go.
  zentravo::testing::TempDir dir_;
  fs::path settings_path_ = fs::path(dir_.path()) / "device-link.json";
  StandInBackend backend_{scripted};
  testing::LinkRuntime runtime_;
  std::shared_ptr<DeviceLinkShared> link_;
};

TEST_F(DeviceLinkCommands, RenameRefusesBeforeAnyRequest) {
  build(false);
  struct Case {
    const char* name;
    bool bound;
    std::string new_name;
    std::string error;
  };
  // The first three rows fail on the name even though a principal is bound. The last has a valid
  // name and a principal, but no registration is stored for this backend, so it gets as far as the
  // registration lookup.
  const Case cases[] = {
      {"blank name", true, "   ", "device name is required"},
      {"121 characters", true, std::string(121, 'n'), "device name is invalid"},
      {"line break", true, "a\nb", "device name is invalid"},
      {"nobody signed in", false, "desk", "sign in before renaming this device"},
      {"not registered with that backend", true, "desk",
       "this device is not registered with that backend yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restarting with no principal unbinds the previous one, so a row does not inherit the sign-in
    // state of the row before it.
    restart_device_link(*link_, c.bound ? std::optional(principal()) : std::nullopt);
    auto renamed = run(device_link_rename_device(link_, c.new_name));
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().text, c.error);
  }
  // Requests add up over the whole loop, so one check covers all rows.
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(DeviceLinkCommands, RenameReportsTheBackendsRefusal) {
  build(false);
  restart_device_link(*link_, principal());
  struct Case {
    std::string device_id;
    std::string error;
  };
  // The wording is that of a refused registration. The 500 row also checks the cut: the backend
  // sends 400 characters and 300 are shown.
  const Case cases[] = {
      {"dev-404", "this backend does not offer device linking yet (ENABLE_DEVICE_LINK is off)"},
      {"dev-401", "the backend rejected this desktop session; sign in again"},
      {"dev-500", "the backend refused the device (HTTP 500): " + std::string(300, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device_id);
    // Replaces the previous row's entry under the same key, so there is a single registration and
    // begin() below is sure to find it.
    register_device(c.device_id, "old");
    (void)status_events();
    auto renamed = run(device_link_rename_device(link_, "new"));
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().text, c.error);
    // A refused rename must leave no trace: the link's own name, the stored name and the window
    // all stay as they were. So these may change only after the backend has accepted the new name.
    EXPECT_EQ(link_->descriptor().name, "host (Zentravo)");
    EXPECT_EQ(link_->settings_store().settings().registrations.begin()->second.name, "old");
    EXPECT_TRUE(status_events().empty());
  }
}

TEST_F(DeviceLinkCommands, RenameOfARevokedRegistrationStoresTheNameEverywhere) {
  build(false);
  restart_device_link(*link_, principal());
  register_device("dev-ok", "old", true);
  (void)status_events();
  // A revoked registration can still be renamed. The surrounding spaces are trimmed before the
  // name goes into the answer, the descriptor, the file and the event.
  auto renamed = run(device_link_rename_device(link_, "  Studio  "));
  ASSERT_TRUE(renamed) << renamed.error().text;
  EXPECT_EQ(renamed->device_name, "Studio");
  EXPECT_EQ(link_->descriptor().name, "Studio");
  // The settings file is indented JSON, hence the space after the colon in the searched text.
  EXPECT_NE(settings_text().find(R"("name": "Studio")"), std::string::npos) << settings_text();

  auto events = status_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["deviceName"], "Studio");

  // The device id comes from the stored registration and goes into the path; the token is the
  // bound principal's.
  const auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(has(requests[0], "PATCH /api/devices/dev-ok HTTP/1.1\r\n")) << requests[0];
  EXPECT_TRUE(has(requests[0], "authorization: Bearer tok\r\n")) << requests[0];
  EXPECT_TRUE(has(requests[0], "content-type: application/json\r\n")) << requests[0];
  EXPECT_TRUE(has(requests[0], "User-Agent: Zentravo Desktop Device Link\r\n")) << requests[0];
}

TEST_F(DeviceLinkCommands, RenameWithoutABackendCannotReachIt) {
  build(false);
  LinkPrincipal away = principal();
  // Nothing is expected to listen on this loopback port, so the connection itself fails and no
  // HTTP status exists.
  away.backend_url = "http://127.0.0.1:1/";
  away.origin = "http://127.0.0.1:1";
  restart_device_link(*link_, away);
  ASSERT_TRUE(link_->settings_store().change([&](DeviceLinkSettings& s) {
    s.registrations[registration_key(away.origin, "user-1")] = {"dev-ok", "", false};
  }));
  auto renamed = run(device_link_rename_device(link_, "desk"));
  ASSERT_FALSE(renamed);
  // rfind from position 0 tests for a prefix. What follows the prefix is the network error's own
  // text, which differs between systems.
  EXPECT_EQ(renamed.error().text.rfind("could not reach the backend: ", 0), 0u) << renamed.error().text;
}

TEST_F(DeviceLinkCommands, RefreshAnnouncesNewCapabilitiesOnceAndTheStatusEveryTime) {
  terminals::TerminalRuntimeConfig terminals;
  terminals.app = runtime_.app;
  terminals.enabled = true;
  build(true, std::make_shared<terminals::TerminalRuntime>(std::move(terminals)));
  restart_device_link(*link_, principal());
  // Opening the outbound channel for the current generation plays the part of a live session:
  // frames the link announces can be read from here.
  OutboundReceiver session = link_->open_outbound(link_->generation_counter().current());
  (void)status_events();

  int detections = 0;
  // Takes the place of the real provider search and returns the same two providers each time, so
  // the second round finds no change.
  ProviderDetector detect =
      [&](terminals::TerminalRuntime&) -> Result<std::vector<terminals::TerminalProviderInfo>> {
    ++detections;
    return std::vector<terminals::TerminalProviderInfo>{
        {"claude-code", "Claude Code", "claude", true, true, true},
        {"codex", "Codex", "codex", false, false, false}};
  };
  // Both rounds run the detector and send one status, but only the first has new capabilities to
  // announce.
  for (int round = 0; round < 2; ++round) {
    auto refreshed = run(device_link_refresh_capabilities(link_, detect));
    ASSERT_TRUE(refreshed) << refreshed.error().text;
    EXPECT_TRUE(refreshed->terminals);
    auto events = status_events();
    ASSERT_EQ(events.size(), 1u) << "round " << round;
    EXPECT_EQ(events[0].second["terminals"], true);
  }
  EXPECT_EQ(detections, 2);
  auto frame = session.try_receive();
  ASSERT_TRUE(frame);
  // std::get throws if the frame is of another kind, so this line also checks that it is a
  // capabilities frame.
  const auto& announced = std::get<outbound::Capabilities>(*frame).capabilities;
  // The flags are not copied one to one: claude-code was detected with three true flags, yet its
  // announced entry ends in false.
  EXPECT_EQ(announced.providers, (std::vector<ProviderCapability>{{"claude-code", true, true, false},
                                                                  {"codex", false, false, false}}));
  EXPECT_TRUE(announced.remote_control);
  EXPECT_EQ(session.try_receive(), std::nullopt);  // the unchanged second list is not announced
}

TEST_F(DeviceLinkCommands, RefreshWithTerminalsOffOrFailingDetection) {
  build(true);  // no terminal runtime: terminals are off
  // Puts a provider in place first, so that the empty list further down can only be the work of
  // the refresh.
  ASSERT_TRUE(link_->replace_providers({{"codex", true, false, false}}));
  bool detected = false;
  // With terminals off the detector must not be called at all; its error would otherwise show up.
  // The refresh still succeeds and clears the list.
  auto off = run(device_link_refresh_capabilities(link_, [&](terminals::TerminalRuntime&) {
    detected = true;
    return Result<std::vector<terminals::TerminalProviderInfo>>(fail("unused"));
  }));
  ASSERT_TRUE(off);
  EXPECT_FALSE(detected);
  EXPECT_FALSE(off->terminals);
  EXPECT_TRUE(link_->providers().empty());

  terminals::TerminalRuntimeConfig on;
  on.app = runtime_.app;
  on.enabled = true;
  // A fresh link starts with its own provider list, so it has to be filled again before the next
  // refresh.
  build(true, std::make_shared<terminals::TerminalRuntime>(std::move(on)));
  ASSERT_TRUE(link_->replace_providers({{"codex", true, false, false}}));
  ::testing::internal::CaptureStderr();
  // An error the detector returns counts as "no providers": it is logged, the list is emptied, and
  // the command still succeeds.
  auto unavailable = run(device_link_refresh_capabilities(link_, [](terminals::TerminalRuntime&) {
    return Result<std::vector<terminals::TerminalProviderInfo>>(fail("no principal is bound"));
  }));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(unavailable);
  EXPECT_NE(log.find("[device link] provider detection unavailable: no principal is bound\n"),
            std::string::npos);
  EXPECT_TRUE(link_->providers().empty());

  ASSERT_TRUE(link_->replace_providers({{"codex", true, false, false}}));
  (void)status_events();
  // An exception is handled differently from a returned error: the command fails, the earlier
  // provider stays, and no status goes out.
  auto failed = run(device_link_refresh_capabilities(
      link_, [](terminals::TerminalRuntime&) -> Result<std::vector<terminals::TerminalProviderInfo>> {
        throw std::runtime_error("worker lost");
      }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "provider detection failed: worker lost");
  EXPECT_EQ(link_->providers().size(), 1u);
  EXPECT_TRUE(status_events().empty());
}

TEST_F(DeviceLinkCommands, BindRefusesWhatTheSessionCheckRefuses) {
  build(true);
  struct Case {
    const char* name;
    std::string url;
    std::string token;
    std::string error;  // the start of the error
    bool asks_backend;
  };
  const std::string origin = backend_.origin() + "/";
  // The first two rows are turned down locally. The others need the backend's answer: an empty
  // success, a null session, and a token the script does not know, which gets 401.
  const Case cases[] = {
      {"token of spaces", origin, "   ", "access token is required", false},
      {"backend outside the allowlist", "https://example.com/", "good",
       "backend URL is outside the desktop allowlist", false},
      {"204 with no body", origin, "empty",
       "the backend returned an invalid session: EOF while parsing a value at line 1 column 0", true},
      {"null session", origin, "signed-out", "the backend session is signed out", true},
      {"rejected session", origin, "bad", "the backend rejected the desktop session (HTTP 401)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The backend keeps its requests across rows, so each row compares with the count taken just
    // before it.
    const std::size_t before = backend_.requests().size();
    auto bound = run(device_link_bind_principal(link_, c.url, c.token, std::nullopt));
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().text.rfind(c.error, 0), 0u) << bound.error().text;
    EXPECT_EQ(backend_.requests().size(), before + (c.asks_backend ? 1 : 0));
    // Generation 0 means the link was never restarted, so a failed bind leaves a link that was not
    // yet bound exactly as it was.
    EXPECT_EQ(link_->generation_counter().current(), 0u);  // nothing changed
    EXPECT_EQ(link_->principal_slot().principal(), std::nullopt);
  }
}

TEST_F(DeviceLinkCommands, BindKeepsTheChannelAndTheStoredNameAndRestartsEveryTime) {
  build(false);
  // Stored before anyone is bound. The bind has to find this entry by the origin and by the user
  // id that the session check returns.
  register_device("dev-1", "Stored Name");
  (void)status_events();
  // 40 times 'c' and 60 times 'd'. Once the two leading spaces are trimmed, the cut to 60 keeps
  // all of the 'c' and 20 of the 'd'.
  const std::string long_channel = std::string(40, 'c') + std::string(60, 'd');
  // The URL comes without its final slash and the token with spaces around it; the principal below
  // must hold the slash and the bare token.
  auto bound = run(device_link_bind_principal(link_, backend_.origin(), " good ", "  " + long_channel));
  ASSERT_TRUE(bound) << bound.error().text;
  EXPECT_EQ(link_->descriptor().channel, long_channel.substr(0, 60));
  EXPECT_EQ(link_->descriptor().name, "Stored Name");
  EXPECT_EQ(bound->device_name, "Stored Name");        // the answer shows the name the account stored
  EXPECT_EQ(bound->state, DeviceLinkState::disabled);  // remote control is off

  auto principal = link_->principal_slot().principal();
  ASSERT_TRUE(principal);
  EXPECT_EQ(principal->backend_url, backend_.origin() + "/");
  EXPECT_EQ(principal->origin, backend_.origin());
  EXPECT_EQ(principal->access_token, "good");
  EXPECT_EQ(principal->user_id, "user-1");
  // The key is a JSON array of origin and user id written as text, which keeps the two parts apart
  // whatever characters they contain.
  EXPECT_EQ(principal->principal_key, "[\"" + backend_.origin() + "\",\"user-1\"]");
  // The restart's one status, and nothing else.
  const auto events = status_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "device-link://status");
  EXPECT_EQ(events[0].second["state"], "disabled");
  EXPECT_EQ(events[0].second["deviceName"], "Stored Name");
  EXPECT_EQ(link_->generation_counter().current(), 1u);

  // A blank channel clears the one kept before. The principal is the same as in the first bind,
  // yet the link restarts and the generation goes from 1 to 2.
  auto again = run(device_link_bind_principal(link_, backend_.origin(), "good", "   "));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(link_->descriptor().channel, std::nullopt);
  EXPECT_EQ(link_->generation_counter().current(), 2u);
}

TEST_F(DeviceLinkCommands, BindWithRemoteControlOnStartsTheLinkTask) {
  // build() is not used here because its session ends without leaving a trace; this one has to
  // record that it was started.
  DeviceLinkConfig config = runtime_.config();
  config.settings_path = settings_path_;
  config.settings.remote_control = true;
  // Shared and atomic because the session may run on another thread, and because link_, a fixture
  // member, outlives this local variable.
  auto started = std::make_shared<std::atomic<std::uint64_t>>(0);
  config.session = [started](std::shared_ptr<DeviceLinkShared>,
                             std::uint64_t generation) -> boost::asio::awaitable<void> {
    started->store(generation);
    co_return;
  };
  link_ = runtime_.make(std::move(config));
  auto bound = run(device_link_bind_principal(link_, backend_.origin(), "good", std::nullopt));
  ASSERT_TRUE(bound) << bound.error().text;
  EXPECT_EQ(bound->state, DeviceLinkState::signed_out);  // left to the session, which has not reported yet
  // The task starts on its own time after the command has answered, so the test polls. The first
  // bind makes generation 1, which is the number the session must be given.
  EXPECT_TRUE(testing::eventually([&] { return started->load() == 1; }));
}

TEST_F(DeviceLinkCommands, TurningRemoteControlOffLetsGoOfTheLinkAndOnClearsTheRevokedMark) {
  build(true);
  restart_device_link(*link_, principal());
  // The registration is marked revoked from the start, so the rest of the case can follow when
  // that mark is cleared.
  register_device("dev-1", "", true);
  (void)status_events();

  ::testing::internal::CaptureStderr();
  // No outbound channel was opened, so there is no session to tell about the change and the
  // command logs that instead.
  auto off = run(device_link_set_enabled(link_, false));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(off) << off.error().text;
  EXPECT_NE(log.find("[device link] remote control turned off with no live link; the cloud learns from the "
                     "disconnect\n"),
            std::string::npos);
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->state, DeviceLinkState::disabled);
  EXPECT_EQ(link_->principal_slot().principal(), std::nullopt);
  auto events = status_events();
  ASSERT_FALSE(events.empty());
  // Even the first status must say "enabled": false, so the window never sees the link let go
  // while still shown as enabled.
  EXPECT_EQ(events.front().second["enabled"], false);
  EXPECT_NE(settings_text().find(R"("remoteControl": false)"), std::string::npos);
  EXPECT_NE(settings_text().find(R"("revoked": true)"), std::string::npos);  // nobody bound: untouched

  // Turning off has unbound the principal. Without one there is no registration to pick, so the
  // mark stays and the link waits as signed out.
  auto on_unbound = run(device_link_set_enabled(link_, true));
  ASSERT_TRUE(on_unbound);
  EXPECT_EQ(on_unbound->state, DeviceLinkState::signed_out);
  EXPECT_NE(settings_text().find(R"("revoked": true)"), std::string::npos);

  // Once a principal is bound again, turning on clears the mark of that principal's registration,
  // both in the file and in memory, and keeps the principal bound.
  restart_device_link(*link_, principal());
  auto on_bound = run(device_link_set_enabled(link_, true));
  ASSERT_TRUE(on_bound);
  EXPECT_NE(settings_text().find(R"("revoked": false)"), std::string::npos) << settings_text();
  EXPECT_FALSE(link_->settings_store().settings().registrations.begin()->second.revoked);
  EXPECT_EQ(link_->principal_slot().principal()->user_id, "user-1");
}

TEST_F(DeviceLinkCommands, TurningOffTellsALiveLinkItsCapabilities) {
  build(true);
  restart_device_link(*link_, principal());
  // This open channel is what makes the link count as live, so the "no live link" line must not be
  // logged.
  OutboundReceiver session = link_->open_outbound(link_->generation_counter().current());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run(device_link_set_enabled(link_, false)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("no live link"), std::string::npos);
  // The frame has to be queued before the link is let go, and it can still be read afterwards. It
  // tells the other side that remote control is off.
  auto frame = session.try_receive();
  ASSERT_TRUE(frame);
  EXPECT_FALSE(std::get<outbound::Capabilities>(*frame).capabilities.remote_control);
}

TEST_F(DeviceLinkCommands, AFailedSaveKeepsTheLinkWhenTurningOnButStillLetsGoWhenTurningOff) {
  // The folder does not exist, so saving the settings fails. The path has to be changed before
  // build(), which copies it into the config.
  settings_path_ = fs::path(dir_.path()) / "missing-folder" / "device-link.json";
  build(false);
  restart_device_link(*link_, principal());
  const std::uint64_t before = link_->generation_counter().current();
  auto on = run(device_link_set_enabled(link_, true));
  ASSERT_FALSE(on);
  // When turning on, the failed save ends the command before any restart: the generation and the
  // shown status stay as they were.
  EXPECT_EQ(link_->generation_counter().current(), before);
  EXPECT_EQ(link_->status_board().status().state, DeviceLinkState::disabled);
  EXPECT_FALSE(link_->status_board().status().enabled);
  EXPECT_TRUE(link_->settings_store().remote_control());  // the in-memory setting keeps the new value

  // Set to online by hand, so that the disabled state checked below can only come from turning
  // off.
  link_->status_board().update([](DeviceLinkStatus& s) { s.state = DeviceLinkState::online; });
  (void)status_events();
  ::testing::internal::CaptureStderr();
  auto off = run(device_link_set_enabled(link_, false));
  (void)::testing::internal::GetCapturedStderr();
  // The caller gets the same save error as before, but the link is let go all the same: the
  // generation moves on by one, the principal is gone, and the window is told.
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text, on.error().text);
  EXPECT_EQ(link_->generation_counter().current(), before + 1);
  EXPECT_EQ(link_->principal_slot().principal(), std::nullopt);
  EXPECT_EQ(link_->status_board().status().state, DeviceLinkState::disabled);
  EXPECT_FALSE(link_->status_board().status().enabled);
  EXPECT_FALSE(status_events().empty());
}

TEST_F(DeviceLinkCommands, ClearingThePrincipalSignsTheLinkOut) {
  build(true);
  restart_device_link(*link_, principal());
  auto cleared = run(device_link_clear_principal(link_));
  ASSERT_TRUE(cleared);
  // Signed out and not disabled, because remote control is still on; only the principal is
  // missing. A status read afterwards must agree with the answer.
  EXPECT_EQ(cleared->state, DeviceLinkState::signed_out);
  EXPECT_EQ(link_->principal_slot().principal(), std::nullopt);
  EXPECT_EQ(device_link_status(*link_).state, DeviceLinkState::signed_out);
}

// Binding while remote control is on, with a real session against a stand-in of the backend's device
// services: what the window hears is the new round's statuses in order, the first of them "registering",
// none still of the round the bind ended. The name stored with the account's registration is the one the
// link introduces itself with and the name every status of the new round and the answer show.
TEST(DeviceLinkBindStatus, ABindIsHeardAsTheNewRoundsStatusesOnly) {
  zentravo::testing::TempDir dir;
  zentravo::testing::StandInLinkBackend backend;
  backend.route("GET", "/api/auth/session",
                zentravo::testing::HttpAnswer{200, R"({"session":{"userId":"user-1"}})"});
  backend.route("POST", "/api/devices", zentravo::testing::HttpAnswer{200, R"({"deviceId":"dev-1"})"});
  // Answers each hello with a welcome for the same device and user that the registration names.
  backend.on_link({}, [](zentravo::testing::LinkPeer& peer, const zentravo::testing::LinkFrame& frame) {
    if (frame.is_text_containing(R"("type":"hello")"))
      peer.send_text(zentravo::testing::welcome_text("dev-1", "user-1"));
  });
  testing::LinkRuntime runtime;
  DeviceLinkConfig config = runtime.config();
  config.settings_path = fs::path(dir.path()) / "device-link.json";
  config.settings.remote_control = true;
  config.settings.registrations[registration_key(backend.origin(), "user-1")] = {"dev-1", "Stored Name",
                                                                                 false};
  auto link = runtime.make(std::move(config));
  // Gathers states over several polls, since one take() may return only part of a round. A state
  // left from the round before would land at the front and break the comparison with the expected
  // list. If "online" never comes, the expectation fails and the states seen so far are returned.
  const auto states_until_online = [&] {
    std::vector<std::string> states;
    EXPECT_TRUE(testing::eventually([&] {
      for (const auto& [name, payload] : runtime.events->take()) {
        EXPECT_EQ(name, "device-link://status");
        EXPECT_EQ(payload["deviceName"], "Stored Name");
        states.push_back(payload["state"]);
      }
      return !states.empty() && states.back() == "online";
    }));
    return states;
  };
  // The full sequence expected after each bind, also for the second one, which starts while the
  // link is already online.
  const std::vector<std::string> round = {"registering", "connecting", "online"};

  // From signed out, then again while online: each bind restarts the link.
  for (std::size_t bind = 0; bind < 2; ++bind) {
    SCOPED_TRACE(bind);
    auto bound = runtime.run(device_link_bind_principal(link, backend.origin(), "good", std::nullopt));
    ASSERT_TRUE(bound) << bound.error().text;
    EXPECT_EQ(bound->device_name, "Stored Name");
    EXPECT_EQ(states_until_online(), round);
    // Connections are counted from 0, so the first bind must open link 0 and the second a new link
    // 1. Frame 0 on each is the hello that carries the device name.
    zentravo::testing::LinkPeer* peer = backend.wait_link(bind);
    ASSERT_NE(peer, nullptr);
    auto hello = peer->wait_frame(0);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->json().at("device").at("name"), "Stored Name");
  }
  // Unbinds the principal, so the last round's session is told to end before the runtime and the
  // backend are torn down.
  restart_device_link(*link, std::nullopt);
}

}  // namespace
}  // namespace zentravo::device_link::commands_test

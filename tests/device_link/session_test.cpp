#include "device_link/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "device_link/link_clock.hpp"
#include "device_link/link_fixture.hpp"
#include "device_link/link_state.hpp"
#include "support/case_name.hpp"
#include "support/stand_in_link_backend.hpp"
#include "support/subprocess.hpp"
#include "support/test_network.hpp"

namespace zentravo::device_link::session_test {
namespace {

using namespace std::chrono_literals;
using zentravo::testing::HttpAnswer;
using zentravo::testing::LinkFrame;
using zentravo::testing::LinkPeer;
using zentravo::testing::StandInLinkBackend;
using zentravo::testing::UpgradeAnswer;
using zentravo::testing::welcome_text;
namespace fixture = zentravo::device_link::testing;

// Tests that freeze the clock here can subtract this value from next_attempt_at and get the
// planned wait in milliseconds, free of any time that passed while running.
constexpr std::uint64_t kFixedNow = 1'700'000'000'000;
// The deadline of 1 lies far in the past, so a linked device answers this with a deadline error
// instead of running the method; before welcome it must not be answered at all.
constexpr std::string_view kInvokeText =
    R"({"type":"invoke","id":"inv-1","method":"device.describe","params":null,)"
    R"("actor":{"userId":"user-1","origin":"web","jamId":"jam-1","surfaceLabel":"Web"},)"
    R"("auth":{"v":1,"kind":"session"},"deadlineAt":1})";

// The backend's whole seconds last 10 ms here (the initial heartbeat period stands for 25 of them), and
// a reconnect waits a twentieth of its real delay.
LinkTimings fast_timings() {
  LinkTimings timings;
  // Short enough that a test can sit through a missing welcome: the link is given up well inside
  // the 2 s such a test allows.
  timings.welcome_deadline = 300ms;
  timings.heartbeat_period = 250ms;
  // A first wait of about one second becomes about 50 ms, which is why a pause of 200 or 300 ms is
  // enough to show that no retry comes.
  timings.backoff_scale = 0.05;
  return timings;
}

// Matches the raw text, so it relies on compact JSON: a space after the colon would make it miss
// the frame.
bool is_hello(const LinkFrame& frame) {
  return frame.is_text_containing(R"("type":"hello")");
}
bool is_heartbeat(const LinkFrame& frame) {
  return frame.is_text_containing(R"("type":"heartbeat")");
}

// Shared ground for the session tests: one backend, one temporary folder and the link under test.
// A test may build the link more than once, while the backend's counts of links and requests run
// on through the whole test.
class LinkSessionTest : public ::testing::Test {
 protected:
  // Every test starts with a registration route that succeeds with dev-1. A test that wants
  // another answer sets its own route for the same path before start().
  explicit LinkSessionTest(StandInLinkBackend::Options options = {}) : backend_(std::move(options)) {
    backend_.route("POST", "/api/devices", HttpAnswer{200, R"({"deviceId":"dev-1"})"});
  }
  void TearDown() override {
    // Ends the running session, so that nothing outlives the backend it talks to.
    if (link_) restart_device_link(*link_, std::nullopt);
  }

  // Replaces link_ without ending the session of the one before, so tests build again only once
  // that session has ended or has been restarted with no principal. Settings come from the
  // argument and not from the file, so a second build with empty settings forgets a revocation
  // that the file still holds.
  void build(LinkTimings timings = fast_timings(), DeviceLinkSettings settings = {},
             std::shared_ptr<terminals::TerminalRuntime> terminals = nullptr) {
    DeviceLinkConfig config = runtime_.config();
    config.settings_path = settings_path();
    // Set here whatever the caller passed, so a test cannot switch remote control off through its
    // settings.
    settings.remote_control = true;
    config.settings = std::move(settings);
    config.timings = std::move(timings);
    config.terminals = std::move(terminals);
    link_ = runtime_.make(std::move(config));
  }

  // A terminal runtime, signed in as the link's principal, with one stopped terminal of its own.
  std::shared_ptr<terminals::TerminalRuntime> terminals_with(const std::string& terminal_id) {
    // The record's scope, the bound principal and the link's principal_key must all be key-1; an
    // invocation arriving over the link is meant to find this terminal as its own.
    terminals::TerminalRecord record;
    record.id = terminal_id;
    record.scope_id = "key-1";
    record.device_id = "terminal-device";
    record.channel_id = "chan-a";
    record.cwd = "/tmp";
    record.status = terminals::TerminalStatus::stopped;
    terminals::TerminalRuntimeConfig config;
    config.app = runtime_.app;
    config.enabled = true;
    config.terminal_device_id = "terminal-device";
    config.history_path = dir_.path() + "/terminals.json";
    config.journal_folder = dir_.path() + "/journals";
    // The map key and record.id are the same string; the key is copied from the parameter, so
    // moving the record does not disturb it.
    config.records.emplace(terminal_id, std::move(record));
    auto runtime = std::make_shared<terminals::TerminalRuntime>(std::move(config));
    // Binding happens before the runtime is handed to build(), so the terminal already belongs to
    // a signed-in principal when the first invocation arrives.
    runtime->principal().bind("key-1");
    return runtime;
  }

  // backend_url ends in a slash while origin does not. The tests still expect the target
  // /api/devices and a status whose api_base_url equals the origin, so the extra slash must not
  // show up in either.
  LinkPrincipal principal(std::string token = "tok", std::string user = "user-1") {
    return LinkPrincipal{.backend_url = backend_.origin() + "/",
                         .origin = backend_.origin(),
                         .access_token = std::move(token),
                         .user_id = std::move(user),
                         .principal_key = "key-1"};
  }
  // Fixed to user-1, the default of principal(). A test that signs in as another user would have
  // to build its own key to find the stored registration.
  std::string key() { return registration_key(backend_.origin(), "user-1"); }

  // Answers every hello with a welcome for `user`.
  void welcome_every_hello(std::string user = "user-1", std::uint64_t heartbeat_seconds = 25,
                           std::uint64_t stale_after_seconds = 75) {
    // Captures by value because the handler runs long after this function has returned and its
    // parameters are gone.
    backend_.on_link({}, [=](LinkPeer& peer, const LinkFrame& frame) {
      if (is_hello(frame))
        peer.send_text(welcome_text("dev-1", user, heartbeat_seconds, stale_after_seconds));
    });
  }

  // Also serves as a restart: called while a session runs, it puts the new one in its place. Tests
  // then wait for a state or a link, since the work goes on in the background.
  void start(LinkPrincipal p) { restart_device_link(*link_, std::move(p)); }
  void start() { start(principal()); }

  // Returns false once the limit passes. It looks at the current state and keeps no history, so it
  // suits states that last; offline moments that pass at once are checked through the recorded
  // events instead.
  bool wait_state(DeviceLinkState state, std::chrono::milliseconds limit = 5s) {
    return fixture::eventually([&] { return link_->status_board().status().state == state; }, limit);
  }
  // No further link is opened within a while.
  void expect_no_more_links(std::size_t count) {
    // Several times the first backoff under fast_timings() (about 50 ms), so a session that still
    // meant to reconnect would have done so by now.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(backend_.link_count(), count);
  }

  std::string settings_path() const { return dir_.path() + "/device-link.json"; }
  // Reads the file afresh on each call, so the checks see what was really saved and not what the
  // link holds in memory.
  DeviceLinkSettings stored_settings() const { return load_device_link_settings(settings_path()); }

  // Members are destroyed in reverse order: link_ gives up its reference first, then the backend,
  // the folder and the runtime go.
  fixture::LinkRuntime runtime_;
  zentravo::testing::TempDir dir_;
  StandInLinkBackend backend_;
  std::shared_ptr<DeviceLinkShared> link_;
};

// A link cut without a close frame leads to a second link, but not to a second registration: the
// device id from the first one is used again.
TEST_F(LinkSessionTest, RegistersOnceAndReconnectsWithTheCachedDevice) {
  build();
  welcome_every_hello();
  start();
  LinkPeer* first = backend_.wait_link(0);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(wait_state(DeviceLinkState::online));
  first->drop();
  // Wait for the second link before looking at the state. Right after drop() the board may still
  // say online for the first link.
  LinkPeer* second = backend_.wait_link(1);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(wait_state(DeviceLinkState::online));

  const auto registrations = backend_.requests_to("POST", "/api/devices");
  // Two links, one registration request: this is the proof that the device was remembered.
  ASSERT_EQ(registrations.size(), 1u);
  const auto& registration = registrations[0];
  // The body is compared as one string, so the order of the keys counts, and unknown values must
  // be written as null and not left out.
  EXPECT_EQ(
      registration.body,
      R"j({"appLine":"stable","appVersion":"1.2.3","arch":null,"channel":null,"installationId":"install-1",)j"
      R"j("kind":"desktop","name":"host (Zentravo)","platform":"linux"})j");
  EXPECT_EQ(registration.header("authorization"), "Bearer tok");
  EXPECT_EQ(registration.header("content-type"), "application/json");
  EXPECT_EQ(registration.header("user-agent"), "Zentravo Desktop Device Link");

  // Both connections name the registered device on the same host and port as the backend.
  for (LinkPeer* peer : {first, second}) {
    EXPECT_EQ(peer->upgrade_request().target, "/api/devices/ws?deviceId=dev-1");
    EXPECT_EQ(peer->upgrade_request().header("host"), "127.0.0.1:" + std::to_string(backend_.port()));
    EXPECT_EQ(peer->upgrade_request().header("authorization"), "Bearer tok");
  }
  const auto stored = stored_settings().registrations;
  ASSERT_TRUE(stored.contains(key()));
  // The stored entry holds what the backend assigned (the id) beside what the device sent (its
  // name).
  EXPECT_EQ(stored.at(key()).device_id, "dev-1");
  EXPECT_EQ(stored.at(key()).name, "host (Zentravo)");
  EXPECT_FALSE(stored.at(key()).revoked);

  const auto status = link_->status_board().status();
  EXPECT_EQ(status.device_id, "dev-1");
  EXPECT_EQ(status.api_base_url, backend_.origin());
  EXPECT_EQ(status.user_id, "user-1");
  // The drop had counted as a failure; the second welcome sets the shown attempt back to zero and
  // clears the error.
  EXPECT_EQ(status.attempt, 0u);
  EXPECT_EQ(status.last_error, std::nullopt);
}

TEST_F(LinkSessionTest, HelloDescribesThisDevice) {
  build();
  welcome_every_hello();
  start();
  LinkPeer* peer = backend_.wait_link(0);
  ASSERT_NE(peer, nullptr);
  // Index 0: hello has to be the very first frame on the link.
  auto hello = peer->wait_frame(0);
  ASSERT_TRUE(hello);
  const auto json = hello->json();
  EXPECT_EQ(json.at("protocol"), 1);
  EXPECT_EQ(json.at("installationId"), "install-1");
  EXPECT_EQ(json.at("device").at("name"), "host (Zentravo)");
  EXPECT_EQ(json.at("capabilities").at("remoteControl"), true);
  // at() throws when a key is absent, so publicKey must be present and null, not merely missing.
  EXPECT_TRUE(json.at("publicKey").is_null());
}

// One answer to the registration request and where it must leave the session. An offline state
// means the session will try again; the other states used here mean it has ended.
struct RegistrationCase {
  std::string name;
  HttpAnswer answer;
  DeviceLinkState state;
  std::string last_error;
};

class RegistrationAnswers : public LinkSessionTest, public ::testing::WithParamInterface<RegistrationCase> {};

// A body of 1,000 two-byte characters: the message keeps 300 characters, not 300 bytes.
std::string long_body() {
  std::string body;
  // Each character takes two bytes, so the body is 2,000 bytes long and its first 300 characters
  // end at byte 600, the point where the expected message is cut.
  for (int i = 0; i < 1000; ++i) body += "\xC3\xA9";
  return body;
}

TEST_P(RegistrationAnswers, EndOrBackOffBeforeAnyLink) {
  // Takes the place of the successful answer set by the fixture, and must do so before start()
  // sends the request.
  backend_.route("POST", "/api/devices", GetParam().answer);
  build();
  start();
  ASSERT_TRUE(wait_state(GetParam().state)) << device_link_state_text(link_->status_board().status().state);
  EXPECT_EQ(link_->status_board().status().last_error, GetParam().last_error);
  EXPECT_EQ(link_->status_board().status().connected_at, std::nullopt);
  if (GetParam().state == DeviceLinkState::offline) {
    EXPECT_EQ(link_->status_board().status().attempt, 1u);
  } else {
    // The session has ended: nothing is asked again.
    std::this_thread::sleep_for(200ms);
    // 200 ms is about four times the first backoff, so a session that was still alive would have
    // sent a second request.
    EXPECT_EQ(backend_.requests_to("POST", "/api/devices").size(), 1u);
  }
  // Without a device id there is nothing to put in the link's address, so no link may be opened in
  // any of these cases.
  EXPECT_EQ(backend_.link_count(), 0u);
}

// A refusal of the session (401, 403) or a missing route (404) is final; a server error or an
// unreadable reply is worth another try. The column numbers follow from the bodies: in the
// trailing-characters case the object fills columns 1 to 20, a space is 21 and the x is 22; in the
// other, the object closes at column 14, where the missing field is noticed. The last case also
// shows that a 201 is read as a success.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RegistrationAnswers,
    ::testing::Values(
        RegistrationCase{"unauthorized",
                         {401, "no"},
                         DeviceLinkState::unauthorized,
                         "the backend rejected this desktop session; sign in again"},
        RegistrationCase{"forbidden",
                         {403, "no"},
                         DeviceLinkState::unauthorized,
                         "the backend rejected this desktop session; sign in again"},
        RegistrationCase{"not offered",
                         {404, ""},
                         DeviceLinkState::unsupported,
                         "this backend does not offer device linking yet (ENABLE_DEVICE_LINK is off)"},
        RegistrationCase{"server error with a long body",
                         {500, long_body(), "text/plain"},
                         DeviceLinkState::offline,
                         "the backend refused the device (HTTP 500): " + long_body().substr(0, 600)},
        RegistrationCase{"reply with trailing characters",
                         {200, R"({"deviceId":"dev-1"} x)"},
                         DeviceLinkState::offline,
                         "could not reach the backend: invalid registration reply: trailing characters at "
                         "line 1 column 22"},
        RegistrationCase{"reply without a device id",
                         {201, R"({"id":"dev-1"})"},
                         DeviceLinkState::offline,
                         "could not reach the backend: invalid registration reply: missing field `deviceId` "
                         "at line 1 column 14"}),
    [](const auto& info) { return case_names::case_name(info.index, info.param.name); });

// A line break cannot stand in a header value: it would end the Authorization line and turn the
// rest of the token into a header of its own. The failure must come before anything is sent, the
// registration included.
TEST_F(LinkSessionTest, ATokenWithALineBreakNeverReachesTheNetwork) {
  build();
  start(principal("tok\nInjected: yes"));
  ASSERT_TRUE(wait_state(DeviceLinkState::offline));
  const auto error = link_->status_board().status().last_error.value_or("");
  EXPECT_TRUE(error.starts_with("could not reach the backend: ")) << error;
  // The wording after the prefix is left open, but there has to be some.
  EXPECT_GT(error.size(), std::string_view("could not reach the backend: ").size());
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(LinkSessionTest, ARevokedRegistrationStopsBeforeAnyTraffic) {
  DeviceLinkSettings settings;
  // Stored under the same key that start() will look up. The values are the device id, the name
  // and the revoked flag, and that flag alone must stop the session.
  settings.registrations[key()] = {"dev-old", "host", true};
  build(fast_timings(), settings);
  start();
  ASSERT_TRUE(wait_state(DeviceLinkState::revoked));
  EXPECT_EQ(link_->status_board().status().last_error,
            "this device was signed out of remote control from the web");
  // The state is reached before this point; the pause gives a stray request time to arrive and be
  // seen.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(backend_.requests().empty());
}

// Three steps on one backend and one settings file, in an order that matters: the second reuses
// the link and the registration of the first, and the third must undo the revocation the second
// leaves behind.
TEST_F(LinkSessionTest, UpgradeRefusals) {
  {
    SCOPED_TRACE("401 ends the session as unauthorized");
    backend_.answer_upgrades({UpgradeAnswer::refuse(401)});
    build();
    start();
    ASSERT_TRUE(wait_state(DeviceLinkState::unauthorized));
    EXPECT_EQ(link_->status_board().status().last_error,
              "the backend rejected this desktop session; sign in again");
    // A rejected sign-in says nothing against the device, so its registration stays usable for the
    // next sign-in.
    EXPECT_FALSE(stored_settings().registrations.at(key()).revoked);
  }
  {
    SCOPED_TRACE("403 marks the stored registration revoked");
    backend_.answer_upgrades({UpgradeAnswer::refuse(403)});
    start();
    ASSERT_TRUE(wait_state(DeviceLinkState::revoked));
    EXPECT_EQ(link_->status_board().status().last_error,
              "this device was signed out of remote control from the web");
    EXPECT_TRUE(stored_settings().registrations.at(key()).revoked);
    // Revocation reaches the running link as well as the file: the current generation no longer
    // has a device id to offer.
    EXPECT_EQ(link_->registration().device_id(link_->generation_counter().current()), std::nullopt);
  }
  {
    SCOPED_TRACE("any other status backs off");
    // Starts over with empty settings. On the old link the revoked registration would stop the
    // session before it sent anything.
    build(fast_timings(), {});
    backend_.answer_upgrades({UpgradeAnswer::refuse(502)});
    start();
    ASSERT_TRUE(wait_state(DeviceLinkState::offline));
    EXPECT_EQ(link_->status_board().status().last_error, "the backend refused the link (HTTP 502)");
    EXPECT_EQ(link_->status_board().status().attempt, 1u);
  }
  const auto upgrades = backend_.requests_to("GET", "/api/devices/ws");
  // At least three and not exactly three: the 502 step backs off for only about 50 ms, so a
  // further upgrade may already have been asked for.
  EXPECT_GE(upgrades.size(), 3u);
}

// No frame handler is set, so hello goes unanswered and the welcome deadline runs out. The wait is
// then checked twice: as the planned time on the board and as real time up to the next link.
TEST_F(LinkSessionTest, NoWelcomeClosesWithoutACodeAndBacksOffForAboutASecond) {
  LinkTimings timings = fast_timings();
  // Slower than the other tests, so that the wait of about 500 ms can be told from ordinary
  // scheduling delays.
  timings.backoff_scale = 0.5;
  // With the clock standing still, next_attempt_at minus kFixedNow is exactly the wait that was
  // chosen.
  timings.clock = [] { return kFixedNow; };
  build(std::move(timings));
  start();
  LinkPeer* first = backend_.wait_link(0);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->wait_ended(2s));
  // The real wait is measured from the end of the first link, so the 300 ms welcome deadline is
  // not part of it.
  const auto ended_at = std::chrono::steady_clock::now();
  const auto frames = first->frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_TRUE(is_hello(frames[0]));
  EXPECT_EQ(frames[1].kind, LinkFrame::Kind::close);
  // The close frame carries no code at all, which is different from carrying 1000.
  EXPECT_EQ(frames[1].close_code, std::nullopt);

  ASSERT_TRUE(wait_state(DeviceLinkState::offline));
  const auto status = link_->status_board().status();
  EXPECT_EQ(status.last_error, "the backend accepted the link but never sent `welcome`");
  EXPECT_EQ(status.attempt, 1u);
  ASSERT_TRUE(status.next_attempt_at);
  // One second, within 15 % either way, at half speed.
  EXPECT_GE(*status.next_attempt_at - kFixedNow, 425u);
  EXPECT_LE(*status.next_attempt_at - kFixedNow, 575u);

  ASSERT_NE(backend_.wait_link(1, 3s), nullptr);
  const auto waited = std::chrono::steady_clock::now() - ended_at;
  // Looser than the planned 425 to 575 ms. The start was read slightly after the link had ended,
  // which shortens the measured time, and opening the next link lengthens it.
  EXPECT_GE(waited, 400ms);
  EXPECT_LE(waited, 1500ms);
}

// Frames sent in answer to hello that a session must not accept, with the error it must show for
// them.
struct WelcomeCase {
  std::string name;
  std::vector<std::string> replies;  // sent in answer to hello
  std::string last_error;
  bool close_frame;  // whether the desktop sends a close frame (with no code) before it goes
};

class WelcomeTrouble : public LinkSessionTest, public ::testing::WithParamInterface<WelcomeCase> {};

// Each case breaks the order or content expected around welcome. The session must leave the link
// without answering any invocation, then count a failure and try again.
TEST_P(WelcomeTrouble, EndsTheConnectionAndBacksOff) {
  backend_.on_link({}, [replies = GetParam().replies](LinkPeer& peer, const LinkFrame& frame) {
    if (!is_hello(frame)) return;
    for (const auto& reply : replies) peer.send_text(reply);
  });
  build();
  start();
  LinkPeer* peer = backend_.wait_link(0);
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->wait_ended(2s));
  const auto frames = peer->frames();
  ASSERT_GE(frames.size(), 2u);
  for (const auto& frame : frames) EXPECT_FALSE(frame.is_text_containing(R"("type":"result")"));
  // The last entry in the peer's record tells the two endings apart: a close frame if the desktop
  // sent one, otherwise the mark for a connection that simply ended.
  if (GetParam().close_frame) {
    EXPECT_EQ(frames.back().kind, LinkFrame::Kind::close);
    EXPECT_EQ(frames.back().close_code, std::nullopt);
  } else {
    EXPECT_EQ(frames.back().kind, LinkFrame::Kind::ended);
  }
  // Polls the error and not the state, because each retry meets the same replies and the state
  // keeps changing.
  ASSERT_TRUE(fixture::eventually([&] {
    return link_->status_board().status().last_error == GetParam().last_error;
  })) << link_->status_board().status().last_error.value_or("(none)");
  // Retries repeat the failure every time, so the count may already be above one.
  EXPECT_GE(link_->status_board().status().attempt, 1u);
}

// A second welcome and an early invocation end the connection without a close frame. A welcome
// naming user-2, when start() signed in user-1, is answered with a close frame that has no code.
INSTANTIATE_TEST_SUITE_P(
    Cases, WelcomeTrouble,
    ::testing::Values(WelcomeCase{"second welcome",
                                  {welcome_text("dev-1", "user-1"), welcome_text("dev-1", "user-1")},
                                  "the backend sent a second `welcome` on one link",
                                  false},
                      WelcomeCase{"welcome for another account",
                                  {welcome_text("dev-1", "user-2")},
                                  "the backend linked this device to a different account",
                                  true},
                      WelcomeCase{"invoke before welcome",
                                  {std::string(kInvokeText)},
                                  "the backend sent `invoke` before `welcome`",
                                  false}),
    [](const auto& info) { return case_names::case_name(info.index, info.param.name); });

TEST_F(LinkSessionTest, HeartbeatsFollowTheWelcomesPeriod) {
  build();
  // 10 of the backend's seconds, within a stale limit of 60: 100 ms here.
  welcome_every_hello("user-1", 10, 60);
  start();
  LinkPeer* peer = backend_.wait_link(0);
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(wait_state(DeviceLinkState::online));
  const auto welcomed = std::chrono::steady_clock::now();
  const auto online = link_->status_board().status();
  ASSERT_TRUE(online.connected_at);
  // Welcome itself counts as the first sign of life, so the heartbeat time starts out equal to the
  // connection time.
  EXPECT_EQ(online.last_heartbeat_at, online.connected_at);

  std::vector<std::chrono::steady_clock::time_point> arrivals;
  // Index 0 is hello, so the search for heartbeats begins after it.
  std::size_t from = 1;
  while (arrivals.size() < 4) {
    auto heartbeat = peer->wait_frame_where(is_heartbeat, from, 2s);
    ASSERT_TRUE(heartbeat) << "heartbeat " << arrivals.size();
    arrivals.push_back(std::chrono::steady_clock::now());
    // Continues behind all frames recorded so far, so one heartbeat is never counted twice.
    from = peer->frames().size();
  }
  // The first one comes a period after welcome, not at once; the rest follow a period apart.
  EXPECT_GE(arrivals[0] - welcomed, 60ms);
  // Four arrivals span three periods, nominally 300 ms at 100 ms each; the bounds leave room for a
  // busy machine.
  EXPECT_LE(arrivals[3] - arrivals[0], 900ms);
  EXPECT_GE(arrivals[3] - arrivals[0], 200ms);

  std::uint64_t last_at = 0;
  for (const auto& frame : peer->frames()) {
    if (is_heartbeat(frame)) last_at = frame.json().at("at").get<std::uint64_t>();
  }
  // Polled, because the frame can reach the backend before the board is updated. While
  // last_heartbeat_at is empty the comparison is false, as an empty optional sorts below any
  // value.
  EXPECT_TRUE(
      fixture::eventually([&] { return link_->status_board().status().last_heartbeat_at >= last_at; }));
  EXPECT_GT(*link_->status_board().status().last_heartbeat_at, *online.connected_at);
}

// Two counts are at work: the one on the board, which welcome resets, and the session's own, which
// sets the length of the next wait and survives the welcome.
TEST_F(LinkSessionTest, AWelcomeClearsTheShownAttemptButNotTheSessionsCount) {
  LinkTimings timings = fast_timings();
  timings.clock = [] { return kFixedNow; };
  // A fixed seed makes the random part of the waits the same in each run.
  timings.backoff_seed = 1;
  build(std::move(timings));
  backend_.answer_upgrades({UpgradeAnswer::refuse(502), UpgradeAnswer::refuse(502)});
  welcome_every_hello();
  start();
  // Refused upgrades do not count as links, so the first accepted one has index 0 although two
  // attempts came before it.
  LinkPeer* peer = backend_.wait_link(0, 3s);
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(wait_state(DeviceLinkState::online));
  EXPECT_EQ(link_->status_board().status().attempt, 0u);
  peer->drop();
  ASSERT_TRUE(
      fixture::eventually([&] { return link_->status_board().status().last_error == "the link closed"; }));
  // Has to be read during the wait, which lasts at least 170 ms, before the next attempt changes
  // the status.
  const auto status = link_->status_board().status();
  // Two refusals and this close: the third failure, so the wait is near four seconds.
  EXPECT_EQ(status.attempt, 3u);
  ASSERT_TRUE(status.next_attempt_at);
  // The waits double from one second: 1, 2, then 4. Four seconds at a scale of 0.05 is 200 ms, and
  // 15 % either way gives 170 to 230.
  EXPECT_GE(*status.next_attempt_at - kFixedNow, 170u);
  EXPECT_LE(*status.next_attempt_at - kFixedNow, 230u);
}

// A close with 4005 is no failure: the session links again without a wait and without raising the
// attempt count.
TEST_F(LinkSessionTest, BackendRestartsReconnectAtOnceWithoutCountingAttempts) {
  LinkTimings timings = fast_timings();
  timings.backoff_scale = 20;  // any wait would take 20 s
  build(std::move(timings));
  // The first two links close as soon as they hear hello; the third is welcomed.
  std::atomic<int> hellos = 0;
  backend_.on_link({}, [&](LinkPeer& peer, const LinkFrame& frame) {
    if (!is_hello(frame)) return;
    // The old value is compared, so hellos 0 and 1 are closed and hello 2 is welcomed. The counter
    // is atomic because the handler does not run on the test's thread.
    if (hellos++ < 2) {
      peer.close(4005, "restart");
    } else {
      peer.send_text(welcome_text("dev-1", "user-1"));
    }
  });
  (void)runtime_.events->take();
  start();
  // With a first backoff of about 20 s, a third link within 3 s can only mean that no wait took
  // place.
  ASSERT_NE(backend_.wait_link(2, 3s), nullptr);
  ASSERT_TRUE(wait_state(DeviceLinkState::online, 3s));
  // These offline moments are too short to catch on the board, so they are counted from the
  // recorded status events. Those from before start() were thrown away above.
  int offline = 0;
  for (const auto& [name, status] : runtime_.events->take()) {
    if (status.at("state") != "offline") continue;
    ++offline;
    EXPECT_EQ(status.at("attempt"), 0);
    EXPECT_TRUE(status.at("nextAttemptAt").is_null());
    EXPECT_EQ(status.at("lastError"), "the Zentravo backend restarted; reconnecting");
  }
  EXPECT_EQ(offline, 2);
}

// Some close codes are final. 4001 leaves the registration as it is, so a later session may use
// it; 4003 also marks it revoked in the file.
TEST_F(LinkSessionTest, CloseCodesThatEndTheSession) {
  struct Case {
    std::uint16_t code;
    DeviceLinkState state;
    std::string last_error;
    bool revoked;
  };
  const Case cases[] = {
      {4001, DeviceLinkState::superseded, "another Zentravo window took this device's link", false},
      {4003, DeviceLinkState::revoked, "this device was signed out of remote control from the web", true},
  };
  // Runs on across the cases: each builds a new link object, but the backend keeps counting its
  // links.
  std::size_t links = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    build();
    backend_.on_link({}, [code = c.code](LinkPeer& peer, const LinkFrame& frame) {
      if (!is_hello(frame)) return;
      peer.send_text(welcome_text("dev-1", "user-1"));
      // The close follows 20 ms after the welcome, so the link has a chance to come up before it
      // is ended.
      peer.close(code, "bye", 20ms);
    });
    start();
    // The number of links seen so far is also the index of the one this case opens.
    ASSERT_NE(backend_.wait_link(links), nullptr);
    ASSERT_TRUE(wait_state(c.state));
    EXPECT_EQ(link_->status_board().status().last_error, c.last_error);
    EXPECT_EQ(link_->status_board().status().connected_at, std::nullopt);
    EXPECT_EQ(stored_settings().registrations.at(key()).revoked, c.revoked);
    expect_no_more_links(++links);
  }
}

// The backend may close at any moment: here while hundreds of queued events are being replayed, so a
// write is under way when the close arrives. However the two meet, the close decides the outcome.
TEST_F(LinkSessionTest, ACloseInTheMiddleOfAReplayEndsTheLinkAsItsCodeSays) {
  // What a close code must lead to, whichever point of the replay it interrupts.
  struct Case {
    std::uint16_t code;
    DeviceLinkState state;
    std::string last_error;
    bool revoked;
    std::optional<std::uint32_t> attempt;  // the status's attempt, where the code fixes it
  };
  const Case cases[] = {
      {4001, DeviceLinkState::superseded, "another Zentravo window took this device's link", false, {}},
      {4003, DeviceLinkState::revoked, "this device was signed out of remote control from the web", true, {}},
      {4005, DeviceLinkState::offline, "the Zentravo backend restarted; reconnecting", false, 0u},
      {4002, DeviceLinkState::offline, "the backend saw no heartbeat and closed the link", false, 1u},
  };
  constexpr int kTrials = 6;
  for (const auto& c : cases) {
    // The trials close after 20, 50, 80, 110, 140 and 170 events. All of these lie well inside the
    // 400 queued, so the replay is still going on each time.
    for (int trial = 0; trial < kTrials; ++trial) {
      SCOPED_TRACE(::testing::Message() << "close " << c.code << ", trial " << trial);
      LinkTimings timings = fast_timings();
      timings.backoff_scale = 20;  // a backoff would outlast the test: the first offline status stays
      build(std::move(timings));
      // Queued before start(), so the whole batch is waiting when the first welcome arrives. The
      // key is the principal's own; events under another key would not be sent on this link.
      for (int i = 0; i < 400; ++i) {
        link_->event_queue().with([&](TerminalEventQueue& queue) {
          return queue.push(
              "key-1",
              outbound::Event{"ev-" + std::to_string(i), "jam-1", "t-1", "terminal.upserted", {{"n", i}}, 5});
        });
      }
      // A 4005 links again at once; only this trial's first link closes (the previous trial's link may
      // still be flushing its frames).
      struct Script {
        LinkPeer* first = nullptr;
        int events = 0;
      };
      // The script is made anew for each trial and owned by the handler, so it outlives this pass
      // of the loop and shares no count with the trial before.
      backend_.on_link({}, [code = c.code, close_after = 20 + trial * 30,
                            script = std::make_shared<Script>()](LinkPeer& peer, const LinkFrame& frame) {
        if (is_hello(frame)) {
          if (!script->first) script->first = &peer;
          peer.send_text(welcome_text("dev-1", "user-1"));
          return;
        }
        // The order of the conditions matters: the counter goes up only for event frames of this
        // trial's first link. Testing for equality sends the close once, although more events may
        // follow.
        if (&peer == script->first && frame.is_text_containing(R"("type":"event")") &&
            ++script->events == close_after) {
          peer.close(code, "bye");
        }
      });
      (void)runtime_.events->take();
      start();
      // Skips the states on the way up and judges the first other status. Anything recorded before
      // it that differs from the expected outcome, such as a write error reported as a plain lost
      // link, fails here.
      ASSERT_TRUE(fixture::eventually([&] {
        for (const auto& [name, status] : runtime_.events->take()) {
          if (status.at("state") == "online" || status.at("state") == "connecting" ||
              status.at("state") == "registering")
            continue;
          EXPECT_EQ(status.at("state"), device_link_state_text(c.state));
          EXPECT_EQ(status.at("lastError"), c.last_error);
          if (c.attempt) {
            EXPECT_EQ(status.at("attempt"), *c.attempt);
          }
          return true;
        }
        return false;
      })) << "no status after the close";
      EXPECT_EQ(stored_settings().registrations.at(key()).revoked, c.revoked);
      // Ends the session, or its long backoff, before the next pass builds another link.
      restart_device_link(*link_, std::nullopt);
      // The checks inside the lambda record a failure but do not leave the test, so the loops are
      // stopped here.
      if (HasFailure()) return;
      // A round already past its check may still link once after the restart; the next trial starts
      // when every link has ended and no new one came for a while.
      std::size_t links = 0;
      // Repeats until a pause of 100 ms brings no new link. Links that ended earlier do not hold
      // it up, so going through all of them again costs little.
      do {
        links = backend_.link_count();
        for (std::size_t i = 0; i < links; ++i) ASSERT_TRUE(backend_.wait_link(i)->wait_ended());
        std::this_thread::sleep_for(100ms);
      } while (backend_.link_count() != links);
    }
  }
}

// After a frame it cannot read, the desktop closes with 4004 and treats this as a failure to back
// off from, not as the end of the session.
TEST_F(LinkSessionTest, FramesTheDesktopCannotReadEndTheLinkWithAProtocolError) {
  struct Case {
    std::string name;
    std::function<void(LinkPeer&)> send;
    std::string log;
  };
  const Case cases[] = {
      {"binary", [](LinkPeer& peer) { peer.send_binary("\x01\x02"); }, ""},
      {"unknown type", [](LinkPeer& peer) { peer.send_text(R"({"type":"party"})"); },
       "[device link] unrecognised Device Link frame: "},
  };
  std::size_t links = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    backend_.on_link({}, [&c](LinkPeer& peer, const LinkFrame& frame) {
      if (!is_hello(frame)) return;
      peer.send_text(welcome_text("dev-1", "user-1"));
      c.send(peer);
    });
    ::testing::internal::CaptureStderr();
    start();
    LinkPeer* peer = backend_.wait_link(links++);
    ASSERT_NE(peer, nullptr);
    auto close = peer->wait_frame_where([](const LinkFrame& f) { return f.kind == LinkFrame::Kind::close; });
    // Kept in a variable and checked later: an assertion here would leave the test with stderr
    // still being captured.
    const bool backed_off = fixture::eventually([&] {
      return link_->status_board().status().last_error == "the backend rejected a frame from this device";
    });
    // Read before the restart, which puts a signed-out status in its place.
    const auto attempt = link_->status_board().status().attempt;
    // Stops the retries first, so the log is complete when the capture ends.
    restart_device_link(*link_, std::nullopt);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(backed_off);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->close_code, 4004);
    EXPECT_EQ(close->data, "protocol_error");
    // The handler sends the same bad frame on each new link, so further failures may have been
    // counted.
    EXPECT_GE(attempt, 1u);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    // Retries may have opened more links than the one examined; the next case has to start
    // counting behind them.
    links = backend_.link_count();
  }
}

// A revoked message is only a notice that gets logged. It is the close code 4003 that ends the
// session, so the link must stay online here.
TEST_F(LinkSessionTest, FramesThatOnlyInformKeepTheLinkUp) {
  build();
  backend_.on_link({}, [](LinkPeer& peer, const LinkFrame& frame) {
    if (!is_hello(frame)) return;
    peer.send_text(welcome_text("dev-1", "user-1"));
    peer.send_text(R"({"type":"revoked","reason":"signed out elsewhere"})");
    peer.send_text(std::string(kInvokeText));
    peer.send_text(R"({"type":"event.ack","id":"ev-1"})");
  });
  ::testing::internal::CaptureStderr();
  start();
  LinkPeer* peer = backend_.wait_link(0);
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(wait_state(DeviceLinkState::online));
  // Gives replies, or an unwanted close, time to arrive before the frames are examined.
  std::this_thread::sleep_for(200ms);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[device link] this device was revoked: signed out elsewhere\n"), std::string::npos)
      << log;
  EXPECT_EQ(link_->status_board().status().state, DeviceLinkState::online);
  // Only the invocation is answered; the revocation notice and the acknowledgement get no reply.
  std::vector<nlohmann::json> results;
  for (const auto& frame : peer->frames()) {
    EXPECT_NE(frame.kind, LinkFrame::Kind::close);
    if (frame.is_text_containing(R"("type":"result")")) results.push_back(frame.json());
  }
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["id"], "inv-1");
  // The past deadline of kInvokeText is answered with an error result on the same link; it is not
  // a reason to close.
  EXPECT_EQ(results[0]["error"]["message"], "the request deadline is outside the Device Link protocol range");
}

// An event stays in the queue until its acknowledgement arrives, so a new link sends again what
// the last one did not have confirmed.
TEST_F(LinkSessionTest, QueuedEventsAreReplayedAtEveryWelcomeUntilAcknowledged) {
  build();
  welcome_every_hello();
  for (std::string id : {"ev-1", "ev-2"}) {
    link_->event_queue().with([&](TerminalEventQueue& queue) {
      return queue.push("key-1", outbound::Event{id, "jam-1", "t-1", "terminal.upserted", {{"n", 1}}, 5});
    });
  }
  // Another account's frame stays out of this link.
  link_->event_queue().with([](TerminalEventQueue& queue) {
    return queue.push("key-2", outbound::Event{"ev-other", "jam-1", "t-9", "terminal.upserted", {}, 5});
  });
  // The quote after the id makes the match exact: ev-1 does not match ev-10. The id is copied into
  // the matcher, which outlives this call.
  auto carries = [](std::string id) {
    return [id](const LinkFrame& f) {
      return f.is_text_containing(R"("type":"event")") && f.is_text_containing(R"("id":")" + id + "\"");
    };
  };
  start();
  LinkPeer* first = backend_.wait_link(0);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->wait_frame_where(carries("ev-1")));
  ASSERT_TRUE(first->wait_frame_where(carries("ev-2")));

  first->send_text(R"({"type":"event.ack","id":"ev-1"})");
  first->send_text(R"({"type":"event.ack","id":"ev-unknown"})");
  // One event left means ev-1 was removed and ev-2 was kept. The link must be closed only after
  // that, or ev-1 would rightly be sent again.
  ASSERT_TRUE(fixture::eventually([&] { return link_->queued_events("key-1").size() == 1; }));
  first->close(4005, "restart");

  LinkPeer* second = backend_.wait_link(1);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->wait_frame_where(carries("ev-2")));
  // Looks from the start of the second link, after ev-2 has been seen there, and expects the short
  // wait to run out.
  EXPECT_FALSE(second->wait_frame_where(carries("ev-1"), 0, 200ms));
  for (const auto* peer : {first, second}) {
    for (const auto& frame : peer->frames()) EXPECT_FALSE(carries("ev-other")(frame));
  }
  // The other account's event was held back, not thrown away: it still waits for a link of its
  // own.
  EXPECT_EQ(link_->queued_events("key-2").size(), 1u);
}

// An invocation id that comes twice is carried out once; the second answer is the stored first
// one.
TEST_F(LinkSessionTest, ARepeatedInvocationIsAnsweredWithTheSameBytes) {
  LinkTimings timings = fast_timings();
  // The clock moves on between the two, so a second run would carry another `at`.
  auto ticks = std::make_shared<std::atomic<std::uint64_t>>(kFixedNow);
  // Each read returns the old value and moves the clock by 7 ms, so no two reads agree. The
  // deadline 1,000 ms ahead leaves room for more than 140 reads.
  timings.clock = [ticks] { return ticks->fetch_add(7); };
  build(std::move(timings));
  const std::string invoke =
      R"({"type":"invoke","id":"inv-7","method":"ping","params":{},)"
      R"("actor":{"userId":"user-1","origin":"web","jamId":"jam-1","surfaceLabel":"Web"},)"
      R"("auth":{"v":1,"kind":"session"},"deadlineAt":)" +
      std::to_string(kFixedNow + 1000) + "}";
  backend_.on_link({}, [invoke](LinkPeer& peer, const LinkFrame& frame) {
    if (!is_hello(frame)) return;
    peer.send_text(welcome_text("dev-1", "user-1"));
    peer.send_text(invoke);
    // The same id and text 50 ms later, so the first run has normally been answered by then.
    peer.send_text(invoke, 50ms);
  });
  start();
  LinkPeer* peer = backend_.wait_link(0);
  ASSERT_NE(peer, nullptr);
  auto is_result = [](const LinkFrame& f) { return f.is_text_containing(R"("type":"result")"); };
  auto first = peer->wait_frame_where(is_result);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->json()["ok"], true) << first->data;
  std::optional<LinkFrame> second;
  const auto frames_now = peer->frames();
  // Finds the place of the first result and looks for another one behind it, waiting if it has not
  // arrived yet. Searching from the start would only find the first again.
  for (std::size_t i = 0; i < frames_now.size() && !second; ++i) {
    if (frames_now[i].data == first->data) second = peer->wait_frame_where(is_result, i + 1);
  }
  ASSERT_TRUE(second);
  // Compares text and not parsed JSON: a second run would have read a later time and produced
  // different bytes.
  EXPECT_EQ(second->data, first->data);
}

// Signing out must not lose what was already handed over: the waiting frames go out in order, then
// the close.
TEST_F(LinkSessionTest, ARestartSendsTheWaitingFramesThenCloses) {
  build();
  welcome_every_hello();
  start();
  LinkPeer* peer = backend_.wait_link(0);
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(wait_state(DeviceLinkState::online));
  for (const char* id : {"ev-1", "ev-2", "ev-3"}) {
    ASSERT_TRUE(link_->outbound().send(outbound::Event{id, "jam-1", "t-1", "turn.completed", {}, 1}));
  }
  // Follows the sends at once, so some of the three may still be waiting to be written when the
  // session is told to stop.
  restart_device_link(*link_, std::nullopt);
  ASSERT_TRUE(peer->wait_ended());
  std::vector<std::string> events;
  std::optional<LinkFrame> close;
  for (const auto& frame : peer->frames()) {
    if (frame.is_text_containing(R"("type":"event")")) events.push_back(frame.json().at("id"));
    if (frame.kind == LinkFrame::Kind::close) close = frame;
  }
  EXPECT_EQ(events, (std::vector<std::string>{"ev-1", "ev-2", "ev-3"}));
  ASSERT_TRUE(close);
  // An intended end carries the normal code 1000 and a reason, unlike the close without a code
  // after a missing welcome.
  EXPECT_EQ(close->close_code, 1000);
  EXPECT_EQ(close->data, "device_transition");
  EXPECT_EQ(link_->status_board().status().state,
            DeviceLinkState::signed_out);  // the restart's, not overwritten
}

TEST_F(LinkSessionTest, ARestartDuringTheBackoffEndsTheWaitAndLeavesTheNewStatus) {
  LinkTimings timings = fast_timings();
  timings.backoff_scale = 20;  // the first wait would take about 20 s
  build(std::move(timings));
  backend_.answer_upgrades({UpgradeAnswer::refuse(502)});
  start();
  ASSERT_TRUE(wait_state(DeviceLinkState::offline));
  const auto started = std::chrono::steady_clock::now();
  restart_device_link(*link_, std::nullopt);
  // Read without waiting: the signed-out status has to be in place by the time the restart
  // returns.
  EXPECT_EQ(link_->status_board().status().state, DeviceLinkState::signed_out);
  // A new principal starts a new session at once, which registers and links anew.
  welcome_every_hello();
  start();
  ASSERT_NE(backend_.wait_link(0, 3s), nullptr);
  ASSERT_TRUE(wait_state(DeviceLinkState::online));
  // The interrupted wait alone would have taken about 20 s, so finishing within 5 s shows that the
  // new session did not sit it out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Reuse of a registration is seen between the links of one session; here two sessions ran, and
  // each asked once.
  EXPECT_EQ(backend_.requests_to("POST", "/api/devices").size(), 2u);
  // Also shows that the old session does not wake up later and open a link beside the new one.
  expect_no_more_links(1);
  EXPECT_EQ(link_->status_board().status().state, DeviceLinkState::online);
}

// The backend takes the upgrade request and says nothing. The session must give up by itself,
// count a failure and succeed on the next attempt.
TEST_F(LinkSessionTest, APeerThatNeverAnswersTheUpgradeIsUnreachable) {
  backend_.answer_upgrades({UpgradeAnswer::silent()});
  welcome_every_hello();
  build();
  start();
  ASSERT_TRUE(wait_state(DeviceLinkState::connecting));
  // Allows 20 s instead of the usual 5, since the time granted for an upgrade answer is not among
  // the values that fast_timings() shortens.
  ASSERT_TRUE(wait_state(DeviceLinkState::offline, 20s));
  const auto error = link_->status_board().status().last_error.value_or("");
  EXPECT_TRUE(error.starts_with("could not reach the backend: ")) << error;
  EXPECT_EQ(link_->status_board().status().attempt, 1u);
  // The silent answer is used up by the first upgrade, so the retry is accepted and welcomed.
  EXPECT_TRUE(wait_state(DeviceLinkState::online));
}

// The deadline is the real time at which the text is built, so it should be built just before
// sending and used with a link whose clock is not frozen.
std::string channel_change_invoke(const std::string& id) {
  return R"({"type":"invoke","id":")" + id +
         R"(","method":"terminal.set_channel",)"
         R"("params":{"terminalId":"t-1","channelId":"chan-b"},)"
         R"("actor":{"userId":"user-1","origin":"web","jamId":"jam-1","surfaceLabel":"Web"},)"
         R"("auth":{"v":1,"kind":"session"},"deadlineAt":)" +
         std::to_string(read_unix_millis()) + "}";
}

// An invocation that takes long must not hold up the link's other work: heartbeats go on while the
// channel change waits for its save.
TEST_F(LinkSessionTest, HeartbeatsKeepTheirPeriodWhileAChannelChangeWaitsForItsSave) {
  auto terminals = terminals_with("t-1");
  build(fast_timings(), {}, terminals);
  welcome_every_hello();
  start();
  LinkPeer* peer = backend_.wait_link(0);
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(wait_state(DeviceLinkState::online));
  const auto period = fast_timings().heartbeat_period;

  std::optional<LinkFrame> result;
  std::vector<std::uint64_t> beats;
  {
    // The save waits behind the history-write lock, as it does while the output pump writes.
    auto save_blocked = terminals->records().hold_history_write();
    // Heartbeats from before the invocation do not count, so the frames already present are
    // skipped.
    const std::size_t from = peer->frames().size();
    peer->send_text(channel_change_invoke("inv-slow"));
    // Four periods of 250 ms make one second, enough for about four heartbeats; three are required
    // below.
    std::this_thread::sleep_for(4 * period);
    const auto frames = peer->frames();
    for (std::size_t i = from; i < frames.size(); ++i) {
      if (is_heartbeat(frames[i])) beats.push_back(frames[i].json().at("at").get<std::uint64_t>());
      if (frames[i].is_text_containing(R"("type":"result")")) result = frames[i];
    }
  }
  // Judged from the frames copied while the lock was still held, so an answer sent after its
  // release cannot disturb this check.
  EXPECT_FALSE(result) << "answered before the save could finish";
  ASSERT_GE(beats.size(), 3u) << "heartbeats stalled behind the save";
  for (std::size_t i = 1; i < beats.size(); ++i) {
    // Each gap must stay under two periods, 500 ms here. One missed heartbeat would reach that
    // limit.
    EXPECT_LT(beats[i] - beats[i - 1], static_cast<std::uint64_t>(2 * period.count())) << "beat " << i;
  }

  // The lock has been released at the end of the block above, so the save can finish and the
  // answer can follow.
  result =
      peer->wait_frame_where([](const LinkFrame& f) { return f.is_text_containing(R"("type":"result")"); });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->json()["ok"], true) << result->data;
  EXPECT_EQ(terminals->records().at("t-1").channel_id, "chan-b");
  // The link stayed up throughout.
  EXPECT_EQ(backend_.link_count(), 1u);
  EXPECT_EQ(link_->status_board().status().state, DeviceLinkState::online);
}

// The same fixture over TLS, under a public host name in place of the loopback address.
class SecureLinkSessionTest : public LinkSessionTest {
 protected:
  SecureLinkSessionTest() : LinkSessionTest({.tls = true, .host_name = "devices.zentravo.com"}) {}
};

TEST_F(SecureLinkSessionTest, LinksOverTlsWithTheTestRoot) {
  // Set up before build(), so that registration and link both go through the overrides; they last
  // until the end of the test body.
  zentravo::testing::ScopedNetworkOverrides overrides(backend_.network_overrides());
  build();
  welcome_every_hello();
  start();
  ASSERT_TRUE(wait_state(DeviceLinkState::online)) << link_->status_board().status().last_error.value_or("");
  LinkPeer* peer = backend_.wait_link(0);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->upgrade_request().target, "/api/devices/ws?deviceId=dev-1");
  EXPECT_EQ(backend_.requests_to("POST", "/api/devices").size(), 1u);
}

// The invocation's task belongs to its connection: a link that closes meanwhile waits for the save to
// end before it links again, and the answer, having no link left to go to, is dropped.
TEST_F(LinkSessionTest, ALinkClosedWhileAnInvocationIsAnsweredLinksAgainOnlyOnceItEnded) {
  auto terminals = terminals_with("t-1");
  build(fast_timings(), {}, terminals);
  welcome_every_hello();
  start();
  LinkPeer* first = backend_.wait_link(0);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(wait_state(DeviceLinkState::online));
  const auto period = fast_timings().heartbeat_period;
  {
    auto save_blocked = terminals->records().hold_history_write();
    first->send_text(channel_change_invoke("inv-cut"));
    // Gives the invocation time to arrive and reach the blocked save before the link is closed.
    std::this_thread::sleep_for(period);
    first->close(4005, "restart");
    // A close with 4005 normally links again at once, so three periods (750 ms) without a second
    // link show that the session is waiting for the task.
    std::this_thread::sleep_for(3 * period);
    EXPECT_EQ(backend_.link_count(), 1u) << "linked again while the channel change was still saving";
  }
  LinkPeer* second = backend_.wait_link(1);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(wait_state(DeviceLinkState::online));
  // Losing the link drops the answer but not the work: the new channel was still saved.
  EXPECT_EQ(terminals->records().at("t-1").channel_id, "chan-b");
  auto is_result = [](const LinkFrame& f) { return f.is_text_containing(R"("type":"result")"); };
  // Both links are searched, since a late answer could wrongly turn up on the second one.
  for (LinkPeer* peer : {first, second}) {
    for (const auto& frame : peer->frames()) EXPECT_FALSE(is_result(frame)) << frame.data;
  }
}

}  // namespace
}  // namespace zentravo::device_link::session_test

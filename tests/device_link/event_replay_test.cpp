/*
 * Exercises the replay of queued terminal events against a link that opens no connection. The
 * fixture binds a principal, fills the shared event queue, and runs replay_queued_events with a
 * callback that accepts a chosen number of sends while stderr is captured. The tests then compare
 * the offered ids and the log text with what the queue still holds. Events are stored by principal
 * key, so an owner's events are offered after that same key is bound, and an accepted send leaves
 * its event in the queue.
 */
#include "device_link/event_replay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "device_link/link_fixture.hpp"
#include "device_link/link_state.hpp"
#include "device_link/terminal_events.hpp"
#include "support/case_name.hpp"

namespace zentravo::device_link::event_replay_test {
namespace {

constexpr char kDroppedLine[] =
    "[device link] 1 terminal event(s) were dropped from the replay queue while the link was down\n";
constexpr char kStoppedLine[] =
    "[device link] the link went down mid-replay; the rest stays queued for the next welcome\n";

class EventReplayTest : public ::testing::Test {
 protected:
  // The session coroutine only waits for its generation to change, so it sends and receives
  // nothing itself. Frames therefore reach a test only through the callback in replay().
  void SetUp() override {
    DeviceLinkConfig config = runtime_.config();
    config.settings_path = "/nonexistent/device-link.json";
    config.settings.remote_control = true;
    config.session = [](std::shared_ptr<DeviceLinkShared> link,
                        std::uint64_t generation) -> boost::asio::awaitable<void> {
      co_await link->generation_counter().wait_change(generation);
    };
    link_ = runtime_.make(std::move(config));
  }
  // Restarting with no principal unbinds the link before the fixture's members are destroyed.
  void TearDown() override { restart_device_link(*link_, std::nullopt); }

  // The key passed here must equal the one given to queue(), or replay has nothing to offer for
  // this principal.
  void bind(std::string key) {
    restart_device_link(*link_, LinkPrincipal{.backend_url = "http://127.0.0.1:9/",
                                              .origin = "http://127.0.0.1:9",
                                              .access_token = "token",
                                              .user_id = "user",
                                              .principal_key = std::move(key)});
  }
  // Pushes straight into the queue, without a publisher. Numbering restarts at e0 on each call, so
  // two owners hold events with equal ids.
  void queue(const std::string& key, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      link_->event_queue().with([&](TerminalEventQueue& q) {
        return q.push(key, outbound::Event{"e" + std::to_string(i), "jam", "t-1", "turn.completed", {}, 1});
      });
    }
  }

  // The ids `send` was handed, accepting the first `accept` of them, and what the replay wrote.
  struct Replay {
    std::vector<std::string> offered;
    std::string log;
  };
  // The default limit of SIZE_MAX means no send is refused.
  Replay replay(std::size_t accept = SIZE_MAX) {
    Replay out;
    ::testing::internal::CaptureStderr();
    replay_queued_events(*link_, [&](DeviceFrame frame) {
      out.offered.push_back(std::get<outbound::Event>(frame).id);
      // The id is recorded before the verdict, so a refused frame also shows in offered. With
      // accept = 1, e0 gives 1 <= 1 and passes, e1 gives 2 <= 1 and is refused, leaving {e0, e1}.
      return out.offered.size() <= accept;
    });
    out.log = ::testing::internal::GetCapturedStderr();
    return out;
  }

  // Half-open range: ids(1, 3) gives e1 and e2.
  static std::vector<std::string> ids(std::size_t from, std::size_t to) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < to; ++i) out.push_back("e" + std::to_string(i));
    return out;
  }

  testing::LinkRuntime runtime_;
  std::shared_ptr<DeviceLinkShared> link_;
};

struct ReplayCase {
  std::string name;
  std::size_t queued;
  std::size_t accept;  // sends that succeed before the first refusal
  std::vector<std::string> offered;
  std::string log;
};

class ReplayStops : public EventReplayTest, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(ReplayStops, AtTheFirstRefusalAndTheNextWelcomeSendsEverythingAgain) {
  const auto& c = GetParam();
  bind("owner-a");
  queue("owner-a", c.queued);
  // These belong to a principal that is not bound; if replay ignored the key, they would turn up
  // as extra entries in offered.
  queue("owner-b", 2);

  const auto first = replay(c.accept);
  EXPECT_EQ(first.offered, c.offered);
  EXPECT_EQ(first.log, c.log);
  // Accepted sends do not shrink the queue; only the cap does. In the case with 513 events one is
  // lost, so 512 are kept and the next replay offers e1 to e512.
  const std::size_t kept = std::min(c.queued, TerminalEventQueue::kFramesPerPrincipal);
  EXPECT_EQ(link_->queued_events("owner-a").size(), kept);

  // The next welcome offers the whole queue again, oldest first; the dropped count is a running total.
  const auto next = replay();
  EXPECT_EQ(next.offered, ids(c.queued - kept, c.queued));
  EXPECT_EQ(next.log, c.queued > kept ? kDroppedLine : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplayStops,
                         ::testing::Values(ReplayCase{"all accepted", 3, SIZE_MAX, {"e0", "e1", "e2"}, ""},
                                           ReplayCase{
                                               "refused after the first", 3, 1, {"e0", "e1"}, kStoppedLine},
                                           ReplayCase{"refused at once", 3, 0, {"e0"}, kStoppedLine},
                                           ReplayCase{"an overflowed queue says what it lost",
                                                      513,
                                                      0,
                                                      {"e1"},
                                                      std::string(kDroppedLine) + kStoppedLine}),
                         [](const auto& info) { return case_names::case_name(info.index, info.param.name); });

// With no principal bound, events stay unoffered and the log stays empty, without even a line
// about the link going down.
TEST_F(EventReplayTest, NothingIsReplayedWithoutABoundPrincipal) {
  queue("owner-a", 2);
  const auto result = replay();
  EXPECT_TRUE(result.offered.empty());
  EXPECT_EQ(result.log, "");
}

TEST_F(EventReplayTest, APrincipalPushedOutOfTheQueueIsReportedThenCountedAtTheNextReplay) {
  // Nine owners each publish one Captain prompt while the link is bound to nobody: the first owner's
  // frame is pushed out by the ninth.
  TerminalEventPublisher publisher(link_);
  ::testing::internal::CaptureStderr();
  for (int owner = 0; owner < 9; ++owner) {
    terminals::TerminalRecord record;
    record.id = "t-" + std::to_string(owner);
    record.workspace_id = "jam";
    record.scope_id = "owner-" + std::to_string(owner);
    publisher.publish_captain_message(record, "m-" + std::to_string(owner), "hello");
  }
  // Publishing must have finished before the captured text is read. This capture must also end
  // before replay() starts its own, since GoogleTest allows one stderr capture at a time.
  publisher.wait_idle_for_test();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[device link] dropped 1 unacked terminal event(s) for a principal that has not been signed in "
            "for 8 sign-ins\n");
  EXPECT_TRUE(link_->queued_events("owner-0").empty());

  bind("owner-8");
  const auto result = replay();
  // The lost frame was owner-0's, yet the replay for owner-8 reports it: the dropped count is not
  // kept per principal.
  EXPECT_EQ(result.log, kDroppedLine);
  ASSERT_EQ(result.offered.size(), 1u);
  EXPECT_EQ(link_->queued_events("owner-8").at(0).payload["messageId"], "m-8");
}

}  // namespace
}  // namespace zentravo::device_link::event_replay_test

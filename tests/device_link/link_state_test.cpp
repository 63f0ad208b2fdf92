// The link state as its users meet it: what a restart leaves behind for each combination of principal
// and remote control, which link task survives quick restarts, the outbound channel between senders and
// the session, and the generation wait that sessions race against everything else.
#include "device_link/link_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "device_link/link_fixture.hpp"

namespace zentravo::device_link::link_state_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using nlohmann::json;

using testing::eventually;

// Sessions of the test: each waits for its generation to end, and records that it ran and ended.
struct SessionLog {
  std::mutex lock;
  std::set<std::uint64_t> running;
  std::vector<std::uint64_t> started;
  std::set<std::uint64_t> running_now() {
    std::lock_guard guard(lock);
    return running;
  }
};

LinkPrincipal principal_of(std::string user) {
  return LinkPrincipal{.backend_url = "http://127.0.0.1:9/",
                       .origin = "http://127.0.0.1:9",
                       .access_token = "token-" + user,
                       .user_id = user,
                       .principal_key = R"(["http://127.0.0.1:9",")" + user + R"("])"};
}

class LinkStateTest : public ::testing::Test {
 protected:
  void build(bool remote_control) {
    DeviceLinkConfig config = runtime_.config();
    config.settings_path = "/nonexistent/device-link.json";
    config.settings.remote_control = remote_control;
    config.session = [log = log_](std::shared_ptr<DeviceLinkShared> link,
                                  std::uint64_t generation) -> awaitable<void> {
      {
        std::lock_guard guard(log->lock);
        log->running.insert(generation);
        log->started.push_back(generation);
      }
      co_await link->generation_counter().wait_change(generation);
      std::lock_guard guard(log->lock);
      log->running.erase(generation);
    };
    link_ = runtime_.make(std::move(config));
  }

  template <class T>
  T run(awaitable<T> task) {
    return runtime_.run(std::move(task), 5s);
  }

  testing::LinkRuntime runtime_;
  boost::asio::io_context& io_ = runtime_.io;
  std::shared_ptr<testing::StatusEvents> events_ = runtime_.events;
  std::shared_ptr<SessionLog> log_ = std::make_shared<SessionLog>();
  std::shared_ptr<DeviceLinkShared> link_;
};

TEST_F(LinkStateTest, RestartLeavesTheStatusEachCombinationCallsFor) {
  struct Case {
    const char* name;
    bool remote_control;
    bool with_principal;
    bool task_started;
    std::optional<DeviceLinkState> state;  // none: the restart leaves the status alone
    bool keeps_link_identity;              // deviceId, apiBaseUrl, userId still shown
  };
  const Case cases[] = {
      {"bind with remote control on", true, true, true, std::nullopt, true},
      {"clear with remote control on", true, false, false, DeviceLinkState::signed_out, false},
      {"bind with remote control off", false, true, false, DeviceLinkState::disabled, true},
      {"clear with remote control off", false, false, false, DeviceLinkState::disabled, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<SessionLog>();
    build(c.remote_control);
    link_->status_board().update([](DeviceLinkStatus& s) {
      s.state = DeviceLinkState::online;
      s.device_id = "device-1";
      s.api_base_url = "http://127.0.0.1:9";
      s.user_id = "user-0";
      s.last_error = "earlier failure";
      s.connected_at = 100;
      s.last_heartbeat_at = 200;
      s.next_attempt_at = 300;
      s.attempt = 4;
    });
    const DeviceLinkStatus before = link_->status_board().status();
    (void)events_->take();
    const std::uint64_t n = link_->generation_counter().current();

    restart_device_link(*link_, c.with_principal ? std::optional(principal_of("user-1")) : std::nullopt);

    EXPECT_EQ(link_->generation_counter().current(), n + 1);
    EXPECT_EQ(link_->principal_slot().principal().has_value(), c.with_principal);
    EXPECT_EQ(link_->principal_slot().key(),
              c.with_principal ? std::optional(principal_of("user-1").principal_key) : std::nullopt);
    if (c.task_started) {
      EXPECT_TRUE(eventually([&] { return log_->running_now() == std::set<std::uint64_t>{n + 1}; }));
    }
    const DeviceLinkStatus after = link_->status_board().status();
    auto events = events_->take();
    if (!c.state) {
      EXPECT_EQ(after.state, before.state);
      EXPECT_EQ(after.connected_at, before.connected_at);
      EXPECT_TRUE(events.empty());
      continue;
    }
    EXPECT_EQ(after.state, *c.state);
    EXPECT_EQ(after.connected_at, std::nullopt);
    EXPECT_EQ(after.next_attempt_at, std::nullopt);
    EXPECT_EQ(after.attempt, 0u);
    EXPECT_EQ(after.last_error, before.last_error);
    EXPECT_EQ(after.last_heartbeat_at, before.last_heartbeat_at);
    EXPECT_EQ(after.device_id.has_value(), c.keeps_link_identity);
    EXPECT_EQ(after.api_base_url.has_value(), c.keeps_link_identity);
    EXPECT_EQ(after.user_id.has_value(), c.keeps_link_identity);
    EXPECT_TRUE(log_->started.empty());

    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "device-link://status");
    const json& payload = events[0].second;
    EXPECT_EQ(payload.size(), 16u);  // nulls are written, never left out
    EXPECT_EQ(payload["state"], device_link_state_text(*c.state));
    EXPECT_TRUE(payload["connectedAt"].is_null());
    EXPECT_EQ(payload["lastError"], "earlier failure");
  }
}

TEST_F(LinkStateTest, OnlyTheLastOfQuickRestartsKeepsATask) {
  build(true);
  restart_device_link(*link_, principal_of("user-1"));
  restart_device_link(*link_, principal_of("user-2"));
  restart_device_link(*link_, principal_of("user-3"));
  EXPECT_TRUE(eventually([&] { return log_->running_now() == std::set<std::uint64_t>{3}; }));
  EXPECT_EQ(link_->principal_slot().principal()->user_id, "user-3");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log_->running_now(), std::set<std::uint64_t>{3});
}

TEST_F(LinkStateTest, OutboundFramesReachOnlyTheCurrentGenerationsSession) {
  build(true);
  EXPECT_FALSE(link_->outbound().send(outbound::Heartbeat{1}));  // nobody attached yet

  restart_device_link(*link_, principal_of("user-1"));
  const std::uint64_t current = link_->generation_counter().current();
  OutboundReceiver stale = link_->open_outbound(current - 1);
  EXPECT_FALSE(stale.sender_alive());
  EXPECT_FALSE(link_->outbound().send(outbound::Heartbeat{2}));

  OutboundReceiver receiver = link_->open_outbound(current);
  EXPECT_TRUE(link_->outbound().send(outbound::Heartbeat{3}));
  EXPECT_TRUE(link_->outbound().send(outbound::Heartbeat{4}));

  restart_device_link(*link_, principal_of("user-1"));
  // Right after a restart nothing takes frames until the new session attaches its channel.
  EXPECT_FALSE(link_->outbound().send(outbound::Heartbeat{5}));
  // The superseded session still drains what it was given, then sees its channel closed.
  EXPECT_EQ(std::get<outbound::Heartbeat>(*run(receiver.receive())).at, 3u);
  EXPECT_EQ(std::get<outbound::Heartbeat>(*run(receiver.receive())).at, 4u);
  EXPECT_EQ(run(receiver.receive()), std::nullopt);

  // A session that lets go of its channel detaches it, but never a newer session's.
  OutboundReceiver newer = link_->open_outbound(link_->generation_counter().current());
  link_->outbound().release(link_->generation_counter().current() - 1);
  EXPECT_TRUE(link_->outbound().send(outbound::Heartbeat{6}));
  link_->outbound().release(link_->generation_counter().current());
  EXPECT_FALSE(link_->outbound().send(outbound::Heartbeat{7}));
}

TEST_F(LinkStateTest, AFrameQueuedForOnePrincipalNeverReachesTheNextPrincipalsSession) {
  build(true);
  restart_device_link(*link_, principal_of("user-1"));
  const auto first = link_->principal_slot().bound_key();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->generation, link_->generation_counter().current());
  OutboundReceiver receiver = link_->open_outbound(first->generation);
  EXPECT_TRUE(link_->outbound().send(outbound::Heartbeat{1}, first->generation));

  restart_device_link(*link_, principal_of("user-2"));
  OutboundReceiver next = link_->open_outbound(link_->generation_counter().current());
  EXPECT_FALSE(link_->outbound().send(outbound::Heartbeat{2}, first->generation));
  EXPECT_FALSE(link_->outbound().send(outbound::Heartbeat{3}, first->generation));
  EXPECT_TRUE(
      link_->outbound().send(outbound::Heartbeat{4}, link_->principal_slot().bound_key()->generation));
  EXPECT_EQ(std::get<outbound::Heartbeat>(*run(next.receive())).at, 4u);

  restart_device_link(*link_, std::nullopt);
  EXPECT_EQ(link_->principal_slot().bound_key(), std::nullopt);
}

TEST(OutboundChannel, KeepsOrderWakesTheReceiverAndReportsEitherSideGone) {
  boost::asio::io_context io;
  auto channel = make_outbound_channel();
  OutboundSender& sender = channel.first;
  OutboundReceiver& receiver = channel.second;
  EXPECT_EQ(receiver.try_receive(), std::nullopt);

  std::vector<std::uint64_t> got;
  bool closed = false;
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        while (auto frame = co_await receiver.receive())
          got.push_back(std::get<outbound::Heartbeat>(*frame).at);
        closed = true;
      },
      boost::asio::detached);
  io.run_for(20ms);  // the receiver now waits on an empty channel
  std::thread other([&sender] {
    for (std::uint64_t i = 1; i <= 100; ++i) EXPECT_TRUE(sender.send(outbound::Heartbeat{i}));
  });
  other.join();
  { OutboundSender gone = std::move(sender); }
  io.restart();
  io.run_for(1s);
  ASSERT_EQ(got.size(), 100u);
  for (std::uint64_t i = 0; i < 100; ++i) EXPECT_EQ(got[i], i + 1);
  EXPECT_TRUE(closed);

  auto second = make_outbound_channel();
  OutboundSender& sender2 = second.first;
  OutboundReceiver& receiver2 = second.second;
  EXPECT_TRUE(sender2.send(outbound::Heartbeat{1}));
  EXPECT_TRUE(sender2.send(outbound::Heartbeat{2}));
  EXPECT_EQ(std::get<outbound::Heartbeat>(*receiver2.try_receive()).at, 1u);
  { OutboundReceiver gone = std::move(receiver2); }
  EXPECT_FALSE(sender2.send(outbound::Heartbeat{3}));
}

TEST(OutboundChannel, ACancelledReceiveTakesNoFrame) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context io;
  auto channel = make_outbound_channel();
  OutboundSender& sender = channel.first;
  OutboundReceiver& receiver = channel.second;
  std::optional<std::size_t> winner;
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        boost::asio::steady_timer timer(io, 20ms);
        auto result = co_await (receiver.receive() || timer.async_wait(use_awaitable));
        winner = result.index();
      },
      boost::asio::detached);
  io.run_for(200ms);
  ASSERT_EQ(winner, 1u);  // the timer
  EXPECT_TRUE(sender.send(outbound::Heartbeat{9}));
  EXPECT_EQ(std::get<outbound::Heartbeat>(*receiver.try_receive()).at, 9u);
}

TEST_F(LinkStateTest, GenerationWaitEndsAtOnceOnARestartAndCanBeCancelled) {
  using namespace boost::asio::experimental::awaitable_operators;
  build(false);
  const std::uint64_t own = link_->generation_counter().current();

  restart_device_link(*link_, std::nullopt);
  run(link_->generation_counter().wait_change(own));  // already changed: completes at once

  const std::uint64_t now = link_->generation_counter().current();
  auto woken =
      boost::asio::co_spawn(io_, link_->generation_counter().wait_change(now), boost::asio::use_future);
  EXPECT_EQ(woken.wait_for(50ms), std::future_status::timeout);
  restart_device_link(*link_, std::nullopt);
  EXPECT_EQ(woken.wait_for(2s), std::future_status::ready);

  auto strand = boost::asio::make_strand(io_);
  const std::uint64_t latest = link_->generation_counter().current();
  auto raced = boost::asio::co_spawn(
      strand,
      [&]() -> awaitable<std::size_t> {
        boost::asio::steady_timer timer(strand, 20ms);
        co_return (
            co_await (link_->generation_counter().wait_change(latest) || timer.async_wait(use_awaitable)))
            .index();
      },
      boost::asio::use_future);
  ASSERT_EQ(raced.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(raced.get(), 1u);
  restart_device_link(*link_, std::nullopt);  // the cancelled wait is not woken a second time
}

TEST_F(LinkStateTest, CachedRegistrationBelongsToItsGenerationAndARestartForgetsIt) {
  build(false);
  link_->registration().store(0, "device-1");
  EXPECT_EQ(link_->registration().device_id(0), "device-1");
  EXPECT_EQ(link_->registration().device_id(1), std::nullopt);
  restart_device_link(*link_, std::nullopt);
  EXPECT_EQ(link_->registration().device_id(0), std::nullopt);
}

TEST_F(LinkStateTest, CapabilitiesReportTheSettingAndTheStoredProviders) {
  build(true);
  const std::vector<ProviderCapability> first = {{"claude-code", true, true, false},
                                                 {"codex", false, false, false}};
  EXPECT_TRUE(link_->replace_providers(first));
  EXPECT_FALSE(link_->replace_providers(first));
  auto flipped = first;
  flipped[1].installed = true;
  EXPECT_TRUE(link_->replace_providers(flipped));
  EXPECT_TRUE(link_->replace_providers({flipped[1], flipped[0]}));  // order counts

  const DeviceCapabilities capabilities = build_capabilities(*link_);
  EXPECT_FALSE(capabilities.terminals);  // no terminal runtime
  EXPECT_TRUE(capabilities.remote_control);
  EXPECT_EQ(capabilities.providers, (std::vector<ProviderCapability>{flipped[1], flipped[0]}));
  EXPECT_EQ(capabilities.grants, std::nullopt);
}

TEST_F(LinkStateTest, SessionSettersClearTheConnectionTime) {
  build(true);
  struct Case {
    const char* name;
    std::function<void(DeviceLinkShared&)> set;
    DeviceLinkState state;
    std::string last_error;
    std::optional<std::uint64_t> next_attempt_at;
    std::uint32_t attempt;
  };
  const Case cases[] = {
      {"offline", [](DeviceLinkShared& l) { l.status_board().set_offline("down", 3, 5000); },
       DeviceLinkState::offline, "down", 5000, 3},
      {"superseded", [](DeviceLinkShared& l) { l.status_board().set_superseded(); },
       DeviceLinkState::superseded, "another Zentravo window took this device's link", std::nullopt, 7},
      {"revoked", [](DeviceLinkShared& l) { l.status_board().set_revoked(); }, DeviceLinkState::revoked,
       "this device was signed out of remote control from the web", std::nullopt, 7},
      {"unauthorized", [](DeviceLinkShared& l) { l.status_board().set_unauthorized("no"); },
       DeviceLinkState::unauthorized, "no", std::nullopt, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link_->status_board().update([](DeviceLinkStatus& s) {
      s.connected_at = 1;
      s.next_attempt_at = 2;
      s.last_heartbeat_at = 3;
      s.attempt = 7;
    });
    (void)events_->take();
    c.set(*link_);
    const DeviceLinkStatus s = link_->status_board().status();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.last_error, c.last_error);
    EXPECT_EQ(s.connected_at, std::nullopt);
    EXPECT_EQ(s.next_attempt_at, c.next_attempt_at);
    EXPECT_EQ(s.last_heartbeat_at, 3u);
    EXPECT_EQ(s.attempt, c.attempt);
    EXPECT_EQ(events_->take().size(), 1u);
  }
}

TEST_F(LinkStateTest, AStatusChangeOfASupersededGenerationIsDropped) {
  build(true);
  const std::uint64_t old = link_->generation_counter().current();
  restart_device_link(*link_, std::nullopt);
  (void)events_->take();
  EXPECT_EQ(link_->status_board().update_for(
                old, [](DeviceLinkStatus& s) { s.state = DeviceLinkState::connecting; }),
            std::nullopt);
  EXPECT_EQ(link_->status_board().status().state, DeviceLinkState::signed_out);
  EXPECT_TRUE(events_->take().empty());
  EXPECT_TRUE(
      link_->status_board().update_for(link_->generation_counter().current(),
                                       [](DeviceLinkStatus& s) { s.state = DeviceLinkState::connecting; }));
  EXPECT_EQ(link_->status_board().status().state, DeviceLinkState::connecting);
}

}  // namespace
}  // namespace zentravo::device_link::link_state_test

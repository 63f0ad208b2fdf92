#include "device_link/link_connection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <iterator>
#include <utility>

#include "common/exception_text.hpp"
#include "common/log.hpp"
#include "device_link/backoff.hpp"
#include "device_link/event_replay.hpp"
#include "device_link/invocation_work.hpp"
#include "device_link/link_session.hpp"
#include "device_link/link_state.hpp"
#include "device_link/wire_constants.hpp"

namespace zentravo::device_link {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using platform::WebSocketConnection;
using platform::WebSocketMessage;
using Clock = std::chrono::steady_clock;

// What the status says when a connection fails other than by a close from the backend.
constexpr std::string_view kNoWelcomeText = "the backend accepted the link but never sent `welcome`";
constexpr std::string_view kSecondWelcomeText = "the backend sent a second `welcome` on one link";
constexpr std::string_view kOtherAccountWelcomeText = "the backend linked this device to a different account";
constexpr std::string_view kInvokeBeforeWelcomeText = "the backend sent `invoke` before `welcome`";
constexpr std::string_view kChannelClosedText =
    "the link's outbound channel was closed from outside the session";

// The acknowledged event leaves the bound principal's replay queue; an unknown id is no error.
void acknowledge(DeviceLinkShared& link, const inbound::EventAck& ack) {
  if (const auto key = link.principal_slot().key()) link.acknowledge_event(*key, ack.id);
}

// How long a failed write waits for the close that may have caused it before it counts as a failure of
// its own. The reader has the close by the time the write fails; this only covers the hand-over.
constexpr std::chrono::milliseconds kCloseBehindWriteLimit{1000};

// Every wait of a branch loses its race by being cancelled; that is the only exception a branch expects.
bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

}  // namespace

LinkConnection::LinkConnection(LinkSession& session, std::shared_ptr<WebSocketConnection> socket,
                               asio::any_io_executor ex)
    : session_(session),
      link_(session.link()),
      socket_(std::move(socket)),
      ex_(ex),
      heartbeat_(ex),
      welcome_deadline_(ex),
      rotation_(static_cast<std::uint32_t>(Clock::now().time_since_epoch().count())) {}

void LinkConnection::restart_heartbeats(std::chrono::milliseconds period) {
  // A periodic tick whose first one is due at once and taken at once: the next is one period away.
  heartbeat_period_ = period;
  next_heartbeat_ = Clock::now() + period;
  heartbeat_.expires_at(next_heartbeat_);
}

awaitable<LinkOutcome> LinkConnection::run() {
  std::optional<LinkOutcome> outcome;
  std::exception_ptr failure;
  try {
    outcome = co_await run_open();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await stop_invocations();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*outcome);
}

awaitable<void> LinkConnection::stop_invocations() {
  auto work = std::exchange(invocations_, nullptr);
  if (!work) co_return;
  work->stop();
  // A cancellation that ended the connection must not cut this wait short: the task may still be
  // saving, and the session waits for it before it links again or ends.
  co_await asio::this_coro::reset_cancellation_state();
  auto [ec] = co_await work->async_wait_finished(asio::as_tuple(asio::use_awaitable));
  if (ec) log_problem("device link", "stopped waiting for an invocation being answered: " + ec.message());
}

awaitable<LinkOutcome> LinkConnection::run_open() {
  outbound::Hello hello;
  hello.protocol = 1;
  hello.installation_id = link_.installation_id();
  hello.device = link_.descriptor();
  hello.capabilities = build_capabilities(link_);
  auto text = encode_device_frame(hello);
  if (!text) co_return LinkOutcome::failed(text.error().text);
  auto sent = co_await socket_->send_text(std::move(*text));
  if (!sent) {
    std::vector<turn::Event> none;
    auto outcome =
        co_await close_behind(LinkOutcome::write_failure("could not send hello: " + sent.error().text), none);
    co_return outcome;
  }

  outbound_ = link_.open_outbound(session_.generation());
  restart_heartbeats(link_.timings().heartbeat_period);
  welcome_deadline_.expires_after(link_.timings().welcome_deadline);

  while (true) {
    auto events = co_await next_turn();
    if (events.empty()) {
      // Every wait was cancelled from outside: the session itself is being torn down.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return LinkOutcome::stopped();
    }
    std::optional<DeviceFrame> popped;
    for (auto& event : events) {
      if (auto* outbound = std::get_if<turn::Outbound>(&event); outbound && outbound->frame) {
        popped = outbound->frame;
      }
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
      auto outcome = co_await handle(events[i], popped);
      if (!outcome) continue;
      if (outcome->write_failed) {
        std::vector<turn::Event> rest(
            std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(i) + 1),
            std::make_move_iterator(events.end()));
        auto settled = co_await close_behind(std::move(*outcome), rest);
        co_return settled;
      }
      co_return std::move(*outcome);
    }
  }
}

awaitable<turn::Event> LinkConnection::watch_generation() {
  try {
    co_await link_.generation_counter().wait_change(session_.generation());
    co_return turn::GenerationChanged{};
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) co_return turn::Cancelled{};
    co_return turn::BranchFailed{e.what()};
  }
}

awaitable<turn::Event> LinkConnection::watch_timer(asio::steady_timer& timer, turn::Event when_due) {
  try {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return turn::Cancelled{};
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) co_return turn::Cancelled{};
    co_return turn::BranchFailed{e.what()};
  }
  co_return when_due;
}

awaitable<turn::Event> LinkConnection::watch_outbound() {
  try {
    auto frame = co_await outbound_.receive();
    turn::Outbound received;
    received.frame = std::move(frame);
    co_return received;
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) co_return turn::Cancelled{};
    co_return turn::BranchFailed{e.what()};
  }
}

awaitable<turn::Event> LinkConnection::watch_socket() {
  try {
    WebSocketMessage message = co_await socket_->next_message();
    co_return message;
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) co_return turn::Cancelled{};
    co_return turn::BranchFailed{e.what()};
  }
}

awaitable<turn::Event> LinkConnection::watch_replies() {
  try {
    auto work = invocations_;
    co_await work->async_wait_answer(asio::use_awaitable);
    co_return turn::RepliesReady{};
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) co_return turn::Cancelled{};
    co_return turn::BranchFailed{e.what()};
  }
}

// Waits for the first of the connection's waits and returns what completed, in completion order: a wait
// that finished while the others were being cancelled still delivers its message or frame, so nothing
// taken from the socket or the outbound channel is lost. The order in which the waits start rotates at
// random, so that no source of work can starve the others when several are ready at once.
awaitable<std::vector<turn::Event>> LinkConnection::next_turn() {
  using Op = decltype(asio::co_spawn(ex_, std::declval<awaitable<turn::Event>>(), asio::deferred));
  std::vector<Op> ops;
  ops.push_back(asio::co_spawn(ex_, watch_generation(), asio::deferred));
  if (!welcomed_) {
    ops.push_back(
        asio::co_spawn(ex_, watch_timer(welcome_deadline_, turn::WelcomeExpired{}), asio::deferred));
  } else {
    ops.push_back(asio::co_spawn(ex_, watch_outbound(), asio::deferred));
    ops.push_back(asio::co_spawn(ex_, watch_timer(heartbeat_, turn::HeartbeatDue{}), asio::deferred));
  }
  ops.push_back(asio::co_spawn(ex_, watch_socket(), asio::deferred));
  if (invocations_) ops.push_back(asio::co_spawn(ex_, watch_replies(), asio::deferred));
  std::rotate(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(rotation_() % ops.size()), ops.end());

  auto [order, exceptions, results] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  std::vector<turn::Event> events;
  for (std::size_t index : order) {
    if (exceptions[index]) {
      // A wait cancelled before it began ends with the cancellation instead of its own result.
      try {
        std::rethrow_exception(exceptions[index]);
      } catch (const boost::system::system_error& e) {
        if (!is_cancellation(e)) events.push_back(turn::BranchFailed{e.what()});
      } catch (...) {
        events.push_back(turn::BranchFailed{describe_current_exception()});
      }
      continue;
    }
    if (!std::holds_alternative<turn::Cancelled>(results[index])) events.push_back(std::move(results[index]));
  }
  co_return events;
}

awaitable<std::optional<LinkOutcome>> LinkConnection::handle(turn::Event& event,
                                                             std::optional<DeviceFrame>& popped) {
  if (std::holds_alternative<turn::GenerationChanged>(event)) {
    auto awaited = co_await flush_and_close(popped);
    co_return awaited;
  }
  if (std::holds_alternative<turn::WelcomeExpired>(event)) {
    ignore_result(co_await socket_->close(std::nullopt, ""),
                  "the link fails for want of a welcome either way");
    co_return LinkOutcome::failed(std::string(kNoWelcomeText));
  }
  if (std::holds_alternative<turn::HeartbeatDue>(event)) {
    // Missed ticks follow one another, each a period after the one before.
    next_heartbeat_ += heartbeat_period_;
    heartbeat_.expires_at(next_heartbeat_);
    auto awaited = co_await send_heartbeat();
    co_return awaited;
  }
  if (std::holds_alternative<turn::RepliesReady>(event)) {
    auto awaited = co_await send_replies();
    co_return awaited;
  }
  if (auto* outbound = std::get_if<turn::Outbound>(&event)) {
    popped.reset();
    if (!outbound->frame) {
      // The restart that superseded this session drops the sender first: that ends the session the
      // same way as the generation change it announces next.
      if (!session_.current()) {
        auto awaited = co_await flush_and_close(popped);
        co_return awaited;
      }
      co_return LinkOutcome::failed(std::string(kChannelClosedText));
    }
    auto awaited = co_await push_frame(*outbound->frame);
    co_return awaited;
  }
  if (auto* message = std::get_if<WebSocketMessage>(&event)) {
    auto awaited = co_await handle_message(*message);
    co_return awaited;
  }
  if (auto* failed = std::get_if<turn::BranchFailed>(&event)) co_return LinkOutcome::failed(failed->text);
  co_return std::nullopt;
}

awaitable<std::optional<LinkOutcome>> LinkConnection::handle_message(const WebSocketMessage& message) {
  switch (message.kind) {
    case WebSocketMessage::Kind::ended:
      co_return LinkOutcome::closed(std::nullopt);
    case WebSocketMessage::Kind::error:
      co_return LinkOutcome::failed("link read failed: " + message.data);
    case WebSocketMessage::Kind::close:
      co_return LinkOutcome::closed(message.close_code);
    case WebSocketMessage::Kind::binary: {
      auto awaited = co_await close_for_protocol_error();
      co_return awaited;
    }
    case WebSocketMessage::Kind::text:
      break;
  }
  auto frame = decode_cloud_frame(message.data);
  if (!frame) {
    log_problem("device link", frame.error().text);
    auto awaited = co_await close_for_protocol_error();
    co_return awaited;
  }
  auto outcome = co_await handle_frame(*frame);
  if (outcome) co_return outcome;
  if (pending_period_seconds_) {
    restart_heartbeats(session_.link_seconds(*pending_period_seconds_));
    pending_period_seconds_.reset();
  }
  co_return std::nullopt;
}

awaitable<LinkOutcome> LinkConnection::close_for_protocol_error() {
  ignore_result(co_await socket_->close(kCloseProtocolError, std::string(kReasonProtocolError)),
                "the link ends here whether or not the backend takes the close");
  co_return LinkOutcome::closed(kCloseProtocolError);
}

// A write failed: the outcome is the backend's close when the reader holds one (in this turn's events,
// or arriving within a moment), and the write's own failure otherwise. Messages read on the way are
// dropped, except acknowledgements, which still take their events out of the replay queue.
awaitable<LinkOutcome> LinkConnection::close_behind(LinkOutcome failure, std::vector<turn::Event>& rest) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<WebSocketMessage> message;
  for (auto& event : rest) {
    if (auto* taken = std::get_if<WebSocketMessage>(&event)) message = std::move(*taken);
  }
  asio::steady_timer limit(ex_, kCloseBehindWriteLimit);
  while (true) {
    if (!message) {
      auto next = co_await (socket_->next_message() || limit.async_wait(asio::use_awaitable));
      if (next.index() == 1) co_return failure;
      message = std::move(std::get<0>(next));
    }
    switch (message->kind) {
      case WebSocketMessage::Kind::close:
        co_return LinkOutcome::closed(message->close_code);
      case WebSocketMessage::Kind::ended:
        co_return LinkOutcome::closed(std::nullopt);
      case WebSocketMessage::Kind::error:
        co_return failure;
      case WebSocketMessage::Kind::text:
        if (auto frame = decode_cloud_frame(message->data)) {
          if (auto* ack = std::get_if<inbound::EventAck>(&*frame)) acknowledge(link_, *ack);
        }
        break;
      case WebSocketMessage::Kind::binary:
        break;
    }
    message.reset();
  }
}

awaitable<std::optional<LinkOutcome>> LinkConnection::handle_frame(const CloudFrame& frame) {
  if (auto* welcome = std::get_if<inbound::Welcome>(&frame)) {
    auto awaited = co_await handle_welcome(*welcome);
    co_return awaited;
  }
  if (auto* invoke = std::get_if<inbound::Invoke>(&frame)) {
    if (!welcomed_) co_return LinkOutcome::failed(std::string(kInvokeBeforeWelcomeText));
    if (!session_.current()) co_return LinkOutcome::stopped();
    if (!invocations_) {
      invocations_ = std::make_shared<InvocationWork>();
      asio::co_spawn(ex_, run_invocation_task(session_.shared(), invocations_), asio::detached);
    }
    const std::uint64_t arrived_at = session_.now_unix_millis();
    invocations_->add(InvocationWork::Waiting{*invoke, arrived_at});
    co_return std::nullopt;
  }
  if (auto* revoked = std::get_if<inbound::Revoked>(&frame)) {
    // A revocation takes effect through its close code or a refused upgrade; this frame only tells why.
    log_problem("device link", "this device was revoked: " + revoked->reason);
    co_return std::nullopt;
  }
  if (auto* ack = std::get_if<inbound::EventAck>(&frame)) acknowledge(link_, *ack);
  co_return std::nullopt;
}

awaitable<std::optional<LinkOutcome>> LinkConnection::handle_welcome(const inbound::Welcome& welcome) {
  if (welcomed_) co_return LinkOutcome::failed(std::string(kSecondWelcomeText));
  co_await link_.principal_slot().change_lock().async_lock(asio::use_awaitable);
  bool same_account = false;
  {
    const auto principal = link_.principal_slot().principal();
    same_account = principal && principal->user_id == welcome.user_id;
  }
  link_.principal_slot().change_lock().unlock();
  if (!same_account) {
    ignore_result(co_await socket_->close(std::nullopt, ""),
                  "the link fails for the other account either way");
    co_return LinkOutcome::failed(std::string(kOtherAccountWelcomeText));
  }

  welcomed_ = true;
  pending_period_seconds_ = heartbeat_period_seconds(welcome.heartbeat_seconds, welcome.stale_after_seconds);
  const std::uint64_t now = session_.now_unix_millis();
  const bool terminals = link_.terminals_enabled();
  session_.update_status([&](DeviceLinkStatus& s) {
    s.state = DeviceLinkState::online;
    s.device_id = welcome.device_id;
    s.user_id = welcome.user_id;
    s.connected_at = now;
    s.last_heartbeat_at = now;
    s.next_attempt_at.reset();
    s.attempt = 0;
    s.last_error.reset();
    s.terminals = terminals;
  });
  // The frames go through this session's own outbound channel, so a frame queued for a binding that
  // has since been replaced never reaches this link.
  replay_queued_events(link_, [this](DeviceFrame frame) {
    return link_.outbound().send(std::move(frame), session_.generation());
  });
  co_return std::nullopt;
}

awaitable<std::optional<LinkOutcome>> LinkConnection::send_heartbeat() {
  auto text = encode_device_frame(outbound::Heartbeat{session_.now_unix_millis()});
  if (!text) co_return LinkOutcome::failed(text.error().text);
  auto sent = co_await socket_->send_text(std::move(*text));
  if (!sent) co_return LinkOutcome::write_failure("heartbeat failed: " + sent.error().text);
  const std::uint64_t at = session_.now_unix_millis();
  session_.update_status([at](DeviceLinkStatus& s) { s.last_heartbeat_at = at; });
  co_return std::nullopt;
}

awaitable<std::optional<LinkOutcome>> LinkConnection::push_frame(const DeviceFrame& frame) {
  auto text = encode_device_frame(frame);
  if (!text) co_return LinkOutcome::failed(text.error().text);
  auto sent = co_await socket_->send_text(std::move(*text));
  if (!sent) co_return LinkOutcome::write_failure("could not push a frame: " + sent.error().text);
  co_return std::nullopt;
}

awaitable<std::optional<LinkOutcome>> LinkConnection::send_replies() {
  auto work = invocations_;
  for (;;) {
    auto reply = work->take_answer();
    if (!reply) co_return std::nullopt;
    if (!*reply) co_return LinkOutcome::failed(reply->error().text);
    auto sent = co_await socket_->send_text(std::move(**reply));
    if (!sent) co_return LinkOutcome::write_failure("could not reply: " + sent.error().text);
  }
}

// A frame that cannot be encoded or sent is skipped: the link is closing, and the rest still matter.
awaitable<void> LinkConnection::flush_one(const DeviceFrame& frame) {
  auto text = encode_device_frame(frame);
  if (text)
    ignore_result(co_await socket_->send_text(std::move(*text)),
                  "the link is closing; the rest still matter");
}

awaitable<LinkOutcome> LinkConnection::flush_and_close(std::optional<DeviceFrame>& popped) {
  // The restart already detached this channel, so no frame can enter it any more: what is queued is
  // all there is, and the backend gets it before it learns that this device moves on.
  if (popped) co_await flush_one(*popped);
  popped.reset();
  while (auto frame = outbound_.try_receive()) co_await flush_one(*frame);
  outbound_ = OutboundReceiver();
  ignore_result(co_await socket_->close(kCloseNormal, std::string(kReasonTransition)),
                "the session is over whether or not the backend takes the close");
  co_return LinkOutcome::stopped();
}

}  // namespace zentravo::device_link

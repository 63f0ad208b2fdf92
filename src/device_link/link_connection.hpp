#pragma once
// One open WebSocket of a link session, from `hello` to its outcome: the select loop over the
// generation, the welcome deadline, heartbeats, outbound frames, the socket and the invocations' answers.
//
// Thread affinity: the session's strand.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "device_link/frames.hpp"
#include "device_link/outbound_channel.hpp"
#include "platform/desktop/websocket_client.hpp"

namespace zentravo::device_link {

class DeviceLinkShared;
class InvocationWork;
class LinkSession;

// How one connection, or one round that never got a connection, ended.
struct LinkOutcome {
  enum class Kind { closed, stopped, rejected, failed } kind = Kind::stopped;
  std::optional<std::uint16_t> close_code;  // Closed
  unsigned http_status = 0;                 // Rejected: 401 or 403
  std::string text;                         // Failed: the status's last error
  // Failed because a write to the socket did not go through. The WebSocket layer answers a backend's
  // close as soon as it reads it and aborts the writes under way, so such a failure may only be the
  // echo of a close that the reader holds: the close, when there is one, is the outcome.
  bool write_failed = false;

  static LinkOutcome closed(std::optional<std::uint16_t> code) { return {Kind::closed, code, 0, {}}; }
  static LinkOutcome stopped() { return {Kind::stopped, std::nullopt, 0, {}}; }
  static LinkOutcome rejected(unsigned status) { return {Kind::rejected, std::nullopt, status, {}}; }
  static LinkOutcome failed(std::string text) { return {Kind::failed, std::nullopt, 0, std::move(text)}; }
  static LinkOutcome write_failure(std::string text) {
    return {Kind::failed, std::nullopt, 0, std::move(text), true};
  }
};

// What one wait of the connection's select loop produced.
namespace turn {
struct Cancelled {};
struct GenerationChanged {};
struct WelcomeExpired {};
struct HeartbeatDue {};
struct RepliesReady {};
struct Outbound {
  std::optional<DeviceFrame> frame;  // none: the channel's sending side is gone
};
struct BranchFailed {
  std::string text;
};
using Event = std::variant<Cancelled, GenerationChanged, WelcomeExpired, HeartbeatDue, RepliesReady, Outbound,
                           platform::WebSocketMessage, BranchFailed>;
}  // namespace turn

// One open WebSocket, from `hello` to its outcome.
class LinkConnection {
 public:
  LinkConnection(LinkSession& session, std::shared_ptr<platform::WebSocketConnection> socket,
                 boost::asio::any_io_executor ex);
  boost::asio::awaitable<LinkOutcome> run();

 private:
  boost::asio::awaitable<LinkOutcome> run_open();
  boost::asio::awaitable<void> stop_invocations();
  boost::asio::awaitable<turn::Event> watch_generation();
  // `when_due` once `timer` expires.
  boost::asio::awaitable<turn::Event> watch_timer(boost::asio::steady_timer& timer, turn::Event when_due);
  boost::asio::awaitable<turn::Event> watch_outbound();
  boost::asio::awaitable<turn::Event> watch_socket();
  boost::asio::awaitable<turn::Event> watch_replies();
  boost::asio::awaitable<std::vector<turn::Event>> next_turn();

  // Each returns the outcome when the connection ends, none when it goes on.
  boost::asio::awaitable<std::optional<LinkOutcome>> handle(turn::Event& event,
                                                            std::optional<DeviceFrame>& popped);
  boost::asio::awaitable<std::optional<LinkOutcome>> handle_message(
      const platform::WebSocketMessage& message);
  boost::asio::awaitable<std::optional<LinkOutcome>> handle_frame(const CloudFrame& frame);
  boost::asio::awaitable<std::optional<LinkOutcome>> handle_welcome(const inbound::Welcome& welcome);
  boost::asio::awaitable<std::optional<LinkOutcome>> send_heartbeat();
  boost::asio::awaitable<std::optional<LinkOutcome>> push_frame(const DeviceFrame& frame);
  boost::asio::awaitable<std::optional<LinkOutcome>> send_replies();
  boost::asio::awaitable<LinkOutcome> flush_and_close(std::optional<DeviceFrame>& popped);
  boost::asio::awaitable<void> flush_one(const DeviceFrame& frame);
  boost::asio::awaitable<LinkOutcome> close_for_protocol_error();
  boost::asio::awaitable<LinkOutcome> close_behind(LinkOutcome failure, std::vector<turn::Event>& rest);

  void restart_heartbeats(std::chrono::milliseconds period);

  LinkSession& session_;
  DeviceLinkShared& link_;
  std::shared_ptr<platform::WebSocketConnection> socket_;
  boost::asio::any_io_executor ex_;
  OutboundReceiver outbound_;
  boost::asio::steady_timer heartbeat_;
  boost::asio::steady_timer welcome_deadline_;
  std::chrono::milliseconds heartbeat_period_{0};
  std::chrono::steady_clock::time_point next_heartbeat_;
  bool welcomed_ = false;
  std::optional<std::uint64_t> pending_period_seconds_;
  std::minstd_rand rotation_;
  // Started by the first invocation; stopped and awaited before the connection ends.
  std::shared_ptr<InvocationWork> invocations_;
};

}  // namespace zentravo::device_link

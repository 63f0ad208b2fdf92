#pragma once
// The one way other tasks reach the link's socket: an unbounded first-in first-out channel of frames from
// any number of senders (through the one `OutboundSender`) to the session's `OutboundReceiver`. It has
// no size limit, so a terminal or runtime thread that hands over a frame never waits.
//
// Either side can tell when the other is gone: a receiver whose sender was dropped gets none once the
// frames already queued are taken; a sender whose receiver was dropped refuses frames.
//
// Thread affinity: any thread; `receive` is awaited by one coroutine at a time.
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "device_link/frames.hpp"
#include "device_link/waiters.hpp"

namespace zentravo::device_link {

namespace detail {
struct OutboundQueue {
  std::deque<DeviceFrame> frames;  // guarded by the waiters' lock
  bool sender_alive = true;
  bool receiver_alive = true;
  WaiterList waiters;
};
}  // namespace detail

class OutboundSender {
 public:
  OutboundSender() = default;
  explicit OutboundSender(std::shared_ptr<detail::OutboundQueue> queue) : queue_(std::move(queue)) {}
  OutboundSender(OutboundSender&& other) noexcept = default;
  OutboundSender& operator=(OutboundSender&& other) noexcept;
  OutboundSender(const OutboundSender&) = delete;
  OutboundSender& operator=(const OutboundSender&) = delete;
  ~OutboundSender();

  // Appends the frame and wakes the receiver; false, with the frame dropped, when the receiver is gone
  // (or this sender is empty). Never waits.
  bool send(DeviceFrame frame);

 private:
  void close();
  std::shared_ptr<detail::OutboundQueue> queue_;
};

class OutboundReceiver {
 public:
  OutboundReceiver() = default;
  explicit OutboundReceiver(std::shared_ptr<detail::OutboundQueue> queue) : queue_(std::move(queue)) {}
  OutboundReceiver(OutboundReceiver&& other) noexcept = default;
  OutboundReceiver& operator=(OutboundReceiver&& other) noexcept;
  OutboundReceiver(const OutboundReceiver&) = delete;
  OutboundReceiver& operator=(const OutboundReceiver&) = delete;
  ~OutboundReceiver();

  // The oldest frame, waiting for one when none is queued; none once the sender is gone and nothing is
  // left. Cancellable: a cancelled wait takes no frame.
  boost::asio::awaitable<std::optional<DeviceFrame>> receive();
  // The oldest queued frame, or none without waiting.
  std::optional<DeviceFrame> try_receive();
  // Whether the sending side still exists (frames may be queued either way).
  bool sender_alive() const;

 private:
  void close();
  std::shared_ptr<detail::OutboundQueue> queue_;
};

std::pair<OutboundSender, OutboundReceiver> make_outbound_channel();

}  // namespace zentravo::device_link

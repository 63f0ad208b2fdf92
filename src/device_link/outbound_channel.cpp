/*
 * Joins two movable ends through one shared queue. The sender pushes under the waiters' lock and
 * wakes the receiver after releasing it; the receiver waits for a frame or a closed sender, then
 * pops under the same lock. Each end clears its own alive flag when it is destroyed or assigned
 * over, which tells the other end to stop.
 */
#include "device_link/outbound_channel.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace zentravo::device_link {

OutboundSender& OutboundSender::operator=(OutboundSender&& other) noexcept {
  if (this != &other) {
    // Without this, the old queue would keep `sender_alive` true and its receiver could wait
    // forever.
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

OutboundSender::~OutboundSender() {
  close();
}

void OutboundSender::close() {
  if (!queue_) return;
  // Emptying the member makes a second close a no-op, while the local keeps the queue alive
  // through the wake.
  auto queue = std::move(queue_);
  queue->waiters.locked([&] { queue->sender_alive = false; });
  queue->waiters.wake_all();
}

bool OutboundSender::send(DeviceFrame frame) {
  if (!queue_) return false;
  // Check and push share one locked section, so no frame can land after the receiver has cleared
  // the queue.
  const bool accepted = queue_->waiters.locked([&] {
    if (!queue_->receiver_alive) return false;
    queue_->frames.push_back(std::move(frame));
    return true;
  });
  if (accepted) queue_->waiters.wake_all();
  return accepted;
}

OutboundReceiver& OutboundReceiver::operator=(OutboundReceiver&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

OutboundReceiver::~OutboundReceiver() {
  close();
}

void OutboundReceiver::close() {
  if (!queue_) return;
  auto queue = std::move(queue_);
  // No wake is needed, since a sender never waits and sees the flag on its next send.
  queue->waiters.locked([&] {
    queue->receiver_alive = false;
    queue->frames.clear();
  });
}

std::optional<DeviceFrame> OutboundReceiver::try_receive() {
  if (!queue_) return std::nullopt;
  return queue_->waiters.locked([&]() -> std::optional<DeviceFrame> {
    if (queue_->frames.empty()) return std::nullopt;
    DeviceFrame frame = std::move(queue_->frames.front());
    queue_->frames.pop_front();
    return frame;
  });
}

bool OutboundReceiver::sender_alive() const {
  if (!queue_) return false;
  return queue_->waiters.locked([&] { return queue_->sender_alive; });
}

boost::asio::awaitable<std::optional<DeviceFrame>> OutboundReceiver::receive() {
  if (!queue_) co_return std::nullopt;
  auto queue = queue_;
  for (;;) {
    // The frame is taken only after the wait completed normally, so a cancelled wait loses nothing.
    co_await queue->waiters.async_wait([&] { return !queue->frames.empty() || !queue->sender_alive; },
                                       boost::asio::use_awaitable);
    // Frames come before the sender check: with two queued and the sender closed, two calls return
    // frames and the third returns none.
    if (auto frame = try_receive()) co_return frame;
    if (!sender_alive()) co_return std::nullopt;
  }
}

std::pair<OutboundSender, OutboundReceiver> make_outbound_channel() {
  auto queue = std::make_shared<detail::OutboundQueue>();
  return {OutboundSender(queue), OutboundReceiver(queue)};
}

}  // namespace zentravo::device_link

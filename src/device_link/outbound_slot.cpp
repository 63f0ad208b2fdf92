#include "device_link/outbound_slot.hpp"

#include <mutex>
#include <utility>

namespace zentravo::device_link {

bool OutboundSlot::send(DeviceFrame frame) {
  std::lock_guard guard(lock_);
  if (!sender_) return false;
  return sender_->send(std::move(frame));
}

bool OutboundSlot::send(DeviceFrame frame, std::uint64_t generation) {
  std::lock_guard guard(lock_);
  if (!sender_ || generation_ != generation) return false;
  return sender_->send(std::move(frame));
}

void OutboundSlot::attach(OutboundSender sender, std::uint64_t generation, const LinkGeneration& current) {
  std::lock_guard guard(lock_);
  // Checked under the slot's lock: a restart advances the generation before it empties the slot, so a
  // superseded session can never leave its sender behind for the next one.
  if (current.current() == generation) {
    generation_ = generation;
    sender_.emplace(std::move(sender));
  }
}

void OutboundSlot::release(std::uint64_t generation) {
  std::optional<OutboundSender> dropped;
  std::lock_guard guard(lock_);
  if (sender_ && generation_ == generation) {
    dropped = std::move(sender_);
    sender_.reset();
  }
}

std::optional<OutboundSender> OutboundSlot::detach() {
  std::lock_guard guard(lock_);
  std::optional<OutboundSender> previous = std::move(sender_);
  sender_.reset();
  return previous;
}

}  // namespace zentravo::device_link

#pragma once
// The hand-over point between the live session and everyone who sends it frames.
//
// Thread affinity: any thread. Never waits.
#include <cstdint>
#include <optional>

#include "device_link/frames.hpp"
#include "device_link/link_generation.hpp"
#include "device_link/link_owned.hpp"
#include "device_link/outbound_channel.hpp"

namespace zentravo::device_link {

class OutboundSlot {
 public:
  // Hands the frame to the live session; false, with the frame dropped, when no session is attached or
  // its receiver is gone. Never waits.
  bool send(DeviceFrame frame);
  // The same, only to the session of `generation`: a frame meant for one principal's link never reaches
  // the session of the next one.
  bool send(DeviceFrame frame, std::uint64_t generation);

  // Attaches `sender` for `generation` while that generation is still the current one, else drops it.
  void attach(OutboundSender sender, std::uint64_t generation, const LinkGeneration& current);
  // Detaches the sender if `generation` still owns it.
  void release(std::uint64_t generation);
  // The slot's previous sender, handed out so that it is destroyed after the slot's lock is released
  // (its receiver then wakes on its own executor).
  std::optional<OutboundSender> detach();

 private:
  LinkMutex lock_{"link outbound slot"};
  std::uint64_t generation_ = 0;
  std::optional<OutboundSender> sender_;
};

}  // namespace zentravo::device_link

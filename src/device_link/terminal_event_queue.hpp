#pragma once
// The `event` frames waiting for the backend's acknowledgement, one first-in first-out list per
// principal key. Frames of every principal are kept, signed in or not, so that a principal's events
// reach the backend once the link is bound to it again. Both limits keep the newest: a full list loses
// its oldest frame, and a ninth principal pushes out the whole list of the principal whose newest frame
// is the oldest.
//
// Thread affinity: none of its own; the link state guards it with its own lock.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "device_link/frames.hpp"

namespace zentravo::device_link {

class TerminalEventQueue {
 public:
  static constexpr std::size_t kFramesPerPrincipal = 512;
  static constexpr std::size_t kPrincipals = 8;

  // What a push discarded, for the caller to report after it let go of the queue's lock.
  struct PushOutcome {
    std::uint64_t frames_dropped = 0;     // by either limit
    std::uint64_t principal_evicted = 0;  // frames of a principal pushed out by the principal limit
    bool evicted_principal = false;
  };

  PushOutcome push(const std::string& principal_key, outbound::Event frame);
  // The principal's frames, oldest first.
  std::vector<outbound::Event> snapshot(const std::string& principal_key) const;
  // Removes every frame of the principal whose id is this one, byte for byte; how many it removed.
  std::size_t remove(const std::string& principal_key, const std::string& event_id);
  std::uint64_t dropped() const { return dropped_; }
  std::size_t size(const std::string& principal_key) const;

 private:
  std::map<std::string, std::deque<outbound::Event>> queues_;
  std::map<std::string, std::uint64_t> stamps_;
  std::uint64_t counter_ = 0;
  std::uint64_t dropped_ = 0;
};

// What the link logs when the principal limit pushed out a principal's frames.
std::string principal_eviction_text(std::uint64_t frames);
// The same as the log shows it, under the link's name.
std::string describe_principal_eviction(std::uint64_t frames);

}  // namespace zentravo::device_link

/*
 * Reads the count of discarded events and a snapshot of the bound principal's frames in one hold
 * of the queue's lock, so the two agree, then moves frames out of the snapshot only.
 */
#include "device_link/event_replay.hpp"

#include <string>
#include <utility>

#include "common/log.hpp"
#include "device_link/link_state.hpp"

namespace zentravo::device_link {

void replay_queued_events(DeviceLinkShared& link, const std::function<bool(DeviceFrame)>& send) {
  const auto key = link.principal_slot().key();
  // With no principal bound there is no key to pick frames by.
  if (!key) return;
  auto [dropped, frames] = link.event_queue().with(
      [&](TerminalEventQueue& queue) { return std::pair(queue.dropped(), queue.snapshot(*key)); });
  if (dropped > 0) {
    log_problem("device link",
                std::to_string(dropped) +
                    " terminal event(s) were dropped from the replay queue while the link was down");
  }
  for (auto& frame : frames) {
    if (!send(std::move(frame))) {
      log_problem("device link", "the link went down mid-replay; the rest stays queued for the next welcome");
      return;
    }
  }
}

}  // namespace zentravo::device_link

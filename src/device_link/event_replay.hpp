#pragma once
// What a link session does with the terminal events that wait for the backend once it is welcomed:
// the bound principal's whole queue is handed over again, oldest first, because a frame leaves the
// queue only when the backend acknowledges it.
//
// Thread affinity: any thread; takes the principal slot's and the queue's locks one after the other and
// calls `send` with neither held.
#include <functional>

#include "device_link/frames.hpp"

namespace zentravo::device_link {

class DeviceLinkShared;

// Hands the bound principal's queued frames to `send` in order and stops at the first it refuses: the
// frames stay queued either way, for the next welcome. Says on standard error how many frames the
// queue's limits have discarded so far, and when the replay stopped early.
void replay_queued_events(DeviceLinkShared& link, const std::function<bool(DeviceFrame)>& send);

}  // namespace zentravo::device_link

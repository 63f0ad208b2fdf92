#pragma once
// The link's timing arithmetic: how long to wait before the next connection attempt, and how often to
// send a heartbeat once the backend has said what it expects. Both are pure so the session can be
// driven by any clock and seed.
//
// Thread affinity: any thread; everything here is pure.
#include <chrono>
#include <cstdint>
#include <optional>

namespace zentravo::device_link {

// The jitter seed from a wall-clock reading since the Unix epoch: the reading's sub-second nanoseconds
// plus 1, so it is never 0 (a zero seed would stay zero through the xorshift step). A reading before 1970
// (none, or negative) gives 1.
std::uint64_t backoff_seed(std::optional<std::chrono::nanoseconds> since_epoch);

// One xorshift step: x ^= x << 13; x ^= x >> 7; x ^= x << 17 (logical shifts on 64 bits).
std::uint64_t xorshift_step(std::uint64_t x);

// The wait in milliseconds before the next round after `attempt` failed rounds: no wait when nothing
// failed, else 1 s doubled for each further failure up to 30 s, spread by up to ±15 % so that many devices
// dropped at once by a backend restart do not come back in step.
std::uint64_t reconnect_delay_millis(std::uint32_t attempt, std::uint64_t seed);

// The heartbeat period in whole seconds from the backend's `heartbeatSeconds` and `staleAfterSeconds`:
// 25 s when the backend names none, at most a third of the stale limit (but never under 5 s) so that
// two heartbeats may be lost before the backend gives up on the link, and never under 5 s at all.
std::uint64_t heartbeat_period_seconds(std::uint64_t heartbeat_seconds, std::uint64_t stale_after_seconds);

}  // namespace zentravo::device_link

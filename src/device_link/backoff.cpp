/*
 * Computes reconnect waits and heartbeat periods without reading a clock or keeping state. The
 * caller supplies the seed, usually from backoff_seed, and equal inputs give equal waits.
 */
#include "device_link/backoff.hpp"

#include <algorithm>
#include <cmath>

namespace zentravo::device_link {
namespace {

constexpr std::uint64_t kFirstDelayMillis = 1000;
constexpr std::uint64_t kLongestDelayMillis = 30000;
constexpr std::uint32_t kMostDoublings = 20;
constexpr double kJitter = 0.15;
constexpr std::uint64_t kJitterSteps = 10000;

constexpr std::uint64_t kDefaultHeartbeatSeconds = 25;
constexpr std::uint64_t kShortestHeartbeatSeconds = 5;

}  // namespace

std::uint64_t backoff_seed(std::optional<std::chrono::nanoseconds> since_epoch) {
  if (!since_epoch || since_epoch->count() < 0) return 1;
  return static_cast<std::uint64_t>(since_epoch->count() % 1'000'000'000) + 1;
}

std::uint64_t xorshift_step(std::uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

std::uint64_t reconnect_delay_millis(std::uint32_t attempt, std::uint64_t seed) {
  if (attempt == 0) return 0;
  const double r =
      static_cast<double>(xorshift_step(seed) % kJitterSteps) / static_cast<double>(kJitterSteps);
  // Capping the shift keeps it below the 64-bit width, where shifting is undefined, however large
  // attempt grows. Attempt 3 gives 4000 and attempt 6 gives 32000, cut to 30000.
  const std::uint64_t base =
      std::min(kFirstDelayMillis << std::min(attempt - 1, kMostDoublings), kLongestDelayMillis);
  // Jitter is applied after the cap, so a wait can reach about 34.5 s. With base 4000 and r 0.25
  // the factor is 0.925 and the wait 3700 ms.
  const double delay = std::round(static_cast<double>(base) * (1 + kJitter * (2 * std::min(r, 1.0) - 1)));
  return delay <= 0 ? 0 : static_cast<std::uint64_t>(delay);
}

std::uint64_t heartbeat_period_seconds(std::uint64_t heartbeat_seconds, std::uint64_t stale_after_seconds) {
  const std::uint64_t wanted = heartbeat_seconds == 0 ? kDefaultHeartbeatSeconds : heartbeat_seconds;
  if (wanted < kShortestHeartbeatSeconds) return kShortestHeartbeatSeconds;
  // A 25 s wish with a stale limit of 60 gives 20. Without a stale limit the cap is 25, so a wish
  // of 40 becomes 25.
  const std::uint64_t cap = stale_after_seconds == 0
                                ? kDefaultHeartbeatSeconds
                                : std::max(stale_after_seconds / 3, kShortestHeartbeatSeconds);
  return std::min(wanted, cap);
}

}  // namespace zentravo::device_link

/*
 * Wall-clock readings: milliseconds come straight from the common clock, nanoseconds from the
 * system clock through a conversion that turns away negative counts.
 */
#include "device_link/link_clock.hpp"

#include "common/clock.hpp"

namespace zentravo::device_link {

std::uint64_t read_unix_millis() {
  return now_unix_millis();
}

std::optional<std::chrono::nanoseconds> unix_nanos_from(std::chrono::system_clock::time_point time) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  // The epoch itself, a count of 0, passes; -1 gives none.
  if (since_epoch.count() < 0) return std::nullopt;
  return since_epoch;
}

std::optional<std::chrono::nanoseconds> read_unix_nanos() {
  return unix_nanos_from(std::chrono::system_clock::now());
}

}  // namespace zentravo::device_link

#pragma once
// The device link's clock: the wall-clock readings that frames carry (`at`, `nextAttemptAt`) and the
// reconnect jitter is seeded from.
//
// Thread affinity: any thread.
#include <chrono>
#include <cstdint>
#include <optional>

namespace zentravo::device_link {

// The current time in whole Unix milliseconds (the sub-millisecond rest dropped); 0 while the clock
// reads a time before 1970.
std::uint64_t read_unix_millis();

// The current time in nanoseconds since the Unix epoch; none while the clock reads a time before 1970.
std::optional<std::chrono::nanoseconds> read_unix_nanos();

// The same for a given reading, so the pre-1970 case is testable.
std::optional<std::chrono::nanoseconds> unix_nanos_from(std::chrono::system_clock::time_point time);

}  // namespace zentravo::device_link

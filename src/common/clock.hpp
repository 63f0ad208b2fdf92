#pragma once
// The wall clock as the system writes it: Unix milliseconds in records, events and frames, and RFC 3339
// text in provider events (`occurredAt`).
//
// Thread affinity: any thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentravo {

// The current wall-clock time in whole Unix milliseconds (rounded down); 0 while the clock is set before
// 1970.
std::uint64_t now_unix_millis();

// The same for a given time, so the pre-1970 case is testable.
std::uint64_t unix_millis_from(std::chrono::system_clock::time_point time);
std::uint64_t unix_millis_from(std::int64_t unix_seconds, std::uint32_t nanoseconds);

// UTC in RFC 3339 with the offset written "+00:00"; the seconds carry a fraction only when it is not
// zero, with 3, 6 or 9 digits, the fewest that show it exactly: "2024-05-01T12:00:00+00:00",
// "2024-05-01T12:00:00.250+00:00", "2024-05-01T12:00:00.000001+00:00".
std::string format_rfc3339_utc(std::chrono::system_clock::time_point time);
std::string format_rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanoseconds);
std::string now_rfc3339_utc();

// A date and time with its offset from UTC, as an RFC 3339 text wrote it.
struct Rfc3339DateTime {
  std::int64_t year = 0;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;  // 60 for a leap second
  std::uint32_t nanosecond = 0;
  std::int32_t offset_seconds = 0;  // east of UTC is positive
  bool operator==(const Rfc3339DateTime&) const = default;
};

// An RFC 3339 date-time: "T", "t" or a space between date and time, an optional fraction (digits past
// nanoseconds are dropped), "Z", "z" or an offset; none when the text does not parse.
std::optional<Rfc3339DateTime> parse_rfc3339(std::string_view text);

// The same in Unix milliseconds; a time before 1970 gives 0.
std::optional<std::uint64_t> parse_rfc3339_millis(std::string_view text);

}  // namespace zentravo

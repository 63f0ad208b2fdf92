#include "common/clock.hpp"

#include <cstdio>
#include <utility>

namespace zentravo {
namespace {

// Seconds and nanoseconds (0 .. 999999999) since the epoch, floored.
std::pair<std::int64_t, std::uint32_t> split(std::chrono::system_clock::time_point time) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return {seconds, static_cast<std::uint32_t>(rest)};
}

}  // namespace

std::uint64_t unix_millis_from(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
  if (unix_seconds < 0) return 0;
  return static_cast<std::uint64_t>(unix_seconds) * 1000 + nanoseconds / 1'000'000;
}

std::uint64_t unix_millis_from(std::chrono::system_clock::time_point time) {
  auto [seconds, nanos] = split(time);
  return unix_millis_from(seconds, nanos);
}

std::uint64_t now_unix_millis() {
  return unix_millis_from(std::chrono::system_clock::now());
}

std::string format_rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
  using namespace std::chrono;
  const sys_seconds at{seconds{unix_seconds}};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{at - day};
  char buf[64];
  const int year = static_cast<int>(date.year());
  int n = std::snprintf(buf, sizeof buf, year >= 0 && year <= 9999 ? "%04d" : "%+05d", year);
  n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), "-%02u-%02uT%02d:%02d:%02d",
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                     static_cast<int>(clock.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanoseconds != 0) {
    if (nanoseconds % 1'000'000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03u", nanoseconds / 1'000'000);
    } else if (nanoseconds % 1000 == 0) {
      std::snprintf(buf, sizeof buf, ".%06u", nanoseconds / 1000);
    } else {
      std::snprintf(buf, sizeof buf, ".%09u", nanoseconds);
    }
    out += buf;
  }
  out += "+00:00";
  return out;
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point time) {
  auto [seconds, nanos] = split(time);
  return format_rfc3339_utc(seconds, nanos);
}

std::string now_rfc3339_utc() {
  return format_rfc3339_utc(std::chrono::system_clock::now());
}

}  // namespace zentravo

/*
 * Converts between wall-clock time points, Unix milliseconds and RFC 3339 text. A time point first
 * goes through split, whose floored seconds and non-negative nanoseconds feed the overloads that
 * take the two numbers. In the other direction parse_rfc3339 checks the text at fixed positions
 * and keeps the written offset apart; parse_rfc3339_millis then turns those fields into a day
 * count and subtracts the offset. Nothing is kept between calls.
 */
#include "common/clock.hpp"

#include <array>
#include <cstdio>
#include <utility>

namespace zentravo {
namespace {

// Seconds and nanoseconds (0 .. 999999999) since the epoch, floored.
std::pair<std::int64_t, std::uint32_t> split(std::chrono::system_clock::time_point time) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  // Division truncates towards zero, so a time before the epoch leaves a negative rest. One
  // nanosecond before 1970 gives seconds 0 and rest -1, which becomes seconds -1 and rest
  // 999999999.
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return {seconds, static_cast<std::uint32_t>(rest)};
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads exactly `count` digits, with no sign or space allowed. When it fails on a character,
// `value` holds the digits before it, so callers must use `value` only after true.
bool parse_digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

bool is_leap_year(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table is indexed by month - 1, so the month must already be known to lie in 1..12.
  return month == 2 && is_leap_year(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March here, which puts the leap day at the very end of a year; January
  // and February belong to the year before.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // Day 0 is 1 March. January is month 10 of such a year, so 1 January gives (153 * 10 + 2) / 5 =
  // 306.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era is 400 years, or 146097 days. For 1970-01-01 the era is 4, its year 369 and its day
  // 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

}  // namespace

std::uint64_t unix_millis_from(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
  // Without this the cast to unsigned would turn a negative time into a huge one. The seconds are
  // floored, so a negative value means before 1970 whatever the nanoseconds say.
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
  // Rounding down keeps the time of day non-negative before 1970: second -1 is 23:59:59 of day -1.
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{at - day};
  char buf[64];
  const int year = static_cast<int>(date.year());
  // A year outside four digits carries its sign: 10000 is written "+10000" and -1 is written
  // "-0001".
  int n = std::snprintf(buf, sizeof buf, year >= 0 && year <= 9999 ? "%04d" : "%+05d", year);
  n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), "-%02u-%02uT%02d:%02d:%02d",
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                     static_cast<int>(clock.seconds().count()));
  // The text so far is copied out first, because the fraction below reuses `buf`.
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

std::optional<Rfc3339DateTime> parse_rfc3339(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test must come before the fixed indexes below, the highest of which is 18.
  if (!parse_digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !parse_digits(text, 5, 2, month) || text[7] != '-' || !parse_digits(text, 8, 2, day)) {
    return std::nullopt;
  }
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  if (!parse_digits(text, 11, 2, hour) || text[13] != ':' || !parse_digits(text, 14, 2, minute) ||
      text[16] != ':' || !parse_digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  // The month is tested before days_in_month uses it as an index. Second 60 is accepted in any
  // minute.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  Rfc3339DateTime date{year,
                       static_cast<unsigned>(month),
                       static_cast<unsigned>(day),
                       static_cast<unsigned>(hour),
                       static_cast<unsigned>(minute),
                       static_cast<unsigned>(second)};
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t digits_start = at;
    // The weight of the next digit in nanoseconds: ".25" adds 2 * 100000000 and 5 * 10000000.
    // After nine digits it is 0, so further digits are consumed but add nothing.
    std::uint32_t scale = 100'000'000;
    while (at < text.size() && is_digit(text[at])) {
      date.nanosecond += static_cast<std::uint32_t>(text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == digits_start) return std::nullopt;
  }
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int offset_hours = 0, offset_mins = 0;
    if (!parse_digits(text, at + 1, 2, offset_hours) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !parse_digits(text, at + 4, 2, offset_mins) || offset_hours > 23 || offset_mins > 59) {
      return std::nullopt;
    }
    // "+05:30" gives 19800 and "-05:30" gives -19800.
    date.offset_seconds = (offset_hours * 3600 + offset_mins * 60) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  return date;
}

std::optional<std::uint64_t> parse_rfc3339_millis(std::string_view text) {
  const auto date = parse_rfc3339(text);
  if (!date) return std::nullopt;
  // The written time runs ahead of UTC by the offset, hence the subtraction: 01:00:00+01:00 on
  // 1970-01-01 is 3600 - 3600 = 0. Second 60 counts as the first second of the next minute.
  const std::int64_t seconds = days_from_civil(date->year, date->month, date->day) * 86400 +
                               date->hour * 3600 + date->minute * 60 + date->second - date->offset_seconds;
  const std::int64_t total = seconds * 1000 + date->nanosecond / 1'000'000;
  return total < 0 ? 0 : static_cast<std::uint64_t>(total);
}

}  // namespace zentravo

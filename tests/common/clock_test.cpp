/*
 * Pins the conversions between time points, Unix milliseconds and RFC 3339 text. Milliseconds are
 * unsigned, so instants before 1970 come out as 0, while the formatter still writes them as dates.
 * Parsing goes from text back to milliseconds and gives nullopt for text it refuses.
 */
#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/case_name.hpp"

namespace zentravo {
namespace {

using std::chrono::system_clock;

// Nanoseconds count forward from the second, even a negative one: (-1, 999'000'000) is one
// millisecond before 1970 and gives 0. Parts of a millisecond are cut off, so 2999 microseconds
// give 2.
TEST(Clock, UnixMillisRoundDownAndStopAtZeroBefore1970) {
  EXPECT_EQ(unix_millis_from(0, 0), 0u);
  EXPECT_EQ(unix_millis_from(1, 999'999'999), 1999u);
  EXPECT_EQ(unix_millis_from(1'700'000'000, 123'456'789), 1'700'000'000'123u);
  EXPECT_EQ(unix_millis_from(-1, 0), 0u);
  EXPECT_EQ(unix_millis_from(-1, 999'000'000), 0u);
  EXPECT_EQ(unix_millis_from(system_clock::time_point{} - std::chrono::hours(24 * 365)), 0u);
  EXPECT_EQ(unix_millis_from(system_clock::time_point{} - std::chrono::nanoseconds(1)), 0u);
  EXPECT_EQ(unix_millis_from(system_clock::time_point{} + std::chrono::microseconds(2999)), 2u);
}

TEST(Clock, NowIsNowish) {
  const std::uint64_t before = unix_millis_from(system_clock::now());
  const std::uint64_t now = now_unix_millis();
  // Holds as long as the system clock is not set back between the two readings.
  EXPECT_GE(now, before);
  EXPECT_GT(now, 1'600'000'000'000u);
}

struct Rfc3339Case {
  std::int64_t seconds;
  std::uint32_t nanos;
  const char* text;
};

class Rfc3339 : public testing::TestWithParam<Rfc3339Case> {};

// The fraction grows by three digits at a time and is left out when zero: 250'000'000 gives .250,
// 1'000 gives .000001 and 1 needs all nine.
TEST_P(Rfc3339, UsesTheFewestOf369Digits) {
  EXPECT_EQ(format_rfc3339_utc(GetParam().seconds, GetParam().nanos), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Times, Rfc3339,
    testing::Values(Rfc3339Case{0, 0, "1970-01-01T00:00:00+00:00"},
                    Rfc3339Case{1'714'564'800, 0, "2024-05-01T12:00:00+00:00"},
                    Rfc3339Case{1'714'564'800, 250'000'000, "2024-05-01T12:00:00.250+00:00"},
                    Rfc3339Case{1'714'564'800, 1'000, "2024-05-01T12:00:00.000001+00:00"},
                    Rfc3339Case{1'714'564'800, 123'456'000, "2024-05-01T12:00:00.123456+00:00"},
                    Rfc3339Case{1'714'564'800, 1, "2024-05-01T12:00:00.000000001+00:00"},
                    Rfc3339Case{1'709'208'000 - 1, 999'999'999, "2024-02-29T11:59:59.999999999+00:00"},
                    Rfc3339Case{-1, 500'000'000, "1969-12-31T23:59:59.500+00:00"},
                    Rfc3339Case{253'402'300'799, 0, "9999-12-31T23:59:59+00:00"}),
    [](const testing::TestParamInfo<Rfc3339Case>& info) {
      return case_names::case_name(info.index, info.param.text);
    });

TEST(Clock, FormatsTimePoints) {
  auto t = system_clock::time_point{} + std::chrono::seconds(1'714'564'800) + std::chrono::milliseconds(7);
  EXPECT_EQ(format_rfc3339_utc(t), "2024-05-01T12:00:00.007+00:00");
  // Half a second before 1970 must split into second -1 plus 500 ms; rounding toward zero would
  // leave second 0 with a negative fraction.
  auto before = system_clock::time_point{} - std::chrono::milliseconds(500);
  EXPECT_EQ(format_rfc3339_utc(before), "1969-12-31T23:59:59.500+00:00");
  EXPECT_EQ(now_rfc3339_utc().substr(0, 2), "20");
}

// The offset is subtracted to reach UTC: 03:04:05.123456+01:00 is 02:04:05.123 there. A time
// before 1970 is valid and gives 0, whereas a missing offset or 29 February in a common year is
// refused.
TEST(Clock, ParsesRfc3339IntoUnixMillis) {
  const std::pair<const char*, std::optional<std::uint64_t>> times[] = {
      {"2025-01-02T03:04:05Z", 1735787045000},
      {"2025-01-02t03:04:05.5z", 1735787045500},
      {"2025-01-02 03:04:05.123456+01:00", 1735783445123},
      {"2025-01-02T03:04:05-00:30", 1735788845000},
      {"1969-12-31T23:59:59Z", 0},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2025-01-02T03:04:05", std::nullopt},
      {"2025-01-02T03:04:05.Z", std::nullopt},
      {"2025-01-02", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& [text, millis] : times) EXPECT_EQ(parse_rfc3339_millis(text), millis) << text;
}

}  // namespace
}  // namespace zentravo

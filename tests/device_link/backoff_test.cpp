#include "device_link/backoff.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "device_link/link_clock.hpp"

namespace zentravo::device_link::backoff_test {
namespace {

using std::chrono::nanoseconds;
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

TEST(HeartbeatPeriod, FollowsTheBackendWithinItsStaleLimit) {
  struct Case {
    std::uint64_t heartbeat, stale, period;
  };
  for (const Case& c : {
           Case{0, 0, 25},     // nothing asked: the default
           Case{10, 60, 10},   // asked for less than a third of the stale limit
           Case{30, 45, 15},   // capped at a third of the stale limit
           Case{30, 12, 5},    // a third would be 4: never under 5
           Case{2, 0, 5},      // too eager a backend still gets 5
           Case{2, 600, 5},    //
           Case{4, 9, 5},      //
           Case{5, 0, 5},      //
           Case{0, 600, 25},   // the default also stays under the cap
           Case{0, 30, 10},    // and is capped like any other ask
           Case{100, 0, 25},   // no stale limit: 25 at most
           Case{26, 300, 26},  // a stale limit lifts the 25 s ceiling
           Case{kMax64, kMax64, kMax64 / 3},
       }) {
    EXPECT_EQ(heartbeat_period_seconds(c.heartbeat, c.stale), c.period)
        << "heartbeatSeconds " << c.heartbeat << ", staleAfterSeconds " << c.stale;
  }
}

TEST(BackoffSeed, IsTheSubSecondNanosecondsPlusOne) {
  struct Case {
    std::optional<nanoseconds> since_epoch;
    std::uint64_t seed;
  };
  for (const Case& c : {
           Case{std::nullopt, 1},
           Case{nanoseconds{-1}, 1},
           Case{nanoseconds{-1'500'000'000}, 1},
           Case{nanoseconds{0}, 1},
           Case{nanoseconds{2'000'000'000}, 1},
           Case{nanoseconds{1'500'000'700}, 500'000'701},
           Case{nanoseconds{1'700'000'000'999'999'999}, 1'000'000'000},
       }) {
    EXPECT_EQ(backoff_seed(c.since_epoch), c.seed)
        << (c.since_epoch ? std::to_string(c.since_epoch->count()) : "none");
  }
}

TEST(BackoffDelay, ExactValuesForChosenSeeds) {
  // Seed 1:    x = 1 ^ (1 << 13) = 8193; x ^= x >> 7 (64) -> 8257; x ^= x << 17 (1082261504) -> 1082269761.
  //            r = 9761 / 10000; factor = 1 + 0.15 * (2 * 0.9761 - 1) = 1.14283.
  //            1000 * 1.14283 = 1142.83 -> 1143; 30000 * 1.14283 = 34284.9 -> 34285 (rounded, not cut).
  // Seed 2372: x = 2372 ^ (2372 << 13) = 19433796; x ^= x >> 7 -> 19585110; x ^= x << 17 -> 2567073880150.
  //            r = 150 / 10000; factor = 1 + 0.15 * (0.03 - 1) = 0.8545.
  //            1000 * 0.8545 = 854.5 -> 855: a half goes away from zero, not to the even 854.
  // Seed 2225: x = 2370970060000, r = 0; factor = 0.85, the lowest there is.
  struct Case {
    std::uint64_t seed;
    std::uint32_t attempt;
    std::uint64_t delay;
  };
  for (const Case& c : {
           Case{1, 0, 0},
           Case{1, 1, 1143},
           Case{1, 2, 2286},  // 2285.66
           Case{1, 3, 4571},  // 4571.32
           Case{1, 6, 34285},
           Case{1, 7, 34285},
           Case{1, 21, 34285},
           Case{1, std::numeric_limits<std::uint32_t>::max(), 34285},
           Case{2372, 1, 855},
           Case{2372, 2, 1709},
           Case{2225, 1, 850},
           Case{2225, 6, 25500},
       }) {
    EXPECT_EQ(reconnect_delay_millis(c.attempt, c.seed), c.delay)
        << "seed " << c.seed << " attempt " << c.attempt;
  }
  EXPECT_EQ(xorshift_step(1), 1082269761u);
  EXPECT_EQ(xorshift_step(2372), 2567073880150u);
  EXPECT_EQ(xorshift_step(0), 0u);
}

TEST(BackoffDelay, DoublesFromOneSecondToThirtyWithinFifteenPercent) {
  const std::uint64_t bases[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (std::uint64_t seed :
       {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{12345}, std::uint64_t{500'000'701},
        std::uint64_t{1'000'000'000}, std::uint64_t{2225}, kMax64}) {
    for (std::uint32_t attempt = 1; attempt <= 7; ++attempt) {
      const std::uint64_t base = bases[attempt - 1];
      const std::uint64_t delay = reconnect_delay_millis(attempt, seed);
      EXPECT_GE(delay, base * 85 / 100) << "seed " << seed << " attempt " << attempt;
      EXPECT_LT(delay, base * 115 / 100) << "seed " << seed << " attempt " << attempt;
    }
    EXPECT_EQ(reconnect_delay_millis(0, seed), 0u) << "seed " << seed;
  }
}

TEST(LinkClock, ReadsWholeMillisecondsAndNothingBefore1970) {
  using std::chrono::system_clock;
  const auto before = system_clock::now();
  const std::uint64_t millis = read_unix_millis();
  const auto nanos = read_unix_nanos();
  const auto after = system_clock::now();
  ASSERT_TRUE(nanos);
  const auto floor_millis = [](system_clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  };
  EXPECT_GE(millis, floor_millis(before));
  EXPECT_LE(millis, floor_millis(after));
  EXPECT_LE(*nanos, after.time_since_epoch());

  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_nanos_from(epoch + nanoseconds{1'234}), nanoseconds{1'234});
  EXPECT_EQ(unix_nanos_from(epoch), nanoseconds{0});
  EXPECT_EQ(unix_nanos_from(epoch - nanoseconds{1}), std::nullopt);
  EXPECT_EQ(backoff_seed(unix_nanos_from(epoch - std::chrono::hours{24})), 1u);
}

}  // namespace
}  // namespace zentravo::device_link::backoff_test

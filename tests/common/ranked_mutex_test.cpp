#include "common/ranked_mutex.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zentravo {
namespace {

using Outer = RankedMutex<10>;
using Inner = RankedMutex<20>;

TEST(RankedMutex, AllowsAscendingRanksAndAnyReleaseOrder) {
  Outer outer("outer");
  Inner inner("inner");
  {
    std::unique_lock a(outer);
    std::unique_lock b(inner);
    a.unlock();  // letting go of the outer lock first leaves the inner one recorded correctly
    b.unlock();
  }
  // Nothing is left recorded: the same locks can be taken again in order.
  std::lock_guard a(outer);
  std::lock_guard b(inner);
}

TEST(RankedMutex, WaitingOnAConditionReleasesAndRetakesTheRank) {
  Inner inner("inner");
  std::condition_variable_any changed;
  bool ready = false;
  std::jthread setter([&] {
    std::lock_guard guard(inner);
    ready = true;
    changed.notify_all();
  });
  std::unique_lock guard(inner);
  changed.wait(guard, [&] { return ready; });
}

#ifdef ZENTRAVO_LOCK_ORDER_CHECKS
TEST(RankedMutexDeathTest, AbortsOnADescendingOrEqualRank) {
  Outer outer("outer");
  Inner inner("inner");
  Inner other("other inner");
  EXPECT_DEATH(
      {
        std::lock_guard b(inner);
        std::lock_guard a(outer);
      },
      "taking \"outer\" \\(rank 10\\) while holding \"inner\" \\(rank 20\\)");
  EXPECT_DEATH(
      {
        std::lock_guard b(inner);
        std::lock_guard c(other);
      },
      "taking \"other inner\" \\(rank 20\\) while holding \"inner\" \\(rank 20\\)");
}
#endif

}  // namespace
}  // namespace zentravo

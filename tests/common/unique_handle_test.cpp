/*
 * Checks that an owning handle passes what it holds to its release function exactly once, by
 * logging the releases in a list.
 */
#include "common/unique_handle.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zentravo {
namespace {

// Global because release_counted is a template argument and can carry no state; the test clears it
// before each part.
std::vector<int*> released;
void release_counted(int* handle) {
  released.push_back(handle);
}
using Handle = UniqueHandle<int, release_counted>;

TEST(UniqueHandle, GivesEachHandleBackOnceWhateverPathItTakes) {
  int a = 0, b = 0, c = 0, d = 0;
  released.clear();
  {
    Handle first(&a);
    Handle moved(std::move(first));
    EXPECT_FALSE(first);
    Handle assigned(&b);
    assigned = std::move(moved);  // b goes back now, a when `assigned` ends
    EXPECT_EQ(released, std::vector<int*>{&b});
    EXPECT_EQ(assigned.get(), &a);
  }
  EXPECT_EQ(released, (std::vector<int*>{&b, &a}));

  released.clear();
  Handle filled(&c);
  // out() releases c first and leaves the slot null, so a later write cannot leak the old handle.
  int** slot = filled.out();  // what a call filling a pointer argument writes into
  EXPECT_EQ(released, std::vector<int*>{&c});
  EXPECT_EQ(*slot, nullptr);
  *slot = &d;
  EXPECT_EQ(filled.get(), &d);
  int* handed_on = filled.release();
  EXPECT_EQ(handed_on, &d);
  EXPECT_FALSE(filled);
  // release() already gave d away, so this reset() has nothing to release and the list still holds
  // only c.
  filled.reset();
  EXPECT_EQ(released, std::vector<int*>{&c});
}

}  // namespace
}  // namespace zentravo

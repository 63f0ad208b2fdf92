#pragma once
// The lock every owner of the device link's shared state keeps, and the owner of a plain value that needs
// nothing but that lock.
//
// Thread affinity: any thread.
#include <mutex>
#include <utility>

#include "common/ranked_mutex.hpp"

namespace zentravo::device_link {

// Above every terminal lock: the terminal runtime may announce a change (which reaches the link's
// publisher) while it holds its own locks. Every owner shares this rank, so the lock-order check refuses
// a thread that holds two of them at once.
inline constexpr int kLinkMemberRank = 60;
using LinkMutex = RankedMutex<kLinkMemberRank>;

// One value behind its own lock. `use` runs under the lock and must take no other lock; what it returns
// is the result.
template <class T>
class LinkOwned {
 public:
  LinkOwned(const char* lock_name, T value) : lock_(lock_name), value_(std::move(value)) {}

  T copy() const {
    std::lock_guard guard(lock_);
    return value_;
  }
  template <class Use>
  auto with(Use&& use) {
    std::lock_guard guard(lock_);
    return use(value_);
  }

 private:
  mutable LinkMutex lock_;
  T value_;
};

}  // namespace zentravo::device_link

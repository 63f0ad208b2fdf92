#pragma once
// A mutex that carries its place in the lock order in its type. Every thread may only take a lock whose
// rank is higher than every lock it already holds, so two locks of one rank are never held together and
// a lock order that would deadlock under the wrong interleaving fails at once on the first run that
// takes the locks in the wrong order, not on the rare run that deadlocks.
//
// The check runs when ZENTRAVO_LOCK_ORDER_CHECKS is defined (the build turns it on by default); a
// violation prints both locks' names and aborts. Without it the type is a plain mutex.
//
// Use with std::lock_guard / std::unique_lock; wait with std::condition_variable_any.
#include <mutex>

namespace zentravo {

namespace lock_order {
// The bookkeeping of the calling thread's held ranks. `name` must outlive the lock (a string literal).
void acquiring(int rank, const char* name);
void released(int rank);
}  // namespace lock_order

template <int Rank>
class RankedMutex {
 public:
  static constexpr int kRank = Rank;

  explicit RankedMutex(const char* name) : name_(name) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock() {
#ifdef ZENTRAVO_LOCK_ORDER_CHECKS
    lock_order::acquiring(Rank, name_);
#endif
    mutex_.lock();
  }
  bool try_lock() {
    // A try never waits, so it cannot deadlock; it is still recorded so that what it holds is checked.
    if (!mutex_.try_lock()) return false;
#ifdef ZENTRAVO_LOCK_ORDER_CHECKS
    lock_order::acquiring(Rank, name_);
#endif
    return true;
  }
  void unlock() {
    mutex_.unlock();
#ifdef ZENTRAVO_LOCK_ORDER_CHECKS
    lock_order::released(Rank);
#endif
  }

 private:
  std::mutex mutex_;
  [[maybe_unused]] const char* name_;
};

}  // namespace zentravo

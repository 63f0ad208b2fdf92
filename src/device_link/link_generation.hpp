#pragma once
// The generation that decides which link session is current. Every restart of the link advances it; a
// session of an older generation sees that it was superseded and ends.
//
// Thread affinity: any thread.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "device_link/waiters.hpp"

namespace zentravo::device_link {

class LinkGeneration {
 public:
  std::uint64_t current() const { return value_.load(); }
  // The new generation. Waiters learn of it only at `wake_waiters`, so a restart can first let go of
  // what the old generation held.
  std::uint64_t advance() { return value_.fetch_add(1) + 1; }
  void wake_waiters() { signal_.wake_all(); }
  // Completes once the generation differs from `own`, at once when it already does. Cancellable, so it
  // can be raced with `||`; a cancelled wait throws `operation_aborted`.
  boost::asio::awaitable<void> wait_change(std::uint64_t own) const;

 private:
  std::atomic<std::uint64_t> value_{0};
  // Parking a waiter changes no generation, so a reader may wait.
  mutable WaiterList signal_;
};

}  // namespace zentravo::device_link

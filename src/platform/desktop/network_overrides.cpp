/*
 * Holds one process-wide set of overrides behind a mutex: a reader copies the shared pointer under
 * the lock, while installing swaps in a new const object, so a snapshot already handed out stays
 * valid and unchanged.
 */
#include "platform/desktop/network_overrides.hpp"

#include <mutex>
#include <utility>

namespace zentravo::platform {

namespace {

std::mutex& overrides_lock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<const NetworkOverrides>& current() {
  static std::shared_ptr<const NetworkOverrides> value = std::make_shared<const NetworkOverrides>();
  return value;
}

}  // namespace

std::shared_ptr<const NetworkOverrides> network_overrides() {
  std::lock_guard guard(overrides_lock());
  return current();
}

// Declared only in tests/support/test_network.hpp: see network_overrides.hpp.
void install_test_network_overrides(NetworkOverrides overrides) {
  // Built before locking, so readers wait only for the pointer swap.
  auto next = std::make_shared<const NetworkOverrides>(std::move(overrides));
  std::lock_guard guard(overrides_lock());
  current() = std::move(next);
}

}  // namespace zentravo::platform

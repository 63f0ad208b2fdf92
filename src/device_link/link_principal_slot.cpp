/*
 * Reads and replaces the account and its generation under one lock, so a key is never paired with
 * another generation's number; readers receive copies.
 */
#include "device_link/link_principal_slot.hpp"

#include <utility>

#include "common/secret.hpp"

namespace zentravo::device_link {

std::optional<LinkPrincipal> LinkPrincipalSlot::principal() const {
  std::lock_guard guard(lock_);
  return principal_;
}

std::optional<std::string> LinkPrincipalSlot::key() const {
  std::lock_guard guard(lock_);
  if (!principal_) return std::nullopt;
  return principal_->principal_key;
}

std::optional<LinkPrincipalSlot::BoundKey> LinkPrincipalSlot::bound_key() const {
  std::lock_guard guard(lock_);
  if (!principal_) return std::nullopt;
  return BoundKey{principal_->principal_key, generation_};
}

void LinkPrincipalSlot::bind(std::optional<LinkPrincipal> principal, std::uint64_t generation) {
  // Declared before the guard and so destroyed after it: the replaced principal frees its strings
  // once the lock is released.
  std::optional<LinkPrincipal> previous;
  std::lock_guard guard(lock_);
  previous = std::exchange(principal_, std::move(principal));
  generation_ = generation;
  if (previous) wipe_secret(previous->access_token);
}

}  // namespace zentravo::device_link

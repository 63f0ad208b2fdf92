/*
 * Keeps one device id together with the generation that stored it and answers a lookup only for
 * that generation: an id stored under 4 reads as absent for 5.
 */
#include "device_link/link_registration_cache.hpp"

#include <utility>

namespace zentravo::device_link {

std::optional<std::string> LinkRegistrationCache::device_id(std::uint64_t generation) const {
  std::lock_guard guard(lock_);
  if (generation_ != generation) return std::nullopt;
  return device_id_;
}

void LinkRegistrationCache::store(std::uint64_t generation, std::string device_id) {
  std::lock_guard guard(lock_);
  generation_ = generation;
  device_id_ = std::move(device_id);
}

void LinkRegistrationCache::forget() {
  std::lock_guard guard(lock_);
  device_id_.reset();
}

}  // namespace zentravo::device_link

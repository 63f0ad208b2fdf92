#pragma once
// The device id that the current generation's registration returned, so that a reconnect within one
// generation does not register again.
//
// Thread affinity: any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "device_link/link_owned.hpp"

namespace zentravo::device_link {

class LinkRegistrationCache {
 public:
  // The cached id, only when `generation` stored it.
  std::optional<std::string> device_id(std::uint64_t generation) const;
  void store(std::uint64_t generation, std::string device_id);
  void forget();

 private:
  mutable LinkMutex lock_{"link cached registration"};
  std::uint64_t generation_ = 0;
  std::optional<std::string> device_id_;
};

}  // namespace zentravo::device_link

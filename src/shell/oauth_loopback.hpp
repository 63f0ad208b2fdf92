#pragma once
// The OAuth loopback listener's state: unlocked, no port held until a sign-in starts it.
#include <cstdint>
#include <mutex>
#include <optional>

namespace zentravo::shell {

struct LoopbackState {
  std::mutex lock;
  std::optional<std::uint16_t> port;
};

}  // namespace zentravo::shell

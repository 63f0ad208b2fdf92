#pragma once
// The test-only switch of the desktop's outgoing connections (see platform/desktop/network_overrides.hpp): an
// extra trusted root and host names mapped to loopback ports, for both the HTTP and the WebSocket client.
#include <utility>

#include "platform/desktop/network_overrides.hpp"

namespace zentravo::platform {
// Replaces the overrides in force for every client created or connection opened afterwards.
void install_test_network_overrides(NetworkOverrides overrides);
}  // namespace zentravo::platform

namespace zentravo::testing {

// Installs the overrides for one scope and restores none when it ends.
class ScopedNetworkOverrides {
 public:
  explicit ScopedNetworkOverrides(platform::NetworkOverrides overrides) {
    platform::install_test_network_overrides(std::move(overrides));
  }
  ScopedNetworkOverrides(const ScopedNetworkOverrides&) = delete;
  ScopedNetworkOverrides& operator=(const ScopedNetworkOverrides&) = delete;
  ~ScopedNetworkOverrides() { platform::install_test_network_overrides({}); }
};

}  // namespace zentravo::testing

#pragma once
// The test executables (the harness and the window program) may take the test-only network switches from
// their environment: ZENTRAVO_TEST_EXTRA_ROOT_PEM, a PEM certificate trusted besides the embedded roots,
// and ZENTRAVO_TEST_HOST_PORTS, "host=port,host=port" naming hosts reached at those ports on 127.0.0.1.
// The desktop itself has no such variables.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "support/test_network.hpp"

namespace zentravo::testing {

// Installs the overrides the environment names; false, with the bad entry on standard error, when an
// entry of ZENTRAVO_TEST_HOST_PORTS is not "host=port".
inline bool install_network_overrides_from_environment() {
  platform::NetworkOverrides overrides;
  if (const char* pem = std::getenv("ZENTRAVO_TEST_EXTRA_ROOT_PEM")) overrides.extra_root_pem = pem;
  if (const char* pairs = std::getenv("ZENTRAVO_TEST_HOST_PORTS")) {
    std::string_view rest(pairs);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view pair = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const auto equals = pair.find('=');
      std::uint16_t port = 0;
      const char* end = pair.data() + pair.size();
      if (equals == std::string_view::npos || equals == 0 ||
          std::from_chars(pair.data() + equals + 1, end, port).ptr != end || port == 0) {
        std::fprintf(stderr, "invalid ZENTRAVO_TEST_HOST_PORTS entry: %.*s\n", static_cast<int>(pair.size()),
                     pair.data());
        return false;
      }
      overrides.loopback_ports.emplace(std::string(pair.substr(0, equals)), port);
    }
  }
  platform::install_test_network_overrides(std::move(overrides));
  return true;
}

}  // namespace zentravo::testing

#pragma once
// Where tests may point the desktop's outgoing connections: one more trusted root certificate, and
// service host names answered by a port on 127.0.0.1. The HTTP client and the WebSocket client read
// them; the shipped program never sets them, so there they are always empty.
//
// How it stays test-only: the one setter is defined in network_overrides.cpp but declared only in
// tests/support/test_network.hpp, which no source under src/ includes. Test binaries and the harness
// (a test executable that may take them from its environment) call it; the desktop has no environment
// variable, argument or file that reaches it.
//
// Thread affinity: any thread; readers take a snapshot.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace zentravo::platform {

struct NetworkOverrides {
  std::string extra_root_pem;  // PEM of certificates trusted besides the embedded bundle
  std::map<std::string, std::uint16_t, std::less<>> loopback_ports;  // host name -> port on 127.0.0.1
};

// The overrides in force; never null (empty in the shipped program).
std::shared_ptr<const NetworkOverrides> network_overrides();

}  // namespace zentravo::platform

#pragma once
// Loopback TCP listeners. Thread affinity: any thread.
#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "platform/os/unique_fd.hpp"

namespace zentravo::platform {

// A listening socket on 127.0.0.1 with a port the system picks; close-on-exec.
Result<UniqueFd> bind_loopback_listener();
Result<void> set_nonblocking(int fd);
// "127.0.0.1:{port}" of a bound socket.
Result<std::string> local_address(int fd);
// The port of a bound IPv4 socket.
Result<std::uint16_t> local_port(int fd);

}  // namespace zentravo::platform

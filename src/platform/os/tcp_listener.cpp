/*
 * Opens an IPv4 listening socket on the loopback address and reads back the address and port a
 * socket is bound to, returning a failed call as the system's error text.
 */
#include "platform/os/tcp_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/os_error.hpp"

namespace zentravo::platform {

Result<UniqueFd> bind_loopback_listener() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(os_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which `local_port` can then read.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(os_error_text(errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(os_error_text(errno));
  return fd;
}

Result<void> set_nonblocking(int fd) {
  // F_SETFL replaces the status flags, so the current ones are read first; writing O_NONBLOCK
  // alone would clear the others.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(os_error_text(errno));
  return {};
}

Result<std::string> local_address(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(os_error_text(errno));
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) == nullptr) return fail(os_error_text(errno));
  return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

Result<std::uint16_t> local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(os_error_text(errno));
  // The port is stored in network byte order: without ntohs, 8080 (0x1F90) would read as 36895
  // (0x901F) on a little-endian machine.
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

}  // namespace zentravo::platform

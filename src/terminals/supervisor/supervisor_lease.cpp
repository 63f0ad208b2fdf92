#include "terminals/supervisor/supervisor_lease.hpp"

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "common/os_error.hpp"
#include "common/text.hpp"
#include "platform/os/socket.hpp"
#include "platform/os/tcp_listener.hpp"

namespace zentravo::terminals {
namespace {

constexpr std::size_t kMaxHandshakeLine = 512;

// Reads one handshake line. With a deadline the whole line is bound by it: a receive timeout alone restarts
// with every byte, so a local peer trickling bytes could hold a launch, and the operation lock, for minutes.
Result<std::string> read_line(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::string line;
  for (;;) {
    if (deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) {
        return fail("could not read terminal supervisor handshake: " + os_error_text(EAGAIN));
      }
      if (auto timeout = platform::set_receive_timeout(fd, left); !timeout) {
        return fail("could not read terminal supervisor handshake: " + timeout.error().text);
      }
    }
    char byte = 0;
    const auto received = platform::receive_some(fd, &byte, 1);
    switch (received.status) {
      case platform::ReceiveStatus::data:
        break;
      case platform::ReceiveStatus::end_of_stream:
        return fail("terminal supervisor handshake was incomplete or too large");
      case platform::ReceiveStatus::would_block:
      case platform::ReceiveStatus::error:
        return fail("could not read terminal supervisor handshake: " + os_error_text(received.error));
    }
    if (byte == '\n') break;
    if (line.size() == kMaxHandshakeLine) {
      return fail("terminal supervisor handshake was incomplete or too large");
    }
    line.push_back(byte);
  }
  if (!is_valid_utf8(line)) return fail("terminal supervisor sent invalid text");
  return line;
}

}  // namespace

Result<SupervisorListener> bind_supervisor_listener(std::string terminal_id, std::string run_nonce) {
  auto bound = platform::bind_loopback_listener();
  if (!bound) return fail("could not bind the terminal supervisor: " + bound.error().text);
  if (auto nonblocking = platform::set_nonblocking(bound->get()); !nonblocking) {
    return fail("could not configure the terminal supervisor: " + nonblocking.error().text);
  }
  auto address = platform::local_address(bound->get());
  if (!address) return fail("could not address the terminal supervisor: " + address.error().text);
  SupervisorListener listener;
  listener.listener = std::move(*bound);
  listener.address = std::move(*address);
  listener.terminal_id = std::move(terminal_id);
  listener.run_nonce = std::move(run_nonce);
  return listener;
}

Result<platform::UniqueFd> accept_supervisor_lease(const SupervisorListener& listener,
                                                   const LeaseAcceptLimits& limits) {
  const std::string expected = lease_protocol::ready_line(listener.run_nonce, listener.terminal_id);
  const auto deadline = std::chrono::steady_clock::now() + limits.ready_deadline;
  while (std::chrono::steady_clock::now() < deadline) {
    auto accepted = platform::try_accept(listener.listener.get());
    if (!accepted) return fail("could not accept the terminal supervisor: " + accepted.error().text);
    if (!accepted->has_value()) {
      std::this_thread::sleep_for(limits.poll_interval);
      continue;
    }
    platform::Accepted peer = std::move(**accepted);
    if (!peer.peer.is_loopback()) continue;  // closed as it goes out of scope
    const int fd = peer.connection.get();
    if (auto blocking = platform::set_blocking(fd); !blocking) {
      return fail("could not configure supervisor authentication: " + blocking.error().text);
    }
    if (auto timeout = platform::set_receive_timeout(fd, limits.line_timeout); !timeout) {
      return fail("could not configure supervisor authentication: " + timeout.error().text);
    }
    auto line = read_line(fd, std::chrono::steady_clock::now() + limits.line_timeout);
    if (!line) return line.error();
    if (*line != expected) continue;
    if (auto cleared = platform::set_receive_timeout(fd, std::chrono::milliseconds(0)); !cleared) {
      return fail("could not configure the terminal crash lease: " + cleared.error().text);
    }
    return std::move(peer.connection);
  }
  return fail("terminal supervisor did not become ready");
}

Result<std::string> read_supervisor_line(int fd) {
  return read_line(fd, std::nullopt);
}

Result<void> authorize_provider_launch(int lease_fd, std::string_view run_nonce) {
  if (!is_valid_nonce(run_nonce)) return fail("terminal supervisor nonce was invalid");
  std::string line = lease_protocol::start_line(run_nonce);
  line.push_back('\n');
  if (auto sent = platform::send_all(lease_fd, line); !sent) {
    return fail("could not authorize the terminal provider launch: " + sent.error().text);
  }
  return {};
}

void release_supervisor_listener(SupervisorListener& listener) {
  listener.listener.reset();
  listener.address.clear();
  listener.terminal_id.clear();
  listener.run_nonce.clear();
}

}  // namespace zentravo::terminals

#include "terminals/supervisor/supervisor_lease.hpp"

#include <cerrno>
#include <chrono>
#include <optional>

#include "common/os_error.hpp"
#include "common/text.hpp"
#include "platform/os/socket.hpp"
#include "platform/os/spawn.hpp"
#include "terminals/watchdog/lease_protocol.hpp"

namespace zentravo::terminals {
namespace {

constexpr std::size_t kMaxHandshakeLine = 512;
constexpr const char* kNotReady = "terminal supervisor did not become ready";

// Reads one handshake line. With a deadline the whole line is bound by it: a receive timeout alone restarts
// with every byte, so a peer trickling bytes could hold a launch, and the operation lock, for minutes.
// `silent` stays true while not a byte has arrived.
Result<std::string> read_line(int fd, std::optional<std::chrono::steady_clock::time_point> deadline,
                              bool& silent) {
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
    silent = false;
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

Result<SupervisorListener> open_supervisor_listener(std::string terminal_id, std::string run_nonce) {
  auto pair = platform::open_socket_pair();
  if (!pair) return fail("could not open the terminal supervisor lease: " + pair.error().text);
  SupervisorListener listener;
  listener.desktop_end = std::move(pair->ours);
  listener.supervisor_end = std::move(pair->theirs);
  listener.address = lease_protocol::descriptor_argument(platform::kInheritedDescriptor);
  listener.terminal_id = std::move(terminal_id);
  listener.run_nonce = std::move(run_nonce);
  return listener;
}

void hand_over_supervisor_end(SupervisorListener& listener) {
  listener.supervisor_end.reset();
}

Result<platform::UniqueFd> accept_supervisor_lease(SupervisorListener& listener,
                                                   const LeaseAcceptLimits& limits) {
  // While this process holds the supervisor's end too, a supervisor that died would never show as the
  // end of the stream, only as the deadline.
  hand_over_supervisor_end(listener);
  if (!listener.desktop_end) return fail(kNotReady);
  const int fd = listener.desktop_end.get();
  bool silent = true;
  auto line = read_line(fd, std::chrono::steady_clock::now() + limits.ready_deadline, silent);
  if (!line) return silent ? fail(kNotReady) : line.error();
  // The one peer there is said something else: no other can come to say it right.
  if (*line != lease_protocol::ready_line(listener.run_nonce, listener.terminal_id)) return fail(kNotReady);
  if (auto cleared = platform::set_receive_timeout(fd, std::chrono::milliseconds(0)); !cleared) {
    return fail("could not configure the terminal crash lease: " + cleared.error().text);
  }
  return std::move(listener.desktop_end);
}

Result<std::string> read_supervisor_line(int fd) {
  bool silent = true;
  return read_line(fd, std::nullopt, silent);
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
  listener.desktop_end.reset();
  listener.supervisor_end.reset();
  listener.address.clear();
  listener.terminal_id.clear();
  listener.run_nonce.clear();
}

}  // namespace zentravo::terminals

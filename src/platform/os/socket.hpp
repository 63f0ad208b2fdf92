#pragma once
// Blocking loopback TCP for the helper modes and the desktop's side of their leases: numeric addresses
// only (no name lookup), timeouts on connect and receive, every descriptor close-on-exec, every send
// with MSG_NOSIGNAL so a peer that went away is an error value, never SIGPIPE.
//
// Thread affinity: any thread; every call blocks at most as long as its timeout says.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/os/unique_fd.hpp"

namespace zentravo::platform {

// An IPv4 or IPv6 address with its port. It holds the bytes of the system's socket address, which only
// the platform layer reads, so no caller depends on the system's socket types.
class SocketAddress {
 public:
  // IPv4 127.0.0.0/8, or exactly IPv6 ::1.
  bool is_loopback() const;

 private:
  friend struct SocketAddressBytes;
  // As large as the system's largest socket address (checked where it is read).
  std::array<std::byte, 128> storage_{};
  std::uint32_t length_ = 0;
};

// "a.b.c.d:port" or "[ipv6]:port"; nothing else (a host name is refused, not looked up).
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// Connects within `timeout`; the socket returned is blocking. The error is the system's text.
Result<UniqueFd> connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds timeout);

// A receive timeout of zero waits without limit.
Result<void> set_receive_timeout(int fd, std::chrono::milliseconds timeout);
Result<void> set_blocking(int fd);
// A send timeout: a send that cannot go on within it fails.
Result<void> set_send_timeout(int fd, std::chrono::milliseconds timeout);

// The system resolver's stream addresses for a host (a name, a numeric IPv4 address, or an IPv6 address
// without brackets) and a port, in the resolver's order. The error is the resolver's own text.
Result<std::vector<SocketAddress>> resolve_stream_addresses(const std::string& host, std::uint16_t port);

struct Accepted {
  UniqueFd connection;
  SocketAddress peer;
};
// One non-blocking accept: nothing waiting gives an empty optional.
Result<std::optional<Accepted>> try_accept(int listener_fd);

enum class ReceiveStatus { data, would_block, end_of_stream, error };
struct Received {
  ReceiveStatus status = ReceiveStatus::error;
  std::size_t size = 0;  // for `data`
  int error = 0;         // errno for `error`
};
// One recv(2); EINTR is retried. A receive timeout shows as `would_block`.
Received receive_some(int fd, char* buffer, std::size_t capacity);
// The same receive without waiting, whatever the socket's mode: what has already arrived, or
// `would_block`.
Received receive_now(int fd, char* buffer, std::size_t capacity);

// Sends every byte or fails with the system's text.
Result<void> send_all(int fd, std::string_view bytes);
// One send(2) of what the connection takes now (EINTR is retried): the count of bytes sent, or the
// system's text. A send timeout that passes before any byte was taken is an error.
Result<std::size_t> send_some(int fd, std::string_view bytes);

// shutdown(2) of both directions; errors are the caller's to ignore.
Result<void> shutdown_both(int fd);

// A second, close-on-exec descriptor of the same connection.
Result<UniqueFd> duplicate_descriptor(int fd);

// Two connected local stream sockets, both close-on-exec: a channel to one child, which is handed one
// end at its start (`SpawnSpec::inherited_socket`) while the other stays here. Nothing listens, so no
// other process, of this user or another, has anything to connect to.
struct SocketPair {
  UniqueFd ours;
  UniqueFd theirs;
};
Result<SocketPair> open_socket_pair();

// Takes over a descriptor this process was started with, as the end of such a pair: it must be a local
// stream socket whose peer runs as this process's own user. It is made close-on-exec at once, so that
// no program this process starts holds it. Errors: the system's text for a descriptor that is not open,
// "the inherited descriptor was not a local stream socket", "the inherited descriptor's peer was
// another user".
Result<UniqueFd> adopt_inherited_socket(int fd);

}  // namespace zentravo::platform

/*
 * Wraps stream sockets so that callers see descriptors, addresses and error values instead of
 * system types. Addresses enter through parsing, the resolver or an accept, are stored as raw
 * bytes by SocketAddressBytes, and go back to the system in connect_with_timeout. The send and
 * receive functions take a bare descriptor and retry when a signal interrupts them. How long they
 * may wait is state of the socket itself, set beforehand through the timeout and blocking calls.
 */
#include "platform/os/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/os_error.hpp"

namespace zentravo::platform {
namespace {

// Digits only, so a sign or a space is refused, while leading zeros pass: "00080" is 80. The limit
// of five characters keeps value at 99999 or less, so it cannot overflow before the range check,
// which refuses "70000".
std::optional<in_port_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<in_port_t>(value);
}

// Returns 0 once poll reports something, otherwise an errno value. The deadline is fixed at entry,
// so interrupted polls do not extend the wait. Less than a whole millisecond left counts as
// expired, and a timeout of zero gives ETIMEDOUT without polling. Error and hang-up conditions
// also end the wait with 0, so the caller must still ask the socket how it went.
int wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return 0;
    if (n == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

// The one reader and writer of a SocketAddress's bytes. They are copied in and out rather than read in
// place, so no socket type is ever read through a byte array.
struct SocketAddressBytes {
  // storage_of copies sizeof(sockaddr_storage) bytes out of storage_, so the two sizes have to
  // agree.
  static_assert(sizeof(SocketAddress::storage_) == sizeof(sockaddr_storage));

  static SocketAddress copy_of(const void* address, socklen_t length) {
    SocketAddress out;
    std::memcpy(out.storage_.data(), address, std::min<std::size_t>(length, out.storage_.size()));
    out.length_ = length;
    return out;
  }
  static sockaddr_storage storage_of(const SocketAddress& address) {
    sockaddr_storage storage{};
    std::memcpy(&storage, address.storage_.data(), sizeof storage);
    return storage;
  }
  static socklen_t length_of(const SocketAddress& address) { return address.length_; }
};

bool SocketAddress::is_loopback() const {
  const sockaddr_storage storage = SocketAddressBytes::storage_of(*this);
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  // Other families end here, including the zeroed family of a default-constructed address.
  return false;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // In "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6. The bounds test comes before text[close + 1] is read.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    const std::string host(text.substr(1, close - 1));
    const auto port = parse_port(text.substr(close + 2));
    sockaddr_in6 v6{};
    if (!port || ::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(*port);
    return SocketAddressBytes::copy_of(&v6, sizeof v6);
  }
  // An IPv6 address without brackets is refused too: "::1:80" splits into "::1" and "80", and
  // inet_pton does not accept "::1" as IPv4.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const auto port = parse_port(text.substr(colon + 1));
  sockaddr_in v4{};
  // inet_pton takes only the dotted-quad form, so "localhost" or "127.1" never reach a resolver.
  if (!port || ::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) return std::nullopt;
  v4.sin_family = AF_INET;
  v4.sin_port = htons(*port);
  return SocketAddressBytes::copy_of(&v4, sizeof v4);
}

Result<UniqueFd> connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds timeout) {
  const sockaddr_storage storage = SocketAddressBytes::storage_of(address);
  // Non-blocking from the start, so that connect returns at once and the wait can be bounded by
  // wait_for.
  UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(os_error_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage),
                SocketAddressBytes::length_of(address)) != 0) {
    // After EINTR the connection attempt goes on in the background, just as with EINPROGRESS, so
    // both are waited for and connect is not called again.
    if (errno != EINPROGRESS && errno != EINTR) return fail(os_error_text(errno));
    if (const int waited = wait_for(fd.get(), POLLOUT, timeout); waited != 0)
      return fail(os_error_text(waited));
    // A finished wait says only that the attempt is over. SO_ERROR holds its outcome: 0 for
    // connected, or an error such as ECONNREFUSED.
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return fail(os_error_text(errno));
    if (error != 0) return fail(os_error_text(error));
  }
  if (auto blocking = set_blocking(fd.get()); !blocking) return blocking.error();
  return fd;
}

Result<void> set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  // Whole seconds and the remainder in microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> set_blocking(int fd) {
  // The current flags are read first so that clearing O_NONBLOCK leaves the others as they are.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> set_send_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  // The same split as for receiving; here too a zero timeout means no limit.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return fail(os_error_text(errno));
  return {};
}

Result<std::vector<SocketAddress>> resolve_stream_addresses(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  // The service is a decimal port, so no service name has to be looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM only says that the cause is in errno; the other codes have a text of their own.
    if (rc == EAI_SYSTEM) return fail(os_error_text(errno));
    return fail(::gai_strerror(rc));
  }
  std::vector<SocketAddress> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // An address larger than storage_ would be cut short by copy_of, so it is left out.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    addresses.push_back(SocketAddressBytes::copy_of(a->ai_addr, a->ai_addrlen));
  }
  ::freeaddrinfo(found);
  return addresses;
}

Result<std::optional<Accepted>> try_accept(int listener_fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  for (;;) {
    // The listener must already be non-blocking, or this call waits for a connection. SOCK_CLOEXEC
    // applies to the accepted socket.
    const int fd = ::accept4(listener_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd >= 0)
      return std::optional<Accepted>(Accepted{UniqueFd(fd), SocketAddressBytes::copy_of(&peer, len)});
    if (errno == EINTR) continue;
    // A connection that was reset while queued is not the listener's failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return std::optional<Accepted>();
    return fail(os_error_text(errno));
  }
}

namespace {

// Turns the result of recv into a status. The capacity must be above zero: a stream recv into an
// empty buffer returns 0, which would read as the end of the stream. Flags are what separates the
// two callers, and a receive timeout arrives as EAGAIN.
Received receive_with(int fd, char* buffer, std::size_t capacity, int flags) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, capacity, flags);
    if (n > 0) return {ReceiveStatus::data, static_cast<std::size_t>(n), 0};
    if (n == 0) return {ReceiveStatus::end_of_stream, 0, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReceiveStatus::would_block, 0, errno};
    return {ReceiveStatus::error, 0, errno};
  }
}

}  // namespace

Received receive_some(int fd, char* buffer, std::size_t capacity) {
  return receive_with(fd, buffer, capacity, 0);
}

Received receive_now(int fd, char* buffer, std::size_t capacity) {
  return receive_with(fd, buffer, capacity, MSG_DONTWAIT);
}

Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // The kernel may take only part: if 4 of 10 bytes went out, the loop goes on with the other 6.
    // On a later failure the caller does not learn how many were sent.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> send_some(int fd, std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

Result<void> shutdown_both(int fd) {
  if (::shutdown(fd, SHUT_RDWR) != 0) return fail(os_error_text(errno));
  return {};
}

Result<UniqueFd> duplicate_descriptor(int fd) {
  // Both descriptors refer to one socket, so set_blocking or shutdown_both on either affects the
  // other, and the connection stays open until both are closed.
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return fail(os_error_text(errno));
  return copy;
}

Result<SocketPair> open_socket_pair() {
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return fail(os_error_text(errno));
  return SocketPair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

Result<UniqueFd> adopt_inherited_socket(int fd) {
  if (fd < 0) return fail(os_error_text(EBADF));
  const int flags = ::fcntl(fd, F_GETFD);
  // Up to this check the descriptor still belongs to the caller, and a failure returns without
  // closing it.
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return fail(os_error_text(errno));
  // Owned from here on: whatever the checks say, the descriptor is closed with the handle.
  UniqueFd adopted(fd);
  int domain = 0;
  int type = 0;
  socklen_t length = sizeof domain;
  // The tests run left to right and stop at the first failure. getsockopt writes back through
  // length, so it is set again before the type is read.
  const bool local_stream =
      ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX &&
      (length = sizeof type, ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0) &&
      type == SOCK_STREAM;
  if (!local_stream) return fail("the inherited descriptor was not a local stream socket");
  ucred peer{};
  length = sizeof peer;
  // For a socket pair the kernel reports the credentials of the process that created it, as they
  // were at that moment.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return fail(os_error_text(errno));
  if (peer.uid != ::geteuid()) return fail("the inherited descriptor's peer was another user");
  return adopted;
}

}  // namespace zentravo::platform

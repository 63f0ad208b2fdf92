#include "platform/desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "platform/os/socket.hpp"

namespace zentravo::platform {
namespace {

sockaddr_un abstract_address(const std::string& key, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t n = std::min(key.size(), sizeof(addr.sun_path) - 1);
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, key.data(), n);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return addr;
}

// Whether the connected peer runs as this desktop's user; anyone else is refused and named in the log.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) {
    log_problem("desktop",
                "refused a hand-over whose sender could not be identified: " + os_error_text(errno));
    return false;
  }
  if (cred.uid != ::geteuid()) {
    log_problem("desktop", "refused a hand-over from another user (uid " + std::to_string(cred.uid) +
                               ", pid " + std::to_string(cred.pid) + ")");
    return false;
  }
  return true;
}

// Whether the desktop listening on the name runs as this user. Anyone can bind an abstract name first,
// so a start checks who listens before it sends a single byte: a launch link may carry an
// authorization code, and the working folder tells where the user works.
Result<void> check_listener_is_same_user(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) {
    return fail("could not tell who holds the single-instance name: " + os_error_text(errno));
  }
  if (cred.uid != ::geteuid()) {
    return fail("the single-instance name is held by a process of another user (uid " +
                std::to_string(cred.uid) + ", pid " + std::to_string(cred.pid) +
                "); nothing was handed over to it");
  }
  return {};
}

enum class ReadEnd { complete, refused, stopping };

// Reads one peer's hand-over up to its end of stream, within one deadline for the whole of it, so a
// peer that trickles bytes cannot hold the queue. `wake` ends the wait when the instance goes away.
ReadEnd read_hand_over(int fd, int wake, std::chrono::milliseconds deadline, std::string& bytes) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) {
      log_problem("desktop", "refused a hand-over that was not complete within " +
                                 std::to_string(deadline.count()) + " ms");
      return ReadEnd::refused;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno != EINTR) return ReadEnd::refused;
    if (ready <= 0) continue;
    if (fds[1].revents != 0) return ReadEnd::stopping;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return ReadEnd::complete;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return ReadEnd::refused;
    }
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > SingleInstance::kMaxHandOverBytes) {
      log_problem("desktop", "refused a hand-over larger than " +
                                 std::to_string(SingleInstance::kMaxHandOverBytes) + " bytes");
      return ReadEnd::refused;
    }
  }
}

}  // namespace

std::string SingleInstance::instance_key(std::string_view identifier, std::string_view data_root) {
  // FNV-1a of the data root keeps two desktops with separate data roots (tests, other users' homes)
  // apart while the name stays short.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data_root) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return "zentravo/" + std::to_string(::getuid()) + "/" + std::string(identifier.substr(0, 60)) + "/" + hex;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& key,
                                                                const std::string& cwd,
                                                                const std::vector<std::string>& args) {
  socklen_t length = 0;
  const sockaddr_un addr = abstract_address(key, length);
  // A start that loses the race to bind connects instead; the winner may not be listening yet, so a
  // refused connection is retried briefly before this start gives up.
  for (int attempt = 0; attempt < 50; ++attempt) {
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return fail("could not create the single-instance socket: " + os_error_text(errno));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), length) == 0) {
      if (::listen(listener.get(), 16) != 0)
        return fail("could not listen for other starts: " + os_error_text(errno));
      return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(listener)));
    }
    if (errno != EADDRINUSE)
      return fail("could not bind the single-instance socket: " + os_error_text(errno));

    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client) return fail("could not create the single-instance socket: " + os_error_text(errno));
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), length) == 0) {
      if (auto same_user = check_listener_is_same_user(client.get()); !same_user) return same_user.error();
      const nlohmann::json message = {{"cwd", cwd}, {"args", args}};
      const std::string bytes = write_json(message);
      // The running desktop would drop it after reading, and this start could not tell: say so here.
      if (bytes.size() > kMaxHandOverBytes) {
        return fail("could not hand over to the running desktop: the arguments take " +
                    std::to_string(bytes.size()) + " bytes, more than the " +
                    std::to_string(kMaxHandOverBytes) + " it accepts");
      }
      if (auto sent = send_all(client.get(), bytes); !sent)
        return fail("could not hand over to the running desktop: " + sent.error().text);
      ::shutdown(client.get(), SHUT_WR);
      // Wait until the running instance has read everything and closed, so the hand-over is complete
      // when this process exits.
      char sink[64];
      pollfd p{client.get(), POLLIN, 0};
      while (::poll(&p, 1, 5000) > 0 && ::recv(client.get(), sink, sizeof sink, 0) > 0) {
      }
      return std::unique_ptr<SingleInstance>();
    }
    if (errno != ECONNREFUSED && errno != EAGAIN) {
      return fail("could not reach the running desktop: " + os_error_text(errno));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("could not reach the running desktop: it did not accept the hand-over");
}

void SingleInstance::listen(Handler handler, std::chrono::milliseconds deadline) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  wake_.reset(pipe_fds[0]);
  wake_write_.reset(pipe_fds[1]);
  thread_ = std::jthread([this, handler = std::move(handler), deadline] {
    for (;;) {
      pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      UniqueFd client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      if (!peer_is_same_user(client.get())) continue;
      std::string bytes;
      const ReadEnd end = read_hand_over(client.get(), wake_.get(), deadline, bytes);
      if (end == ReadEnd::stopping) return;
      if (end != ReadEnd::complete) continue;
      // Read by the reading rules every received document follows: a hand-over that names a member
      // twice is not one this program wrote, and is dropped like any other malformed one.
      auto message = parse_json(bytes);
      if (!message || !message->is_object() || !refuse_repeated_members(*message)) continue;
      const JsonValue* cwd = message->find("cwd");
      const JsonValue* listed = message->find("args");
      if (cwd == nullptr || !cwd->is_string() || listed == nullptr || !listed->is_array()) continue;
      std::vector<std::string> args;
      for (const JsonValue& a : listed->elements) {
        if (a.is_string()) args.emplace_back(a.string_text());
      }
      // Nothing may escape this thread: a failed hand-over is reported and the next one still served.
      try {
        handler(std::string(cwd->string_text()), std::move(args));
      } catch (const std::exception& e) {
        log_problem("desktop",
                    std::string("could not take over the arguments of another start: ") + e.what());
      }
    }
  });
}

SingleInstance::~SingleInstance() {
  wake_write_.reset();
  if (thread_.joinable()) thread_.join();
}

}  // namespace zentravo::platform

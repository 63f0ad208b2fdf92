#include "platform/desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "platform/os/paths.hpp"

namespace zentravo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The socket's folder must keep every other user out: it is what stops another user from taking the
// name first or reaching the desktop at all.
Result<void> check_private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail("it is not a folder");
  if (st.st_uid != ::geteuid()) {
    return fail("it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & 07777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(std::string("its mode is ") + mode + ", not 0700");
  }
  return {};
}

// FNV-1a of the data root keeps two desktops with separate data roots (tests, other homes) apart in
// one runtime folder while the name stays short.
std::string data_root_tag(const std::filesystem::path& data_root) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data_root.string()) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.empty() || text.size() >= sizeof addr.sun_path) {
    return fail("the single-instance socket path " + text + " is longer than the " +
                std::to_string(sizeof addr.sun_path - 1) + " bytes a socket path may have");
  }
  std::memcpy(addr.sun_path, text.data(), text.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  return addr;
}

std::optional<ucred> peer_credentials(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred)
    return std::nullopt;
  return cred;
}

// Whether the desktop listening on the name runs as this user. Only this user can create the socket in
// its folder, yet a start still checks who listens before it sends a single byte: a launch link may
// carry an authorization code, and the working folder tells where the user works.
Result<void> check_listener_is_same_user(int fd) {
  const auto cred = peer_credentials(fd);
  if (!cred) return fail("could not tell who holds the single-instance name: " + os_error_text(errno));
  if (cred->uid != ::geteuid()) {
    return fail("the single-instance name is held by a process of another user (uid " +
                std::to_string(cred->uid) + ", pid " + std::to_string(cred->pid) +
                "); nothing was handed over to it");
  }
  return {};
}

int millis_until(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits for `events` on `fd` until `until`; false when the time ran out first.
bool wait_for(int fd, short events, Clock::time_point until) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, millis_until(until));
    if (ready > 0) return true;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || Clock::now() >= until) return false;
  }
}

std::string deadline_text(std::chrono::milliseconds deadline) {
  return std::to_string(deadline.count()) + " ms";
}

enum class HandOver { delivered, not_listening };

// One try at handing the arguments over to the desktop that holds the lock: connect without waiting
// (a full queue or a desktop not listening yet is `not_listening`, to be tried again), then send and
// wait for the desktop to close, both until `until`.
Result<HandOver> hand_over(const sockaddr_un& addr, socklen_t length, const std::string& bytes,
                           Clock::time_point until, std::chrono::milliseconds deadline) {
  // The running desktop would drop it after reading, and this start could not tell: say so here, before
  // the desktop hears of it at all.
  if (bytes.size() > SingleInstance::kMaxHandOverBytes) {
    return fail("could not hand over to the running desktop: the arguments take " +
                std::to_string(bytes.size()) + " bytes, more than the " +
                std::to_string(SingleInstance::kMaxHandOverBytes) + " it accepts");
  }
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!client) return fail("could not create the single-instance socket: " + os_error_text(errno));
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    if (errno == ECONNREFUSED || errno == ENOENT || errno == EAGAIN || errno == EINTR)
      return HandOver::not_listening;
    if (errno != EINPROGRESS) return fail("could not reach the running desktop: " + os_error_text(errno));
    int error = 0;
    socklen_t size = sizeof error;
    if (!wait_for(client.get(), POLLOUT, until) ||
        ::getsockopt(client.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      return HandOver::not_listening;
    }
  }
  if (auto same_user = check_listener_is_same_user(client.get()); !same_user) return same_user.error();
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(client.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int error = n < 0 ? errno : EAGAIN;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK)
      return fail("could not hand over to the running desktop: " + os_error_text(error));
    if (wait_for(client.get(), POLLOUT, until)) continue;
    return fail("could not reach the running desktop: it took no hand-over within " +
                deadline_text(deadline));
  }
  ::shutdown(client.get(), SHUT_WR);
  // The hand-over is complete once the running desktop has read everything and closed.
  char sink[64];
  for (;;) {
    if (!wait_for(client.get(), POLLIN, until)) {
      return fail("could not reach the running desktop: it did not take the hand-over within " +
                  deadline_text(deadline));
    }
    const ssize_t n = ::recv(client.get(), sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
      return HandOver::delivered;
  }
}

// What the listener refuses, logged at most once an interval: a flood of refused peers costs a line a
// second with the count of the others, never a line each.
class RefusalLog {
 public:
  void refused(const std::string& text) {
    const auto now = Clock::now();
    if (logged_ && now - last_ < SingleInstance::kRefusalLogInterval) {
      ++held_;
      return;
    }
    std::string line = text;
    if (held_ > 0) line += " (and " + std::to_string(held_) + " more refused since the last report)";
    log_problem("desktop", line);
    logged_ = true;
    last_ = now;
    held_ = 0;
  }
  // How long the accept loop may wait before the count held back is due; -1 when none is held back.
  int wait_millis() const {
    if (held_ == 0) return -1;
    return millis_until(last_ + SingleInstance::kRefusalLogInterval);
  }
  void report_held() {
    if (held_ == 0) return;
    log_problem("desktop", "refused " + std::to_string(held_) + " more hand-overs since the last report");
    last_ = Clock::now();
    held_ = 0;
  }

 private:
  bool logged_ = false;
  Clock::time_point last_{};
  std::size_t held_ = 0;
};

// Whether the connected peer runs as this desktop's user; anyone else is refused.
std::optional<std::string> refuse_other_user(int fd) {
  const auto cred = peer_credentials(fd);
  if (!cred) return "refused a hand-over whose sender could not be identified: " + os_error_text(errno);
  if (cred->uid != ::geteuid()) {
    return "refused a hand-over from another user (uid " + std::to_string(cred->uid) + ", pid " +
           std::to_string(cred->pid) + ")";
  }
  return std::nullopt;
}

enum class ReadEnd { complete, refused, stopping };

// Reads one peer's hand-over up to its end of stream, within one deadline for the whole of it, so a
// peer that trickles bytes cannot hold the queue. `wake` ends the wait when the instance goes away.
ReadEnd read_hand_over(int fd, int wake, std::chrono::milliseconds deadline, std::string& bytes,
                       std::string& refusal) {
  const auto until = Clock::now() + deadline;
  char buf[4096];
  for (;;) {
    if (Clock::now() >= until) {
      refusal =
          "refused a hand-over that was not complete within " + std::to_string(deadline.count()) + " ms";
      return ReadEnd::refused;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, 2, std::max(1, millis_until(until)));
    if (ready < 0 && errno != EINTR) {
      refusal = "refused a hand-over that could not be read: " + os_error_text(errno);
      return ReadEnd::refused;
    }
    if (ready <= 0) continue;
    if (fds[1].revents != 0) return ReadEnd::stopping;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return ReadEnd::complete;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      refusal = "refused a hand-over that could not be read: " + os_error_text(errno);
      return ReadEnd::refused;
    }
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > SingleInstance::kMaxHandOverBytes) {
      refusal =
          "refused a hand-over larger than " + std::to_string(SingleInstance::kMaxHandOverBytes) + " bytes";
      return ReadEnd::refused;
    }
  }
}

struct HandedOver {
  std::string cwd;
  std::vector<std::string> args;
};

// Read by the reading rules every received document follows: a hand-over that names a member twice is
// not one this program wrote, and is refused like any other malformed one.
std::optional<HandedOver> read_hand_over_message(std::string_view bytes) {
  auto message = parse_json(bytes);
  if (!message || !message->is_object() || !refuse_repeated_members(*message)) return std::nullopt;
  const JsonValue* cwd = message->find("cwd");
  const JsonValue* listed = message->find("args");
  if (cwd == nullptr || !cwd->is_string() || listed == nullptr || !listed->is_array()) return std::nullopt;
  HandedOver out{std::string(cwd->string_text()), {}};
  for (const JsonValue& a : listed->elements) {
    if (a.is_string()) out.args.emplace_back(a.string_text());
  }
  return out;
}

}  // namespace

Result<std::filesystem::path> SingleInstance::socket_path(std::string_view identifier,
                                                          const std::filesystem::path& data_root) {
  const std::string name(identifier.substr(0, 60));
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    const std::filesystem::path folder(runtime);
    Result<void> usable = fail("it is not an absolute path");
    if (folder.is_absolute()) usable = check_private_folder(folder);
    if (usable) return folder / (name + "-" + data_root_tag(data_root) + ".sock");
    log_problem("desktop", "the runtime folder " + folder.string() +
                               " does not hold the single-instance socket: " + usable.error().text +
                               "; the data folder holds it instead");
  }
  if (data_root.empty() || !data_root.is_absolute())
    return fail("there is no folder for the single-instance socket: no runtime folder and no data folder");
  return data_root / std::string(identifier) / "instance" / "desktop.sock";
}

// With the lock held nobody listens on the name: a socket file left there by a desktop that stopped
// without removing it is replaced.
Result<std::unique_ptr<SingleInstance>> SingleInstance::become_instance(const std::filesystem::path& path,
                                                                        UniqueFd lock) {
  socklen_t length = 0;
  auto addr = socket_address(path, length);
  if (!addr) return addr.error();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail("could not remove the single-instance socket left at " + path.string() + ": " +
                os_error_text(errno));
  }
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail("could not create the single-instance socket: " + os_error_text(errno));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), length) != 0)
    return fail("could not bind the single-instance socket: " + os_error_text(errno));
  if (::listen(listener.get(), 16) != 0)
    return fail("could not listen for other starts: " + os_error_text(errno));
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(listener), std::move(lock), path));
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& socket_path,
                                                                const std::string& cwd,
                                                                const std::vector<std::string>& args,
                                                                std::chrono::milliseconds deadline) {
  socklen_t length = 0;
  auto addr = socket_address(socket_path, length);
  if (!addr) return addr.error();
  const std::filesystem::path folder = socket_path.parent_path();
  std::error_code missing;
  if (!std::filesystem::exists(folder, missing)) {
    if (auto made = create_private_dir(folder); !made) {
      return fail("could not create the single-instance folder " + folder.string() + ": " +
                  made.error().text);
    }
  }
  if (auto usable = check_private_folder(folder); !usable) {
    return fail("the single-instance folder " + folder.string() + " cannot be used: " + usable.error().text);
  }
  const std::filesystem::path lock_path = socket_path.string() + ".lock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock)
    return fail("could not open the single-instance lock " + lock_path.string() + ": " +
                os_error_text(errno));

  const std::string bytes = write_json(nlohmann::json{{"cwd", cwd}, {"args", args}});
  const auto until = Clock::now() + deadline;
  // The lock is free exactly when no desktop lives: the one that holds it may still be starting, so a
  // start that finds it taken but nobody listening tries again until its deadline, taking the lock
  // itself should that desktop end meanwhile.
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return become_instance(socket_path, std::move(lock));
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return fail("could not lock " + lock_path.string() + ": " + os_error_text(errno));
    }
    auto handed = hand_over(*addr, length, bytes, until, deadline);
    if (!handed) return handed.error();
    if (*handed == HandOver::delivered) return std::unique_ptr<SingleInstance>();
    if (Clock::now() >= until) {
      return fail("could not reach the running desktop: it did not accept the hand-over within " +
                  deadline_text(deadline));
    }
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(20), until - Clock::now()));
  }
}

void SingleInstance::listen(Handler handler, std::chrono::milliseconds deadline) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  wake_.reset(pipe_fds[0]);
  wake_write_.reset(pipe_fds[1]);
  thread_ = std::jthread([this, handler = std::move(handler), deadline] {
    RefusalLog refusals;
    for (;;) {
      pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, refusals.wait_millis());
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (ready == 0) {
        refusals.report_held();
        continue;
      }
      if (fds[1].revents != 0) break;
      UniqueFd client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      if (auto refusal = refuse_other_user(client.get())) {
        refusals.refused(*refusal);
        continue;
      }
      std::string bytes;
      std::string refusal;
      const ReadEnd end = read_hand_over(client.get(), wake_.get(), deadline, bytes, refusal);
      if (end == ReadEnd::stopping) break;
      if (end == ReadEnd::refused) {
        refusals.refused(refusal);
        continue;
      }
      auto handed = read_hand_over_message(bytes);
      if (!handed) {
        refusals.refused("refused a hand-over that is not a start's message");
        continue;
      }
      // Nothing may escape this thread: a failed hand-over is reported and the next one still served.
      try {
        handler(std::move(handed->cwd), std::move(handed->args));
      } catch (const std::exception& e) {
        log_problem("desktop",
                    std::string("could not take over the arguments of another start: ") + e.what());
      }
    }
    refusals.report_held();
  });
}

SingleInstance::~SingleInstance() {
  wake_write_.reset();
  if (thread_.joinable()) thread_.join();
  // The lock is still held, so the file is this desktop's own; the next desktop would replace it anyway.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    log_problem("desktop", "could not remove the single-instance socket " + path_.string() + ": " +
                               os_error_text(errno));
  }
  socket_.reset();
  lock_.reset();
}

}  // namespace zentravo::platform

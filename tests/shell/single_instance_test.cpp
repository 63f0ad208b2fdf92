#include "platform/desktop/single_instance.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/app_config.hpp"
#include "support/subprocess.hpp"

namespace zentravo::platform {
namespace {

struct Received {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::vector<std::string>>> handovers;

  void add(std::string cwd, std::vector<std::string> args) {
    std::lock_guard g(lock);
    handovers.emplace_back(std::move(cwd), std::move(args));
    cv.notify_all();
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock g(lock);
    return cv.wait_for(g, limit, [&] { return handovers.size() >= n; });
  }
  std::vector<std::string> cwds() {
    std::lock_guard g(lock);
    std::vector<std::string> out;
    for (const auto& h : handovers) out.push_back(h.first);
    return out;
  }
};

// A socket path in a private folder of the test's own.
std::filesystem::path test_socket(const testing::TempDir& dir, std::string_view name = "desktop") {
  return std::filesystem::path(dir.path()) / (std::string(name) + ".sock");
}

sockaddr_un path_address(const std::filesystem::path& path, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  std::memcpy(addr.sun_path, text.data(), std::min(text.size(), sizeof(addr.sun_path) - 1));
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  return addr;
}

// A sender that is not a desktop start: it writes what the test gives it, as slowly as the test likes.
UniqueFd connect_raw(const std::filesystem::path& path) {
  socklen_t length = 0;
  const sockaddr_un addr = path_address(path, length);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) fd.reset();
  return fd;
}

// Sets an environment variable for one scope (none: unset), and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* was = std::getenv(name)) saved_ = was;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Sends everything it can (the desktop may close early) and waits until the desktop closes.
void send_and_finish(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char sink[64];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
  }
}

std::string hand_over_of_size(std::size_t size) {
  const std::string head = R"({"args":["zentravo-desktop-beta://env?preset=)";
  const std::string tail = R"("],"cwd":"/big"})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// What the desktop logs while the test runs; released even when an assertion ends the test early.
class CapturedStderr {
 public:
  CapturedStderr() { ::testing::internal::CaptureStderr(); }
  ~CapturedStderr() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
  }
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// A desktop start of this user that follows a suspect sender: once it is delivered, whatever the
// suspect sent has been dealt with, because hand-overs are served in the order they connect.
void hand_over_marker(const std::filesystem::path& path, Received& received, std::size_t expected) {
  auto marker = SingleInstance::acquire(path, "/marker", {});
  ASSERT_TRUE(marker) << marker.error().text;
  EXPECT_FALSE(*marker);
  ASSERT_TRUE(received.wait_for(expected, std::chrono::seconds(10)));
}

// Runs `child` in a process of user nobody (uid and gid 65534, no supplementary groups) and returns its
// exit code. Everything the child needs is made before the fork: after it only plain system calls are
// safe.
template <class Child>
int run_as_nobody(Child child) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(child());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::size_t count_of(const std::string& text, std::string_view piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

TEST(SingleInstance, SecondAcquireHandsOverToTheFirst) {
  testing::TempDir dir;
  const auto path = test_socket(dir);
  auto first = SingleInstance::acquire(path, "/", {});
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(*first);
  Received received;
  (*first)->listen([&](std::string cwd, std::vector<std::string> args) { received.add(cwd, args); });

  auto second = SingleInstance::acquire(path, "/work", {"zentravo-desktop-beta://env?preset=test", "x"});
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_FALSE(*second);
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.handovers[0].first, "/work");
  EXPECT_EQ(received.handovers[0].second,
            (std::vector<std::string>{"zentravo-desktop-beta://env?preset=test", "x"}));

  // Another name is another instance.
  auto other = SingleInstance::acquire(test_socket(dir, "other"), "/", {});
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other);

  // Once the first is gone, its socket file is too, and the name is free again.
  first->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  auto again = SingleInstance::acquire(path, "/", {});
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(*again);
}

// The socket lives where only this user can create or reach it: the runtime folder when it is this
// user's own with mode 0700, else a private folder of the data folder, which the first start makes.
TEST(SingleInstance, TheNameLivesInAFolderOnlyThisUserCanEnter) {
  testing::TempDir runtime;
  testing::TempDir config;
  const std::filesystem::path data_root = config.path();
  const std::filesystem::path fallback = data_root / "test.identifier" / "instance" / "desktop.sock";
  const std::filesystem::path open_folder = std::filesystem::path(runtime.path()) / "open";
  std::filesystem::create_directory(open_folder);
  std::filesystem::permissions(open_folder, std::filesystem::perms(0755));
  const std::filesystem::path plain_file = std::filesystem::path(runtime.path()) / "file";
  std::ofstream(plain_file) << "x";

  const struct {
    const char* name;
    std::optional<std::string> runtime_dir;
    bool in_runtime_dir;
  } rows[] = {
      {"own private runtime folder", runtime.path(), true},
      {"runtime folder open to others", open_folder.string(), false},
      {"runtime folder that is a file", plain_file.string(), false},
      {"relative runtime folder", "run/user", false},
      {"no runtime folder", std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env("XDG_RUNTIME_DIR", row.runtime_dir);
    CapturedStderr log;
    auto path = SingleInstance::socket_path("test.identifier", data_root);
    const std::string logged = log.take();
    ASSERT_TRUE(path) << path.error().text;
    if (row.in_runtime_dir) {
      EXPECT_EQ(path->parent_path(), std::filesystem::path(runtime.path()));
      EXPECT_TRUE(path->filename().string().starts_with("test.identifier-")) << *path;
      EXPECT_EQ(logged, "");
      // Two data roots keep two desktops apart in one runtime folder.
      EXPECT_NE(*SingleInstance::socket_path("test.identifier", "/elsewhere"), *path);
      continue;
    }
    EXPECT_EQ(*path, fallback);
    if (row.runtime_dir) {
      EXPECT_NE(logged.find("does not hold the single-instance socket"), std::string::npos) << logged;
    }
  }

  // The first start makes the private folder; one that is open to others is refused, not used.
  {
    auto first = SingleInstance::acquire(fallback, "/", {});
    ASSERT_TRUE(first) << first.error().text;
    ASSERT_TRUE(*first);
    EXPECT_EQ(std::filesystem::status(fallback.parent_path()).permissions(), std::filesystem::perms(0700));
  }
  std::filesystem::permissions(fallback.parent_path(), std::filesystem::perms(0755));
  auto refused = SingleInstance::acquire(fallback, "/", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "the single-instance folder " + fallback.parent_path().string() +
                                      " cannot be used: its mode is 0755, not 0700");
}

// A desktop that stopped without removing its socket file (killed, or the machine lost power) leaves
// the name taken by a file nobody listens on; the next start takes it over.
TEST(SingleInstance, AStaleSocketFileIsTakenOver) {
  testing::TempDir dir;
  const auto path = test_socket(dir);
  {
    socklen_t length = 0;
    const sockaddr_un addr = path_address(path, length);
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&addr), length), 0);
    ASSERT_EQ(::listen(stale.get(), 4), 0);
  }
  ASSERT_TRUE(std::filesystem::is_socket(path));

  auto first = SingleInstance::acquire(path, "/", {}, std::chrono::milliseconds(500));
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(*first);
  Received received;
  (*first)->listen([&](std::string cwd, std::vector<std::string> args) { received.add(cwd, args); });
  hand_over_marker(path, received, 1);
  EXPECT_EQ(received.cwds(), std::vector<std::string>{"/marker"});
}

// Whatever the desktop holding the name does (still starting, bound without listening, its queue full
// and never accepting, accepting into its queue and never reading), a start gives up within its
// deadline with a message instead of waiting for good.
TEST(SingleInstance, AStartIsBoundedWhateverTheRunningDesktopDoes) {
  enum class Holder { not_bound, bound_only, queue_full, never_reads };
  const struct {
    const char* name;
    Holder holder;
  } rows[] = {
      {"nothing bound yet", Holder::not_bound},
      {"bound without listening", Holder::bound_only},
      {"queue full, never accepting", Holder::queue_full},
      {"queued, never reading", Holder::never_reads},
  };
  constexpr auto kDeadline = std::chrono::milliseconds(500);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    const auto path = test_socket(dir);
    // The holder's lock, as a desktop holds it for its whole life.
    UniqueFd lock(::open((path.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    socklen_t length = 0;
    const sockaddr_un addr = path_address(path, length);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    std::vector<UniqueFd> queued;
    if (row.holder != Holder::not_bound) {
      ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), length), 0);
    }
    if (row.holder == Holder::queue_full) {
      ASSERT_EQ(::listen(listener.get(), 0), 0);
      for (int i = 0; i < 64; ++i) {
        UniqueFd filler(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(filler.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) break;
        queued.push_back(std::move(filler));
      }
    }
    if (row.holder == Holder::never_reads) {
      ASSERT_EQ(::listen(listener.get(), 16), 0);
    }

    const auto started = std::chrono::steady_clock::now();
    auto start = SingleInstance::acquire(path, "/", {"zentravo-desktop-beta://env?preset=x"}, kDeadline);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(start);
    EXPECT_TRUE(start.error().text.starts_with("could not reach the running desktop: "))
        << start.error().text;
    EXPECT_LT(took, kDeadline + std::chrono::seconds(2));
  }
}

// Only this user can enter the socket's folder, so a process of another user can neither take the
// name first, nor replace the socket or its lock, nor reach the desktop. Should the folder be opened up
// all the same, the desktop still serves only its own user, and says whom it refused.
TEST(SingleInstance, AnotherUserCannotTakeReplaceOrReachTheName) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  testing::TempDir dir;
  const auto path = test_socket(dir);
  auto first = SingleInstance::acquire(path, "/", {});
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(*first);
  Received received;
  CapturedStderr log;
  (*first)->listen([&](std::string cwd, std::vector<std::string> args) { received.add(cwd, args); });

  socklen_t length = 0;
  const sockaddr_un addr = path_address(path, length);
  const std::string lock_path = path.string() + ".lock";
  const std::string squat_path = (std::filesystem::path(dir.path()) / "squat.sock").string();
  sockaddr_un squat{};
  squat.sun_family = AF_UNIX;
  std::memcpy(squat.sun_path, squat_path.data(), squat_path.size());
  const auto squat_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + squat_path.size() + 1);
  const std::string bytes =
      R"({"args":["zentravo-desktop-beta://auth/callback?code=stolen"],"cwd":"/intruder"})";

  // Each way in, tried as nobody: the child's exit code says which one got through.
  const int attempts = run_as_nobody([&] {
    int got_through = 0;
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&addr), length) == 0) got_through |= 1;
    const int squatter = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(squatter, reinterpret_cast<const sockaddr*>(&squat), squat_length) == 0) got_through |= 2;
    if (::unlink(path.c_str()) == 0) got_through |= 4;
    if (::open(lock_path.c_str(), O_RDWR | O_CLOEXEC) >= 0) got_through |= 8;
    return got_through;
  });
  EXPECT_EQ(attempts, 0);
  EXPECT_TRUE(std::filesystem::is_socket(path));

  // The folder and the socket opened to everyone, as a careless hand might.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0711));
  std::filesystem::permissions(path, std::filesystem::perms(0777));
  const int sent = run_as_nobody([&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) return 3;
    send_and_finish(fd, bytes);
    return 0;
  });
  ASSERT_EQ(sent, 0) << "the child did not reach the opened-up socket as nobody";
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0700));
  hand_over_marker(path, received, 1);
  const std::string logged = log.take();
  EXPECT_EQ(received.cwds(), std::vector<std::string>{"/marker"});
  EXPECT_NE(logged.find("refused a hand-over from another user (uid 65534"), std::string::npos) << logged;
}

// A runtime folder that belongs to another user is not this user's private folder, whatever its mode:
// the socket goes to the data folder instead.
TEST(SingleInstance, ARuntimeFolderOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  testing::TempDir runtime;
  ASSERT_EQ(::chown(runtime.path().c_str(), 65534, 65534), 0);
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
  CapturedStderr log;
  auto path = SingleInstance::socket_path("test.identifier", "/data");
  const std::string logged = log.take();
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(*path, std::filesystem::path("/data/test.identifier/instance/desktop.sock"));
  EXPECT_NE(logged.find("it belongs to another user (uid 65534)"), std::string::npos) << logged;
}

// A flood of connections that are no hand-overs costs the desktop a line a second, each with the count
// of those refused since the line before, never a line each; and a real start still gets through.
TEST(SingleInstance, AFloodOfRefusedHandOversIsLoggedAtMostOnceASecond) {
  testing::TempDir dir;
  const auto path = test_socket(dir);
  auto first = SingleInstance::acquire(path, "/", {});
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(*first);
  Received received;
  CapturedStderr log;
  (*first)->listen([&](std::string cwd, std::vector<std::string> args) { received.add(cwd, args); });

  std::atomic<std::size_t> refused{0};
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    std::vector<std::jthread> flood;
    for (int t = 0; t < 4; ++t) {
      flood.emplace_back([&] {
        while (std::chrono::steady_clock::now() < until) {
          UniqueFd fd = connect_raw(path);
          if (!fd) continue;
          send_and_finish(fd.get(), "not a hand-over");
          ++refused;
        }
      });
    }
  }
  hand_over_marker(path, received, 1);
  first->reset();  // the count held back is reported as the listener ends
  const std::string logged = log.take();

  EXPECT_EQ(received.cwds(), std::vector<std::string>{"/marker"});
  ASSERT_GT(refused.load(), 50u);
  const std::size_t lines = count_of(logged, "\n");
  EXPECT_LE(lines, 5u) << logged;
  // Every refusal is accounted for: one for each line that names one, plus the counts.
  std::size_t accounted = count_of(logged, "refused a hand-over that is not a start's message");
  for (const std::string_view marker : {"(and ", "refused "}) {
    for (auto at = logged.find(marker); at != std::string::npos; at = logged.find(marker, at + 1)) {
      const auto digits = at + marker.size();
      if (digits < logged.size() && std::isdigit(static_cast<unsigned char>(logged[digits])))
        accounted += std::stoul(logged.substr(digits));
    }
  }
  EXPECT_EQ(accounted, refused.load()) << logged;
}

// A second start of the real executable hands over its arguments and exits 0, without a display and
// without creating the data folder.
TEST(SingleInstance, SecondDesktopStartExitsAfterHandingOver) {
  testing::TempDir config;
  testing::TempDir runtime;
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
  auto path = SingleInstance::socket_path(shell::kIdentifier, config.path());
  ASSERT_TRUE(path) << path.error().text;
  auto running = SingleInstance::acquire(*path, "/", {});
  ASSERT_TRUE(running) << running.error().text;
  ASSERT_TRUE(*running);
  Received received;
  (*running)->listen([&](std::string cwd, std::vector<std::string> args) { received.add(cwd, args); });

  testing::ProcessOptions options;
  options.env = {{"XDG_CONFIG_HOME", config.path()},
                 {"XDG_RUNTIME_DIR", runtime.path()},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt}};
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"zentravo-desktop-beta://env?preset=local"}}) {
    std::vector<std::string> argv = {ZENTRAVO_DESKTOP_BIN};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = testing::run_process(argv, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  ASSERT_TRUE(received.wait_for(2));
  EXPECT_TRUE(received.handovers[0].second.empty());
  EXPECT_EQ(received.handovers[1].second,
            (std::vector<std::string>{"zentravo-desktop-beta://env?preset=local"}));
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(config.path()) / std::string(shell::kIdentifier)));
}

// A sender that trickles its bytes is cut off after one deadline for the whole hand-over, however
// often a byte arrives, and a real second start queued behind it still gets through.
TEST(SingleInstance, ATricklingSenderIsCutOffAndTheNextStartGetsThrough) {
  testing::TempDir dir;
  const auto path = test_socket(dir);
  Received received;
  auto first = SingleInstance::acquire(path, "/", {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  constexpr auto kDeadline = std::chrono::milliseconds(1000);
  (*first)->listen([&](std::string cwd, std::vector<std::string> args) { received.add(cwd, args); },
                   kDeadline);

  UniqueFd trickle = connect_raw(path);
  ASSERT_TRUE(trickle);
  std::mutex lock;
  std::condition_variable stop_cv;
  bool stop = false;
  std::thread dripper([&] {
    const std::string bytes = R"({"args":["zentravo-desktop-beta://env?preset=slow"],"cwd":"/slow"})";
    std::unique_lock g(lock);
    for (char c : bytes) {
      if (::send(trickle.get(), &c, 1, MSG_NOSIGNAL) != 1) return;
      if (stop_cv.wait_for(g, std::chrono::milliseconds(1500), [&] { return stop; })) return;
    }
  });

  const auto started = std::chrono::steady_clock::now();
  auto second = SingleInstance::acquire(path, "/next", {"zentravo-desktop-beta://env?preset=next"});
  const bool delivered = received.wait_for(1, std::chrono::seconds(5));
  const auto took = std::chrono::steady_clock::now() - started;
  {
    std::lock_guard g(lock);
    stop = true;
  }
  stop_cv.notify_all();
  dripper.join();

  ASSERT_TRUE(second) << second.error().text;
  EXPECT_FALSE(*second);
  ASSERT_TRUE(delivered);
  EXPECT_LT(took, kDeadline + std::chrono::seconds(2));
  EXPECT_EQ(received.cwds(), std::vector<std::string>{"/next"});
  // The trickling sender's connection was closed by the desktop.
  char byte = 0;
  EXPECT_EQ(::recv(trickle.get(), &byte, 1, MSG_DONTWAIT), 0);
}

// A hand-over larger than the limit is refused by the running desktop when a foreign sender sends
// one, and by the second start itself before sending, so that start does not report success.
TEST(SingleInstance, AnOversizedHandOverIsRefused) {
  testing::TempDir dir;
  const auto path = test_socket(dir);
  Received received;
  auto first = SingleInstance::acquire(path, "/", {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  (*first)->listen([&](std::string cwd, std::vector<std::string> args) { received.add(cwd, args); });

  const struct {
    std::size_t size;
    std::vector<std::string> delivered;
  } cases[] = {
      {SingleInstance::kMaxHandOverBytes, {"/big", "/marker"}},
      {SingleInstance::kMaxHandOverBytes + 1, {"/marker"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    {
      std::lock_guard g(received.lock);
      received.handovers.clear();
    }
    UniqueFd raw = connect_raw(path);
    ASSERT_TRUE(raw);
    send_and_finish(raw.get(), hand_over_of_size(c.size));
    hand_over_marker(path, received, c.delivered.size());
    EXPECT_EQ(received.cwds(), c.delivered);
  }

  auto too_long = SingleInstance::acquire(path, "/", {std::string(SingleInstance::kMaxHandOverBytes, 'a')});
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().text.find("more than the " + std::to_string(SingleInstance::kMaxHandOverBytes)),
            std::string::npos)
      << too_long.error().text;
}

}  // namespace
}  // namespace zentravo::platform

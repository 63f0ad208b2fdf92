#include "platform/desktop/single_instance.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <mutex>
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

std::string test_key(std::string_view name) {
  return SingleInstance::instance_key(
      "test.identifier", "/tmp/single-instance-" + std::string(name) + "-" + std::to_string(getpid()));
}

sockaddr_un abstract_address(const std::string& key, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t n = std::min(key.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, key.data(), n);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return addr;
}

// A sender that is not a desktop start: it writes what the test gives it, as slowly as the test likes.
UniqueFd connect_raw(const std::string& key) {
  socklen_t length = 0;
  const sockaddr_un addr = abstract_address(key, length);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) fd.reset();
  return fd;
}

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
void hand_over_marker(const std::string& key, Received& received, std::size_t expected) {
  auto marker = SingleInstance::acquire(key, "/marker", {});
  ASSERT_TRUE(marker) << marker.error().text;
  EXPECT_FALSE(*marker);
  ASSERT_TRUE(received.wait_for(expected, std::chrono::seconds(10)));
}

TEST(SingleInstance, SecondAcquireHandsOverToTheFirst) {
  const std::string key =
      SingleInstance::instance_key("test.identifier", "/tmp/single-instance-" + std::to_string(getpid()));
  auto first = SingleInstance::acquire(key, "/", {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  Received received;
  (*first)->listen([&](std::string cwd, std::vector<std::string> args) { received.add(cwd, args); });

  auto second = SingleInstance::acquire(key, "/work", {"zentravo-desktop-beta://env?preset=test", "x"});
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.handovers[0].first, "/work");
  EXPECT_EQ(received.handovers[0].second,
            (std::vector<std::string>{"zentravo-desktop-beta://env?preset=test", "x"}));

  // Another data root is another instance.
  auto other =
      SingleInstance::acquire(SingleInstance::instance_key("test.identifier", "/elsewhere"), "/", {});
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other);

  // Once the first is gone, the name is free again.
  first->reset();
  auto again = SingleInstance::acquire(key, "/", {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

// A second start of the real executable hands over its arguments and exits 0, without a display and
// without creating the data folder.
TEST(SingleInstance, SecondDesktopStartExitsAfterHandingOver) {
  testing::TempDir config;
  const std::string key = SingleInstance::instance_key(shell::kIdentifier, config.path());
  auto running = SingleInstance::acquire(key, "/", {});
  ASSERT_TRUE(running);
  ASSERT_TRUE(*running);
  Received received;
  (*running)->listen([&](std::string cwd, std::vector<std::string> args) { received.add(cwd, args); });

  testing::ProcessOptions options;
  options.env = {
      {"XDG_CONFIG_HOME", config.path()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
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

// Any local user can reach an abstract socket name, so a process of another user must not be able to
// put links into this user's window.
TEST(SingleInstance, AHandOverFromAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  const std::string key = test_key("other-user");
  Received received;
  auto first = SingleInstance::acquire(key, "/", {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  CapturedStderr log;
  (*first)->listen([&](std::string cwd, std::vector<std::string> args) { received.add(cwd, args); });

  // Everything the child needs is made before the fork: after it only plain system calls are safe.
  const std::string bytes =
      R"({"args":["zentravo-desktop-beta://auth/callback?code=stolen"],"cwd":"/intruder"})";
  socklen_t length = 0;
  const sockaddr_un addr = abstract_address(key, length);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) ::_exit(3);
    send_and_finish(fd, bytes);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child did not reach the desktop as nobody";

  hand_over_marker(key, received, 1);
  const std::string logged = log.take();
  EXPECT_EQ(received.cwds(), std::vector<std::string>{"/marker"});
  EXPECT_NE(logged.find("refused a hand-over from another user (uid 65534"), std::string::npos) << logged;
}

// Anyone may bind an abstract name, so a process of another user can take the desktop's name before
// it starts. A start must then hand nothing over (a launch link may carry an authorization code) and
// fail loudly instead of exiting 0 with no window.
TEST(SingleInstance, ANameHeldByAnotherUserGetsNothingAndFailsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking the name as another user needs root";
  testing::TempDir config;
  const std::string key = SingleInstance::instance_key(shell::kIdentifier, config.path());
  socklen_t length = 0;
  const sockaddr_un addr = abstract_address(key, length);
  int ready[2];
  int heard[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(heard, O_CLOEXEC), 0);

  // The squatter, as nobody: binds the name, says so, then reports what the desktop's start sent.
  // Everything it needs is made before the fork: after it only plain system calls are safe.
  constexpr char kAccepted[] = "accepted\n";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&addr), length) != 0 ||
        ::listen(listener, 4) != 0) {
      ::_exit(3);
    }
    if (::write(ready[1], "r", 1) != 1) ::_exit(4);
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 20000) != 1) ::_exit(5);
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) ::_exit(6);
    if (::write(heard[1], kAccepted, sizeof kAccepted - 1) < 0) ::_exit(7);
    char buf[4096];
    pollfd reading{peer, POLLIN, 0};
    while (::poll(&reading, 1, 10000) == 1) {
      const ssize_t n = ::read(peer, buf, sizeof buf);
      if (n <= 0 || ::write(heard[1], buf, static_cast<std::size_t>(n)) != n) break;
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(heard[1]);
  char byte = 0;
  const bool bound = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!bound) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(heard[0]);
    FAIL() << "the child could not take the name as nobody";
  }

  testing::ProcessOptions options;
  options.env = {
      {"XDG_CONFIG_HOME", config.path()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  const auto r = testing::run_process(
      {ZENTRAVO_DESKTOP_BIN, "zentravo-desktop-beta://auth/callback?code=secret-code"}, options);

  // The child ends once the start has closed its connection; it is killed should the start never come.
  std::string received;
  char buf[4096];
  pollfd reading{heard[0], POLLIN, 0};
  while (::poll(&reading, 1, 15000) == 1) {
    const ssize_t n = ::read(heard[0], buf, sizeof buf);
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
  }
  ::close(heard[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("the single-instance name is held by a process of another user (uid 65534"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(received, kAccepted) << "the start handed its arguments to another user's process";
  EXPECT_EQ(received.find("secret-code"), std::string::npos);
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(config.path()) / std::string(shell::kIdentifier)));
}

// A sender that trickles its bytes is cut off after one deadline for the whole hand-over, however
// often a byte arrives, and a real second start queued behind it still gets through.
TEST(SingleInstance, ATricklingSenderIsCutOffAndTheNextStartGetsThrough) {
  const std::string key = test_key("trickle");
  Received received;
  auto first = SingleInstance::acquire(key, "/", {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  constexpr auto kDeadline = std::chrono::milliseconds(1000);
  (*first)->listen([&](std::string cwd, std::vector<std::string> args) { received.add(cwd, args); },
                   kDeadline);

  UniqueFd trickle = connect_raw(key);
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
  auto second = SingleInstance::acquire(key, "/next", {"zentravo-desktop-beta://env?preset=next"});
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
  const std::string key = test_key("oversized");
  Received received;
  auto first = SingleInstance::acquire(key, "/", {});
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
    UniqueFd raw = connect_raw(key);
    ASSERT_TRUE(raw);
    send_and_finish(raw.get(), hand_over_of_size(c.size));
    hand_over_marker(key, received, c.delivered.size());
    EXPECT_EQ(received.cwds(), c.delivered);
  }

  auto too_long = SingleInstance::acquire(key, "/", {std::string(SingleInstance::kMaxHandOverBytes, 'a')});
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().text.find("more than the " + std::to_string(SingleInstance::kMaxHandOverBytes)),
            std::string::npos)
      << too_long.error().text;
}

}  // namespace
}  // namespace zentravo::platform

#pragma once
// An X server for a test that opens windows, started when the environment gives none.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/os/unique_fd.hpp"

extern char** environ;

namespace zentravo {

// An X server of our own when the environment gives none; stopped with the test.
class XvfbDisplay {
 public:
  XvfbDisplay() {
    const char* given = std::getenv("DISPLAY");
    if (given && *given) return;
    start("1280x1024x24");
  }

  // A server of our own with a screen of `screen` ("1280x800x24"), whatever the environment gives; the
  // display the environment named is named again once this one stops.
  explicit XvfbDisplay(const std::string& screen) {
    if (const char* given = std::getenv("DISPLAY")) previous_ = given;
    start(screen);
  }

  ~XvfbDisplay() {
    if (owned_) {
      if (previous_.empty()) {
        ::unsetenv("DISPLAY");
      } else {
        ::setenv("DISPLAY", previous_.c_str(), 1);
      }
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  const std::string& error() const { return error_; }
  // The display this server answers on (":N"); empty when it is not ours.
  const std::string& name() const { return name_; }

 private:
  void start(const std::string& screen) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error_ = "pipe2 failed";
      return;
    }
    platform::UniqueFd reader(fds[0]);
    platform::UniqueFd writer(fds[1]);
    // dup2 onto another number clears close-on-exec for the child's copy only.
    const int target = writer.get() == 9 ? 10 : 9;
    const std::string fd_text = std::to_string(target);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writer.get(), target);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"Xvfb", "-displayfd", fd_text, "-nolisten", "tcp", "-screen", "0", screen};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    writer.reset();
    if (rc != 0) {
      pid_ = -1;
      error_ = "Xvfb could not be started";
      return;
    }
    // Xvfb writes the display number once it accepts clients.
    std::string number;
    for (;;) {
      pollfd p{reader.get(), POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      char c;
      if (::read(reader.get(), &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    if (number.empty()) {
      error_ = "Xvfb did not report a display";
      return;
    }
    name_ = ":" + number;
    ::setenv("DISPLAY", name_.c_str(), 1);
    owned_ = true;
  }

  pid_t pid_ = -1;
  bool owned_ = false;
  std::string name_;
  std::string previous_;
  std::string error_;
};

}  // namespace zentravo

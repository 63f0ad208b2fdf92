#pragma once
// A real child process for identity and recovery tests, started through posix_spawn the way a
// supervisor starts (a new session, so its pid, group id and session id are equal) or in a group of its
// own. The destructor kills and reaps what is left, so no test leaves processes behind.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace zentravo::testing {

enum class SpawnGroup { new_session, new_group };  // new_group: a group of its own in this session

class SpawnedProcess {
 public:
  explicit SpawnedProcess(std::vector<std::string> argv, SpawnGroup group = SpawnGroup::new_session)
      : SpawnedProcess(std::move(argv), group, 0, {}) {}
  // Joins the existing process group `group_id` of this session.
  SpawnedProcess(std::vector<std::string> argv, pid_t group_id, std::vector<std::string> extra_env = {})
      : SpawnedProcess(std::move(argv), SpawnGroup::new_group, group_id, std::move(extra_env)) {}
  // With "NAME=value" entries added to this process's environment.
  SpawnedProcess(std::vector<std::string> argv, SpawnGroup group, std::vector<std::string> extra_env)
      : SpawnedProcess(std::move(argv), group, 0, std::move(extra_env)) {}

 private:
  SpawnedProcess(std::vector<std::string> argv, SpawnGroup group, pid_t group_id,
                 std::vector<std::string> extra_env) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    for (auto& entry : extra_env) env.push_back(entry.data());
    env.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (group == SpawnGroup::new_session) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    } else {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, group_id);
    }
    if (posix_spawn(&pid_, args[0], nullptr, &attr, args.data(), env.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }

 public:
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;
  ~SpawnedProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }

  pid_t pid() const { return pid_; }
  std::uint32_t id() const { return static_cast<std::uint32_t>(pid_); }

  // Blocks until the child has ended but leaves it unreaped: a zombie.
  void wait_until_zombie() {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  // Blocks until the child has ended and removes it from the process table.
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }
  // True while the child has not ended (it may not be reaped by anyone but us).
  bool still_running() const {
    siginfo_t info{};
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace zentravo::testing

#pragma once
// Real helper-mode processes for the supervisor, lease and watchdog tests: this executable started in a
// new session (as the pseudo console starts a supervisor) with its standard error in a file, waits with
// generous bounds, and a sweep that kills whatever a test left behind, found by a marker on its command
// line or by the session it belongs to.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zentravo::testing {

inline std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `done` every 10 ms for at most `limit`; true once it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Session id of a live (non-zombie) process, or 0.
inline pid_t live_session_of(pid_t pid) {
  const std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  char state = 0;
  long ppid = 0, pgrp = 0, session = 0;
  fields >> state >> ppid >> pgrp >> session;
  if (state == 'Z' || state == 'X') return 0;
  return static_cast<pid_t>(session);
}

inline bool is_live(pid_t pid) {
  return pid > 1 && live_session_of(pid) != 0;
}

// Live processes whose command line mentions `marker` or whose session is `session`.
inline std::vector<pid_t> find_processes(const std::string& marker, pid_t session = 0) {
  std::vector<pid_t> found;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return found;
  while (const dirent* e = readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 1 || pid == getpid()) continue;
    const pid_t sid = live_session_of(pid);
    if (sid == 0) continue;
    const std::string cmdline = read_text_file("/proc/" + std::to_string(pid) + "/cmdline");
    if ((!marker.empty() && cmdline.find(marker) != std::string::npos) || (session > 1 && sid == session)) {
      found.push_back(pid);
    }
  }
  closedir(dir);
  return found;
}

inline void sweep_processes(const std::string& marker, pid_t session = 0) {
  for (pid_t pid : find_processes(marker, session)) ::kill(pid, SIGKILL);
}

// This executable in one of its helper modes, its standard error in `err_path`, with this process's
// environment and the "NAME=value" entries of `extra_env`, holding `inherited_socket` (when given) at
// descriptor 3 as the desktop or a supervisor hands over a lease's end; killed and reaped by the
// destructor along with everything in its session or naming `marker`.
class HelperProcess {
 public:
  HelperProcess(std::vector<std::string> args, std::string err_path, std::string marker,
                bool new_session = true, std::string program = ZENTRAVO_DESKTOP_BIN,
                std::vector<std::string> extra_env = {}, int inherited_socket = -1)
      : err_path_(std::move(err_path)), marker_(std::move(marker)) {
    std::vector<std::string> argv = {std::move(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A copy well above 3 first, so that the dup2 onto 3 (which clears close-on-exec) never meets itself.
    const int inherited = inherited_socket >= 0 ? ::fcntl(inherited_socket, F_DUPFD_CLOEXEC, 100) : -1;
    if (inherited >= 0) posix_spawn_file_actions_adddup2(&fa, inherited, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    for (auto& entry : extra_env) env.push_back(entry.data());
    env.push_back(nullptr);
    if (posix_spawn(&pid_, cargv[0], &fa, &attr, cargv.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (inherited >= 0) ::close(inherited);
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  ~HelperProcess() {
    sweep_processes(marker_, pid_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string err() const { return read_text_file(err_path_); }

  // The exit code, or -1 when it did not end within `limit` (or ended by a signal: 128 + signal).
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    if (reaped_) return code_;
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    reaped_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code_;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int code_ = -1;
  std::string err_path_;
  std::string marker_;
};

}  // namespace zentravo::testing

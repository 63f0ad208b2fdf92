#include "platform/os/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/os_error.hpp"
#include "platform/os/sys.hpp"

namespace zentravo::platform {
namespace {

Error errno_error(int number) {
  return fail(os_error_text(number));
}

// Children whose last owner let go while they still ran (a released crash watchdog takes seconds to
// stop its tree, and nobody waits for it). One thread reaps them as they end; it is stopped when this
// process ends: stop requested, a last pass over what has ended, joined. What still runs then is left
// to the system, which reaps the children of an ended process, and so is any child let go afterwards.
class Reaper {
 public:
  void adopt(pid_t pid) {
    {
      std::lock_guard guard(lock_);
      if (closed_) return;
      children_.push_back(pid);
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    wake_.notify_one();
  }

  void stop() {
    {
      std::lock_guard guard(lock_);
      closed_ = true;
    }
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

 private:
  static constexpr auto kInterval = std::chrono::milliseconds(100);

  void reap_ended() {
    std::erase_if(children_, [](pid_t pid) {
      int status = 0;
      pid_t reaped = -1;
      do {
        reaped = ::waitpid(pid, &status, WNOHANG);
      } while (reaped < 0 && errno == EINTR);
      return reaped != 0;  // ended, or no longer ours to wait for
    });
  }

  void run(std::stop_token stop) {
    std::unique_lock guard(lock_);
    while (!stop.stop_requested()) {
      reap_ended();
      if (children_.empty()) {
        wake_.wait(guard, stop, [this] { return !children_.empty(); });
      } else {
        wake_.wait_for(guard, stop, kInterval, [] { return false; });
      }
    }
    reap_ended();
  }

  std::mutex lock_;
  std::condition_variable_any wake_;
  std::vector<pid_t> children_;
  bool closed_ = false;
  std::jthread thread_;
};

// Never destroyed: a child handle may be let go during the end of the process, after the reaper was
// stopped, and must still find it (closed) rather than a destroyed object.
Reaper& reaper() {
  static Reaper* const instance = new Reaper;
  return *instance;
}

// Stops the reaper's thread as the process ends.
struct ReaperStop {
  ~ReaperStop() { reaper().stop(); }
} const reaper_stop;

}  // namespace

std::uint32_t exit_code_of_status(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 255;
}

struct ChildProcess::State {
  std::mutex lock;
  pid_t pid = -1;
  bool reaped = false;
  std::uint32_t exit_code = 0;

  // Reaps under the lock; `options` WNOHANG or 0. True when reaped.
  Result<bool> reap(int options) {
    int status = 0;
    pid_t reaped_pid = -1;
    do {
      reaped_pid = ::waitpid(pid, &status, options);
    } while (reaped_pid < 0 && errno == EINTR);
    if (reaped_pid < 0) return errno_error(errno);
    if (reaped_pid == 0) return false;
    reaped = true;
    exit_code = exit_code_of_status(status);
    return true;
  }

  ~State() {
    if (pid <= 0 || reaped) return;
    if (auto ended = reap(WNOHANG); ended && *ended) return;
    reaper().adopt(pid);
  }
};

ChildProcess::ChildProcess(ProcessId pid) : state_(std::make_shared<State>()) {
  state_->pid = pid;
}

std::optional<std::uint32_t> ChildProcess::pid() const {
  if (!state_ || state_->pid <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(state_->pid);
}

Result<void> ChildProcess::kill(Signal signal) const {
  if (!state_ || state_->pid <= 0) return fail("the child process was not started");
  std::lock_guard guard(state_->lock);
  if (state_->reaped) return {};
  // Unreaped, the pid still belongs to our child (a zombie at worst), so the signal cannot go astray.
  if (auto sent = sys::kill(state_->pid, signal); !sent && sent.error().number != ESRCH) {
    return to_error(sent.error());
  }
  return {};
}

Result<void> ChildProcess::kill_group(Signal signal) const {
  if (!state_ || state_->pid <= 1) return fail("the child process was not started");
  std::lock_guard guard(state_->lock);
  if (state_->reaped) return {};
  // While the leader is unreaped its pid stays out of circulation, so the group is still the child's.
  if (auto sent = sys::kill(-state_->pid, signal); !sent && sent.error().number != ESRCH) {
    return to_error(sent.error());
  }
  return {};
}

Result<std::uint32_t> ChildProcess::wait() const {
  if (!state_ || state_->pid <= 0) return fail("the child process was not started");
  // Wait without reaping, so that a concurrent kill never meets a reused pid; reap under the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    std::lock_guard guard(state_->lock);
    if (state_->reaped) return state_->exit_code;
    return errno_error(errno);
  }
  std::lock_guard guard(state_->lock);
  if (state_->reaped) return state_->exit_code;
  if (auto reaped = state_->reap(0); !reaped) return reaped.error();
  return state_->exit_code;
}

Result<std::optional<std::uint32_t>> ChildProcess::try_wait() const {
  if (!state_ || state_->pid <= 0) return fail("the child process was not started");
  std::lock_guard guard(state_->lock);
  if (state_->reaped) return std::optional<std::uint32_t>(state_->exit_code);
  auto reaped = state_->reap(WNOHANG);
  if (!reaped) return reaped.error();
  if (!*reaped) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(state_->exit_code);
}

Result<std::optional<std::uint32_t>> ChildProcess::peek_exit() const {
  if (!state_ || state_->pid <= 0) return fail("the child process was not started");
  std::lock_guard guard(state_->lock);
  if (state_->reaped) return std::optional<std::uint32_t>(state_->exit_code);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (info.si_pid != state_->pid) return std::optional<std::uint32_t>();
    const auto status = static_cast<std::uint32_t>(info.si_status);
    return std::optional<std::uint32_t>(info.si_code == CLD_EXITED ? status : 128u + status);
  }
}

}  // namespace zentravo::platform

#include "platform/captured_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "common/os_error.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace zentravo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// One turn of the wait loop reads at most this much from a pipe, so a writer that never pauses cannot
// keep the loop from its deadline.
constexpr std::size_t kReadsPerTurn = 8;
constexpr std::size_t kReadSize = 16384;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose ends are not 0, 1 or 2: the child's standard handles are set up by number, and a pipe
// end sitting on one of them (when this process runs with a standard handle closed) would be
// overwritten before it is duplicated.
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd* end : {&pipe.read, &pipe.write}) {
    if (end->get() > 2) continue;
    UniqueFd raised(::fcntl(end->get(), F_DUPFD_CLOEXEC, 3));
    if (!raised) return fail(os_error_text(errno));
    *end = std::move(raised);
  }
  if (::fcntl(pipe.read.get(), F_SETFL, O_NONBLOCK) != 0) return fail(os_error_text(errno));
  return pipe;
}

struct StartedChild {
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd err;
};

Result<StartedChild> start_child(const CapturedRunRequest& request) {
  const auto resolved = resolve_program(request.program, request.path);
  if (!resolved) return fail(os_error_text(ENOENT));

  std::vector<std::string> argv_text{request.program};
  argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("PATH=")) env_text.emplace_back(*e);
  }
  env_text.push_back("PATH=" + request.path);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto out = make_pipe();
  if (!out) return out.error();
  auto err = make_pipe();
  if (!err) return err.error();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: its group can be killed whole, and it has no controlling terminal to stop on.
  // Every signal at its default and none blocked, whatever this process has set (SIGPIPE above all).
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, resolved->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));
  return StartedChild{pid, std::move(out->read), std::move(err->read)};
}

int exit_code_of_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Reads what the pipe holds now, a bounded amount. False once the pipe has reached its end or failed.
bool read_available(int fd, std::string& into, std::size_t limit) {
  char buffer[kReadSize];
  for (std::size_t turn = 0; turn < kReadsPerTurn; ++turn) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = limit - std::min(into.size(), limit);
      into.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

}  // namespace

Result<CapturedRun> run_captured(const CapturedRunRequest& request) {
  auto child = start_child(request);
  if (!child) return child.error();
  const pid_t pid = child->pid;

  CapturedRun run;
  bool out_open = true;
  bool err_open = true;
  while (true) {
    if (!run.exit_code) {
      // WNOWAIT leaves an ended child unreaped, so its pid, which is also its group's id, cannot be
      // given to another process before the group is signalled below.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      if (info.si_pid == pid) {
        run.exit_code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
      }
    }
    if (run.exit_code && !out_open && !err_open) {
      run.output_complete = true;
      break;
    }
    const auto now = Clock::now();
    if (now >= request.deadline) break;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(request.deadline - now);
    if (!run.exit_code) wait = std::min(wait, request.poll_interval);
    pollfd fds[2] = {{out_open ? child->out.get() : -1, POLLIN, 0},
                     {err_open ? child->err.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait.count())) < 0) {
      if (errno == EINTR) continue;
      break;  // the pipes cannot be watched: end as at the deadline
    }
    if (out_open && fds[0].revents != 0)
      out_open = read_available(child->out.get(), run.standard_output, request.output_limit);
    if (err_open && fds[1].revents != 0)
      err_open = read_available(child->err.get(), run.standard_error, request.output_limit);
  }

  if (!run.output_complete) {
    // The child, or something it started, is still there at the deadline. The pid is unreaped, so both
    // signals reach this child's own group and this child, never a stranger.
    (void)signal_process_group(pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  if (run.exit_code) run.exit_code = exit_code_of_status(status);
  return run;
}

}  // namespace zentravo::platform

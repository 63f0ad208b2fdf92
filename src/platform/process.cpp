/*
 * Starts programs with fork and exec, collects their exit codes and sends signals to processes and
 * groups. A start counts as successful only once exec has happened, which the parent learns from a
 * pipe that closes on exec. The caller then owns the pid and has to reap it with try_wait_child or
 * wait_child. Signals go through a pidfd where the kernel offers one, so that a reused pid is not
 * hit.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "common/os_error.hpp"
#include "platform/pty.hpp"

extern char** environ;

namespace zentravo::platform {
namespace {

// Resolved before fork, because the search allocates and the child may not. The same search as a
// terminal's start, so a program found for one is found for the other.
std::optional<std::string> resolve_program(const std::string& program) {
  const char* path = std::getenv("PATH");
  // The fallback applies only when PATH is unset; a PATH that is set but empty finds nothing for a
  // name without a slash.
  return platform::resolve_program(program, path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
}

// A signal's end maps to 128 plus its number, so SIGKILL (9) gives 137.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

Result<pid_t> spawn_process(const SpawnRequest& request) {
  const auto resolved = resolve_program(request.program);
  if (!resolved) return fail(os_error_text(ENOENT));
  std::vector<std::string> strings;
  strings.reserve(request.args.size() + 1);
  strings.push_back(request.program);
  strings.insert(strings.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  // These pointers reach into strings, which must not grow or change until exec.
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The child reports an exec failure through this pipe; a successful exec closes it unread.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return fail(os_error_text(errno));
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Exec resets caught signals by itself but keeps ignored ones ignored, so a signal passed to
    // ignore_signal would stay ignored in the new program without this loop.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    // The new session also makes the child leader of a group numbered like its pid, which
    // signal_process_group can then address.
    if (request.new_session) ::setsid();
    if (request.null_standard_io) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        // If one of 0-2 was closed, open may have returned that very number, and closing it would
        // undo the redirection.
        if (null_fd > 2) ::close(null_fd);
      }
    }
    // A lease or guard socket that reached the agent or the watchdog would keep its peer from ever
    // seeing the end of the stream; whatever was opened without close-on-exec stays behind here.
    (void)::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execve(resolved->c_str(), argv.data(), environ);
    // Saved first, because the write may change errno.
    const int error = errno;
    (void)!::write(report_write.get(), &error, sizeof error);
    ::_exit(127);
  }
  // While the parent holds a write end, the read below would never see the end of the stream after
  // a successful exec.
  report_write.reset();
  int child_error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    // The failed child is reaped here, since the caller gets no pid to wait for.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(child_error));
  }
  return pid;
}

// An empty optional means still running. A value means the child has been reaped, so its pid must
// not be used again.
Result<std::optional<int>> try_wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) return std::optional<int>();
    if (r == pid) return std::optional<int>(exit_code_of(status));
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

Result<int> wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return exit_code_of(status);
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

Result<std::string> current_executable_path() {
  std::string buf(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(os_error_text(errno));
    // readlink cuts a long path silently, so a completely filled buffer counts as cut and is
    // doubled: 4096, 8192, up to 65536.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= 65536) return fail(os_error_text(ENAMETOOLONG));
    buf.resize(buf.size() * 2);
  }
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

std::uint32_t current_process_group() {
  return static_cast<std::uint32_t>(::getpgrp());
}

ProcessHandle open_process_handle(pid_t pid) {
  ProcessHandle handle;
  handle.pid = pid;
  // pidfd_open's descriptors are close-on-exec by definition.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    // Kept rather than returned, because signal_process_handle chooses its course by it.
    handle.error = errno;
  } else {
    handle.fd.reset(static_cast<int>(fd));
  }
  return handle;
}

SignalResult signal_process_handle(const ProcessHandle& handle, int signal) {
  // Only a kernel without pidfd_open falls back to the plain pid. Pids below 2 are excluded
  // because kill reads 0 and negatives as groups, and 1 is init.
  if (!handle.fd && handle.error == ENOSYS && handle.pid >= 2) {
    if (::kill(handle.pid, signal) == 0) return {SignalOutcome::delivered, 0};
    if (errno == ESRCH) return {SignalOutcome::no_such_process, ESRCH};
    return {SignalOutcome::failed, errno};
  }
  if (!handle.fd) {
    if (handle.error == ESRCH) return {SignalOutcome::no_such_process, ESRCH};
    return {SignalOutcome::failed, handle.error};
  }
  if (::syscall(SYS_pidfd_send_signal, handle.fd.get(), signal, nullptr, 0) == 0) {
    return {SignalOutcome::delivered, 0};
  }
  if (errno == ESRCH) return {SignalOutcome::no_such_process, ESRCH};
  return {SignalOutcome::failed, errno};
}

SignalResult signal_process_group(pid_t group, int signal) {
  // A group below 2 would address our own group or every process we may signal.
  if (group < 2) return {SignalOutcome::failed, EINVAL};
  if (::kill(-group, signal) == 0) return {SignalOutcome::delivered, 0};
  if (errno == ESRCH) return {SignalOutcome::no_such_process, ESRCH};
  return {SignalOutcome::failed, errno};
}

void ignore_signal(int signal) {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(signal, &ign, nullptr);
}

}  // namespace zentravo::platform

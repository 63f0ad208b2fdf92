/*
 * Runs a program on a pseudo-terminal and moves bytes between it and the desktop. Pty::open makes
 * both sides, and spawn gives the child side to a forked process whose controlling terminal it
 * becomes. The parent then keeps just the master, through which reading, writing and resizing go.
 * Copies of a ChildProcess share one state, whose lock makes sure that no signal is sent to a pid
 * that has already been reaped.
 */
#include "platform/pty.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "common/os_error.hpp"

namespace zentravo::platform {
namespace {

Error errno_error(int number) { return fail(os_error_text(number)); }

// A child's wait status as the system reports exit codes: a signal's end is 128 + its number.
std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 255;
}

// The regular-file test matters because folders usually carry the execute bit too.
bool is_executable_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Reads the PATH the child will get, not the desktop's own. The view points into env, so env must
// outlive it.
std::string_view path_of_env(const std::vector<std::string>& env) {
  for (const std::string& entry : env) {
    if (entry.starts_with("PATH=")) return std::string_view(entry).substr(5);
  }
  return {};
}

// What the child reports through the close-on-exec pipe when it cannot reach exec.
struct ChildFailure {
  // An errno value.
  int number = 0;
};

// Runs in the forked child: async-signal-safe calls only, nothing allocated. Never returns.
[[noreturn]] void run_child(int slave, int report, const char* cwd, const char* path, char* const* argv,
                            char* const* envp) {
  // Captures report by reference, so it still writes to the right descriptor after the move below.
  auto give_up = [&report](int number) {
    ChildFailure failure{number};
    ssize_t ignored = ::write(report, &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
  };
  // Keep both descriptors clear of 0-2, which the dup2 calls below overwrite.
  if (report < 3) {
    // Takes the lowest free number from 3 up and keeps close-on-exec, on which the parent's
    // success test relies.
    const int moved = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) ::_exit(127);
    report = moved;
  }
  if (slave < 3) {
    slave = ::fcntl(slave, F_DUPFD_CLOEXEC, 3);
    if (slave < 0) give_up(errno);
  }
  // Must come before TIOCSCTTY: only a session leader without a terminal can take one as its
  // controlling terminal.
  if (::setsid() < 0) give_up(errno);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) give_up(errno);
  for (int target = 0; target < 3; ++target) {
    // The copies made by dup2 do not carry close-on-exec, so 0-2 survive exec while the original
    // slave descriptor closes.
    if (::dup2(slave, target) < 0) give_up(errno);
  }
  // An empty cwd keeps the desktop's working folder.
  if (cwd[0] != '\0' && ::chdir(cwd) < 0) give_up(errno);
  // The desktop may ignore SIGPIPE or block signals on its threads; the agent must start with neither.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    (void)::sigaction(signal_number, &defaults, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Whatever a library opened without close-on-exec must not reach the agent either.
  (void)::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execve(path, argv, envp);
  // Reached only when execve failed, as it does not return otherwise.
  give_up(errno);
  ::_exit(127);
}

}  // namespace

// --- ChildProcess -----------------------------------------------------------------------------------

struct ChildProcess::State {
  // Guards reaped and exit_code, and is held across every reap and signal. The pid is set once in
  // the constructor and is read without it.
  std::mutex lock;
  pid_t pid = -1;
  // Once true, the system may give the pid to another process, so no call may use it any more.
  bool reaped = false;
  std::uint32_t exit_code = 0;
};

ChildProcess::ChildProcess(pid_t pid) : state_(std::make_shared<State>()) { state_->pid = pid; }

std::optional<std::uint32_t> ChildProcess::pid() const {
  if (!state_ || state_->pid <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(state_->pid);
}

Result<void> ChildProcess::kill(int signal_number) const {
  if (!state_ || state_->pid <= 0) return fail("the child process was not started");
  std::lock_guard guard(state_->lock);
  // Killing a child that has already ended counts as success.
  if (state_->reaped) return {};
  // Unreaped, the pid still belongs to our child (a zombie at worst), so the signal cannot go astray.
  if (::kill(state_->pid, signal_number) != 0 && errno != ESRCH) return errno_error(errno);
  return {};
}

Result<std::uint32_t> ChildProcess::wait() const {
  if (!state_ || state_->pid <= 0) return fail("the child process was not started");
  // Wait without reaping, so that a concurrent kill never meets a reused pid; reap under the lock.
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, which keeps its pid reserved. The lock is not held during
  // this block, so kill and try_wait can proceed meanwhile.
  while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    std::lock_guard guard(state_->lock);
    // Another caller reaped the child while this one waited, so its stored code is the answer.
    if (state_->reaped) return state_->exit_code;
    return errno_error(errno);
  }
  std::lock_guard guard(state_->lock);
  // Two waiters can both get past waitid; the second finds the code stored by the first.
  if (state_->reaped) return state_->exit_code;
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(state_->pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0) return errno_error(errno);
  state_->reaped = true;
  state_->exit_code = exit_code_of(status);
  return state_->exit_code;
}

// Can reap under the lock directly, because WNOHANG does not block. An empty optional means the
// child is still running.
Result<std::optional<std::uint32_t>> ChildProcess::try_wait() const {
  if (!state_ || state_->pid <= 0) return fail("the child process was not started");
  std::lock_guard guard(state_->lock);
  if (state_->reaped) return std::optional<std::uint32_t>(state_->exit_code);
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(state_->pid, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0) return errno_error(errno);
  if (reaped == 0) return std::optional<std::uint32_t>();
  state_->reaped = true;
  state_->exit_code = exit_code_of(status);
  return std::optional<std::uint32_t>(state_->exit_code);
}

// --- Pty --------------------------------------------------------------------------------------------

Result<Pty> Pty::open(PtySize size) {
  // O_NOCTTY keeps the terminal from becoming the desktop's own controlling terminal.
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return errno_error(errno);
  // The slave can be opened only after it has been unlocked.
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return errno_error(errno);
  char name[128];
  // ptsname_r hands back the error number as its result, hence rc instead of errno.
  if (const int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return errno_error(rc);
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return errno_error(errno);
  // Sized before any child exists, so the program sees the right dimensions from its first query.
  if (auto sized = resize_pty(master.get(), size); !sized) return sized.error();
  return Pty(std::move(master), std::move(slave));
}

// The copy refers to the same open terminal but is closed on its own, so the master side stays
// open until the last copy is gone.
Result<UniqueFd> Pty::clone_reader() const {
  UniqueFd copy(::fcntl(master_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return errno_error(errno);
  return copy;
}

// The master carries both directions, so a writer is just another duplicate and the Pty keeps its
// own descriptor.
Result<UniqueFd> Pty::take_writer() const { return clone_reader(); }

Result<ChildProcess> Pty::spawn(const PtyCommand& command) {
  // Moved into a local, so every return below releases the slave. A Pty can therefore try to spawn
  // only once, even if that try fails.
  UniqueFd slave = std::move(slave_);
  if (!slave) return fail("the terminal's child side was already released");

  // Everything the child needs is built here: after fork only async-signal-safe calls may run.
  std::string path;
  if (auto resolved = resolve_program(command.program, path_of_env(command.env))) {
    path = std::move(*resolved);
  } else {
    return errno_error(ENOENT);
  }
  std::vector<std::string> argv_text;
  argv_text.reserve(command.args.size() + 1);
  argv_text.push_back(command.program);
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child gets exactly this environment; nothing is added from the desktop's. The copy
  // supplies the writable pointers execve asks for.
  std::vector<std::string> env_text = command.env;
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return errno_error(errno);
  UniqueFd report_read(report_pipe[0]);
  UniqueFd report_write(report_pipe[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return errno_error(errno);
  if (pid == 0) {
    run_child(slave.get(), report_write.get(), command.cwd.c_str(), path.c_str(), argv.data(), envp.data());
  }
  report_write.reset();
  // If the parent kept the slave open, read_pty would not see the terminal end when the child
  // exits.
  slave.reset();

  // The pipe closes on exec; anything read from it is the reason exec was not reached.
  ChildFailure failure{};
  ssize_t n = -1;
  do {
    n = ::read(report_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ChildProcess child(pid);
  // End of stream without data means the pipe was closed by exec.
  if (n == 0) return child;
  (void)child.wait();
  if (n == static_cast<ssize_t>(sizeof failure)) return errno_error(failure.number);
  return fail("the terminal program could not be started");
}

Result<void> resize_pty(int master_fd, PtySize size) {
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master_fd, TIOCSWINSZ, &ws) != 0) return errno_error(errno);
  return {};
}

// Returns 0 at the end of the terminal's output, so callers should pass a non-empty buffer to tell
// the two apart.
Result<std::size_t> read_pty(int fd, std::span<char> buffer) {
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // A master whose slave side has been closed by every holder reports EIO once its buffer is empty.
    if (errno == EIO) return std::size_t{0};
    return errno_error(errno);
  }
}

// A write may take only part of the bytes, so it loops over the rest. On an error, some bytes may
// already have been written.
Result<void> write_pty(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::optional<std::string> resolve_program(std::string_view program, std::string_view path_text) {
  if (program.empty()) return std::nullopt;
  // A name with a slash skips the search and is not checked here; exec reports it if it cannot
  // run.
  if (program.find('/') != std::string_view::npos) return std::string(program);
  if (path_text.empty()) return std::nullopt;
  while (true) {
    const std::size_t colon = path_text.find(':');
    std::string_view folder = path_text.substr(0, colon);
    // An empty PATH entry means the current folder: ":/bin" tries "tool", then "/bin/tool".
    std::string candidate = folder.empty() ? std::string(program) : std::string(folder) + "/" + std::string(program);
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    path_text.remove_prefix(colon + 1);
  }
}

}  // namespace zentravo::platform

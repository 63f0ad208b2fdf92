#include "platform/os/spawn.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "common/os_error.hpp"
#include "common/result.hpp"
#include "platform/os/file_limit.hpp"
#include "platform/os/sys.hpp"

extern char** environ;

namespace zentravo::platform {
namespace {

// Null-terminated pointer arrays over strings that outlive the fork.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// What the child reports through the close-on-exec pipe when it cannot reach exec.
struct ChildFailure {
  int number = 0;
};

struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  bool new_session;
  int terminal;
  int standard_io[3];
  int inherited;
  int report;
  bool restore_file_limit;
  rlimit file_limit;
};

// Writes the reason and ends the child. Async-signal-safe.
[[noreturn]] void give_up(int report, int number) {
  ChildFailure failure{number};
  ignore_result(::write(report, &failure, sizeof failure),
                "a parent that cannot read the report still sees the child exit with 127");
  ::_exit(127);
}

// The lowest descriptor the child keeps nothing of ours in: the standard three, and the inherited
// socket's place when there is one, are overwritten by dup2.
int lowest_spare(const ChildPlan& plan) {
  return plan.inherited >= 0 ? kInheritedDescriptor + 1 : 3;
}

// A descriptor moved out of the places the dup2 calls overwrite. Async-signal-safe.
int above_standard(int fd, const ChildPlan& plan) {
  if (fd < 0 || fd >= lowest_spare(plan)) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest_spare(plan));
  if (moved < 0) give_up(plan.report, errno);
  return moved;
}

void join_session(const ChildPlan& plan, int terminal) {
  if ((plan.new_session || terminal >= 0) && ::setsid() < 0) give_up(plan.report, errno);
  if (terminal >= 0 && ::ioctl(terminal, TIOCSCTTY, 0) < 0) give_up(plan.report, errno);
}

void place_standard_io(const ChildPlan& plan, const int (&io)[3]) {
  for (int target = 0; target < 3; ++target) {
    if (io[target] >= 0 && ::dup2(io[target], target) < 0) give_up(plan.report, errno);
  }
}

void reset_signals() {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    ignore_result(::sigaction(signal_number, &defaults, nullptr),
                  "the signals no program may change refuse it, and keep their defaults anyway");
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// dup2 leaves the copy without close-on-exec: the one descriptor that survives the exec besides the
// standard three. The source was moved above its place first, so the two are never the same.
void place_inherited_socket(const ChildPlan& plan, int socket) {
  if (socket >= 0 && ::dup2(socket, kInheritedDescriptor) < 0) give_up(plan.report, errno);
}

// Runs in the forked child: async-signal-safe calls only, nothing allocated. Never returns.
[[noreturn]] void run_child(ChildPlan plan) {
  if (plan.report < lowest_spare(plan)) {
    const int moved = ::fcntl(plan.report, F_DUPFD_CLOEXEC, lowest_spare(plan));
    if (moved < 0) ::_exit(127);
    plan.report = moved;
  }
  const int terminal = above_standard(plan.terminal, plan);
  int io[3];
  for (int i = 0; i < 3; ++i) io[i] = terminal >= 0 ? terminal : above_standard(plan.standard_io[i], plan);
  const int inherited = above_standard(plan.inherited, plan);
  join_session(plan, terminal);
  place_standard_io(plan, io);
  place_inherited_socket(plan, inherited);
  if (plan.cwd[0] != '\0' && ::chdir(plan.cwd) < 0) give_up(plan.report, errno);
  reset_signals();
  if (plan.restore_file_limit) {
    ignore_result(::setrlimit(RLIMIT_NOFILE, &plan.file_limit),
                  "lowering a soft limit cannot fail; the raised one is the desktop's alone");
  }
  // A lease, guard or terminal descriptor that reached the program would keep its peer from ever seeing
  // the end of the stream; whatever a library opened without close-on-exec stays behind here too.
  ignore_result(
      ::syscall(SYS_close_range, static_cast<unsigned>(lowest_spare(plan)), ~0u, CLOSE_RANGE_CLOEXEC),
      "every descriptor of ours is already close-on-exec; this only catches a library's");
  ::execve(plan.path, plan.argv, plan.envp);
  give_up(plan.report, errno);
}

// What the pipe carried: nothing once exec closed it, or the reason exec was not reached.
Result<void> read_exec_report(const UniqueFd& report, const ChildProcess& child, const SpawnSpec& spec) {
  ChildFailure failure{};
  auto n = sys::read(report.get(), std::span<char>(reinterpret_cast<char*>(&failure), sizeof failure));
  if (n && *n == 0) return {};
  ignore_result(child.wait(),
                "reaped only so that no zombie stays behind; the report, not the exit, says what failed");
  if (n && *n == sizeof failure) return fail(os_error_text(failure.number));
  return fail(spec.unexplained_failure);
}

}  // namespace

std::string own_search_path() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
}

Result<ChildProcess> spawn(const SpawnSpec& spec) {
  const auto path = resolve_program(spec.program, spec.search_path);
  if (!path) return fail(os_error_text(ENOENT));
  std::vector<std::string> argv_text{spec.program};
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv = pointers_to(argv_text);
  std::vector<std::string> env_text;
  if (spec.env) {
    env_text = *spec.env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  }
  std::vector<char*> envp = pointers_to(env_text);

  auto report = sys::pipe();
  if (!report) return to_error(report.error());
  ChildPlan plan{path->c_str(),
                 argv.data(),
                 envp.data(),
                 spec.cwd.c_str(),
                 spec.new_session,
                 spec.controlling_terminal,
                 {spec.standard_io[0], spec.standard_io[1], spec.standard_io[2]},
                 spec.inherited_socket,
                 report->write.get(),
                 false,
                 {}};
  if (const auto limit = inherited_open_file_limit()) {
    plan.restore_file_limit = true;
    plan.file_limit = rlimit{limit->soft, limit->hard};
  }

  const pid_t pid = ::fork();
  if (pid < 0) return fail(os_error_text(errno));
  if (pid == 0) run_child(plan);
  report->write.reset();
  ChildProcess child(pid);
  if (auto executed = read_exec_report(report->read, child, spec); !executed) return executed.error();
  return child;
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> resolve_program(std::string_view program, std::string_view path_text) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) return std::string(program);
  if (path_text.empty()) return std::nullopt;
  while (true) {
    const std::size_t colon = path_text.find(':');
    std::string_view folder = path_text.substr(0, colon);
    std::string candidate =
        folder.empty() ? std::string(program) : std::string(folder) + "/" + std::string(program);
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    path_text.remove_prefix(colon + 1);
  }
}

}  // namespace zentravo::platform

/*
 * Records how this process was started and later replaces it with a new run of the same program.
 * capture_launch_command builds the LaunchCommand that check_relaunch tests and relaunch executes.
 * The checks come before the signal mask and the open file limit are touched, so a refused command
 * leaves the process as it was.
 */
#include "platform/os/relaunch.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/file_limit.hpp"
#include "platform/os/proc.hpp"
#include "platform/os/spawn.hpp"
#include "platform/os/sys.hpp"

namespace zentravo::platform {

std::string executable_from_link(std::string_view link) {
  constexpr std::string_view deleted = " (deleted)";
  // At most one suffix is removed: "/opt/app (deleted)" becomes "/opt/app".
  if (link.ends_with(deleted)) link.remove_suffix(deleted.size());
  return std::string(link);
}

std::vector<std::string> relaunch_argv(const LaunchCommand& command) {
  // The path takes the place of the original argv[0]: executable "/opt/app" with args "app", "-x"
  // gives "/opt/app", "-x". The size test keeps begin() + 1 in range when args is empty.
  std::vector<std::string> argv{command.executable};
  if (command.args.size() > 1) argv.insert(argv.end(), command.args.begin() + 1, command.args.end());
  return argv;
}

Result<LaunchCommand> capture_launch_command() {
  auto link = proc::own_executable();
  if (!link) return fail("could not read the executable's path: " + error_text(link.error()));
  auto args = proc::own_command_line();
  if (!args) return fail("could not read the command line: " + error_text(args.error()));
  return LaunchCommand{executable_from_link(*link), std::move(*args)};
}

Result<void> check_relaunch(const LaunchCommand& command) {
  if (command.executable.empty() || command.executable.front() != '/')
    return fail("the executable's path is unknown");
  if (!is_executable_file(command.executable))
    return fail("the executable " + command.executable + " cannot be run");
  return {};
}

Result<void> relaunch(const LaunchCommand& command) {
  if (auto runnable = check_relaunch(command); !runnable) return runnable;
  const auto argv_text = relaunch_argv(command);
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  // The pointers borrow from argv_text, which must stay alive and unchanged until execv; the cast
  // only satisfies execv's signature.
  for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The new process starts with no signal blocked, as a fresh start from a launcher would.
  sigset_t none;
  // The signal mask is kept across exec, so it has to be emptied on this side of the call.
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  // The new desktop raises its limit again and must know the one its own programs get back.
  restore_open_file_limit();
  ::execv(command.executable.c_str(), argv.data());
  return fail("could not start " + command.executable + ": " + error_text(SysError{"execv", errno}));
}

}  // namespace zentravo::platform

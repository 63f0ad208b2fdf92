#pragma once
// Starting the desktop anew in place of this process: the executable's path as it was when this process
// started, with the same arguments. An update renames a new file over that path while this process runs;
// from then on the process's own exe link names the old, deleted file, so the path is read at start-up.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zentravo::platform {

struct LaunchCommand {
  std::string executable;         // absolute path
  std::vector<std::string> args;  // argv[0] first, as this process was started
};

// The path an exe link names, without the " (deleted)" the system adds once the file was replaced.
std::string executable_from_link(std::string_view link);

// What `relaunch` would run: the executable, and as argv the executable's path followed by the original
// arguments after argv[0].
std::vector<std::string> relaunch_argv(const LaunchCommand& command);

// Reads this process's executable path and arguments. Call once, at start-up. Any thread.
Result<LaunchCommand> capture_launch_command();

// Whether `command` could be run now: its executable is an executable regular file. Any thread.
Result<void> check_relaunch(const LaunchCommand& command);

// Replaces this process with `command`. Returns only on failure, with the system's text. The caller has
// let go of everything the new process must find free (the single-instance socket above all) and has
// ended its other threads. Main thread.
Result<void> relaunch(const LaunchCommand& command);

}  // namespace zentravo::platform

#pragma once
// Child processes and signals for the helper modes: spawn with exec failure reported back, signals
// addressed through a pidfd so a reused pid is never hit, and this process's own identity.
//
// Thread affinity: any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/os/child_process.hpp"
#include "platform/os/signals.hpp"
#include "platform/os/sys.hpp"
#include "platform/os/unique_fd.hpp"

namespace zentravo::platform {

struct SpawnRequest {
  std::string program;            // a path; a bare name is looked up on PATH
  std::vector<std::string> args;  // after argv[0], which is `program`
  bool new_session = false;       // setsid(2) in the child
  bool null_standard_io = false;  // standard input, output and error on /dev/null
  int inherited_socket = -1;      // held by the child at `kInheritedDescriptor` (see `SpawnSpec`)
};

// Starts the child with this process's environment and working directory, every signal at its default
// disposition and none blocked. Fails with the system's text when the program cannot be found or
// executed (the child is then already reaped).
Result<ChildProcess> spawn_process(const SpawnRequest& request);

// The path of this executable.
Result<std::string> current_executable_path();
std::uint32_t current_process_id();
std::uint32_t current_process_group();

// pidfd_open(2) on `pid`: a handle that keeps addressing this one process even after its pid is reused.
// Without pidfd support in the kernel the handle has no descriptor and falls back to the bare pid.
struct ProcessHandle {
  ProcessId pid = -1;
  UniqueFd fd;
};
SysResult<ProcessHandle> open_process_handle(ProcessId pid);
// The error ESRCH means the process is gone.
SysResult<void> signal_process_handle(const ProcessHandle& handle, Signal signal);
// kill(2) on a whole process group, for when the process table cannot be listed. ESRCH: no member left.
SysResult<void> signal_process_group(ProcessId group, Signal signal);

// SIG_IGN for `signal` in this process; it stays ignored across exec, so only for processes that exec
// nothing afterwards.
void ignore_signal(Signal signal);

}  // namespace zentravo::platform

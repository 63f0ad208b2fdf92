#pragma once
// A started child process, owned until it is reaped. Copies share one state, so an exit watcher can
// wait while another owner keeps the right to signal: a signal is sent only while the child is not yet
// reaped, so its pid (and the group it leads) can never name a reused process. When the last copy goes
// away with the child unreaped, an ended child is reaped at once and a running one is handed to the
// reaper, so no child of this process is left a zombie.
//
// Thread affinity: any thread; `wait` blocks.
#include <cstdint>
#include <memory>
#include <optional>

#include "common/result.hpp"
#include "platform/os/signals.hpp"

namespace zentravo::platform {

// The exit code of a wait status: the code it exited with, or 128 + the signal that ended it. Any other
// status (which a wait without stop reports never gives) reads as 255, the code of an unknown end.
std::uint32_t exit_code_of_status(int status);

class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(ProcessId pid);

  std::optional<std::uint32_t> pid() const;
  // SIGKILL by default. After the child was reaped this does nothing and succeeds.
  Result<void> kill(Signal signal = Signal::kill) const;
  // The same to the process group the child leads (it was started in a session of its own).
  Result<void> kill_group(Signal signal = Signal::kill) const;
  // Blocks until the child ends and reaps it. A second wait answers the same code.
  Result<std::uint32_t> wait() const;
  // The exit code when the child has ended (and is then reaped), none while it runs.
  Result<std::optional<std::uint32_t>> try_wait() const;
  // The exit code when the child has ended, leaving it unreaped so its group can still be signalled.
  Result<std::optional<std::uint32_t>> peek_exit() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zentravo::platform

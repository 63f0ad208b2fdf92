#pragma once
// The application's one IPC command handler.
#include <memory>
#include <span>
#include <string_view>

#include "platform/desktop/ipc.hpp"
#include "shell/desktop_states.hpp"

namespace zentravo::shell {

enum class RunsIn { in_place, task };

struct CommandSpec {
  std::string_view name;
  RunsIn runs;
};

// All 35 names the application knows, with where each runs.
std::span<const CommandSpec> command_names();

// Handles one call with the desktop's `states`, which a task command keeps until it has run. False for an
// unknown name (the caller rejects it with the not-found text); true for every known one, also when it
// then fails. The call is taken over only when it is handled; an unknown one is left to the caller, who
// rejects it with the not-found text. In-place commands answer before this returns; task commands are
// queued on the application's runtime and read the states when they run. Once the desktop's shutdown has
// begun, every known command is refused with "the desktop is shutting down". Main thread.
bool dispatch_ipc_command(const std::shared_ptr<const DesktopStates>& states, platform::Invocation&& call);

}  // namespace zentravo::shell

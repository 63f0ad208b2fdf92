#pragma once
// The window's side of a terminal transition: reserve one (which pauses terminal access and lists what it
// would stop), then commit or cancel it, and end a committed context change so that another principal
// can be bound. Quitting reserves through the same operation.
//
// Thread affinity: the bodies block (the operation lock, stopping sessions) and run on the blocking pool;
// the command entries only read their arguments before handing over.
#include <string>

#include "commands/command_frame.hpp"
#include "common/result.hpp"
#include "platform/desktop/ipc.hpp"
#include "terminals/runtime/terminal_runtime.hpp"
#include "terminals/runtime/transitions/transition_executor.hpp"

namespace zentravo::commands {

// {"token":"…","terminals":[summary,…]}, compact, the terminals in the reservation's order.
std::string write_transition_reservation_json(const terminals::TransitionReservationResult& reservation);

// Under the operation lock: "terminal transition reservation was not found" unless `token` names the
// reservation; "only a context transition can be finalized in-process" for a restart or a quit;
// "terminal transition must be committed before it is finalized" before its commit. On success no
// principal is bound, access is closed and the reservation is gone; a refusal changes nothing.
Result<void> finalize_terminal_transition(terminals::TerminalRuntime& runtime, const std::string& token);

// The IPC commands.
void terminal_begin_transition(platform::Invocation& call,
                               std::shared_ptr<terminals::TerminalRuntime> runtime);
void terminal_commit_transition(platform::Invocation& call,
                                std::shared_ptr<terminals::TerminalRuntime> runtime);
void terminal_cancel_transition(platform::Invocation& call,
                                std::shared_ptr<terminals::TerminalRuntime> runtime);
void terminal_finalize_transition(platform::Invocation& call,
                                  std::shared_ptr<terminals::TerminalRuntime> runtime);

}  // namespace zentravo::commands

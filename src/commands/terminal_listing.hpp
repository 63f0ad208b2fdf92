#pragma once
// What the window lists: the terminals of one workspace, newest activity first, and the terminals that
// would hold up an account change, oldest first. Both show only the bound principal's terminals on this
// device and change no record themselves.
//
// Thread affinity: the bodies block (the operation lock, /proc reads, the quick recovery's save) and run
// on the blocking pool; the command entries run on the asynchronous runtime and only read their arguments.
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/desktop/ipc.hpp"
#include "terminals/runtime/records/terminal_record.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::commands {

// Settles what an earlier run left behind (without waiting for old trees), then the records of the
// trimmed workspace id, largest updatedAt first; equal times in no promised order.
Result<std::vector<terminals::TerminalRecord>> list_workspace_terminals(terminals::TerminalRuntime& runtime,
                                                                        const std::string& workspace_id);

// The records that may still have a running process tree, smallest createdAt first. No principal, or
// access paused, gives an empty list: there is nothing of the caller's to wait for then.
Result<std::vector<terminals::TerminalRecord>> list_running_terminals(terminals::TerminalRuntime& runtime);

// The compact JSON array of the records' summaries, in order.
std::string write_terminal_list_json(const std::vector<terminals::TerminalRecord>& records);

// The IPC commands.
void terminal_list(platform::Invocation& call, std::shared_ptr<terminals::TerminalRuntime> runtime);
void terminal_running(platform::Invocation& call, std::shared_ptr<terminals::TerminalRuntime> runtime);

}  // namespace zentravo::commands

#pragma once
// Acting on a terminal that already exists: starting its agent again (continuing the agent's own
// conversation only where that is proven possible), starting it with a fresh provider session, archiving
// it (its verified process tree stopped and its last output kept), and discarding a stale record whose
// end could never be proven, once nothing of its old process is left.
//
// Thread affinity: the bodies block (the operation lock, a help probe of up to 2 s, launches, tree
// stops and drains) and run on the blocking pool; the command entries run on the asynchronous runtime
// and only read their arguments.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "platform/desktop/ipc.hpp"
#include "terminals/runtime/records/terminal_record.hpp"
#include "terminals/runtime/sessions/launch_command.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::commands {

// The setup step a setup terminal reruns for its provider, or the catalog's error text.
using PluginSetupFinder = std::function<Result<terminals::PluginSetupCommand>(terminals::TerminalProvider)>;

// A running terminal's record as it is; otherwise the launched record. Resumes only when the provider
// can, its installed agent says so, and the saved session was established and is valid; a claude-code
// terminal that does not resume gets a new session id. A setup terminal reruns its step from `find_setup`
// and never resumes. A failure before the launch leaves the stored record unchanged.
Result<terminals::TerminalRecord> reopen_terminal(const std::shared_ptr<terminals::TerminalRuntime>& runtime,
                                                  const std::string& terminal_id,
                                                  std::optional<std::uint16_t> rows,
                                                  std::optional<std::uint16_t> cols,
                                                  const PluginSetupFinder& find_setup);

// The launched record of a stopped work terminal, after its provider session, exit code and last error
// were reset.
Result<terminals::TerminalRecord> start_new_provider_session(
    const std::shared_ptr<terminals::TerminalRuntime>& runtime, const std::string& terminal_id,
    std::optional<std::uint16_t> rows, std::optional<std::uint16_t> cols);

// The archived record. A tree that cannot be stopped leaves the terminal running with that error as its
// lastError, and the error is the outcome.
Result<terminals::TerminalRecord> archive_terminal(terminals::TerminalRuntime& runtime,
                                                   const std::string& terminal_id);

// Deletes an "unknown" record and its kept output once no session and no part of its recorded process
// tree is left. Announces nothing: the window drops the terminal on this call's success.
Result<void> discard_unknown_terminal(terminals::TerminalRuntime& runtime, const std::string& terminal_id);

// The IPC commands.
void terminal_reopen(platform::Invocation& call, std::shared_ptr<terminals::TerminalRuntime> runtime);
void terminal_start_new(platform::Invocation& call, std::shared_ptr<terminals::TerminalRuntime> runtime);
void terminal_archive(platform::Invocation& call, std::shared_ptr<terminals::TerminalRuntime> runtime);
void terminal_discard_unknown(platform::Invocation& call,
                              std::shared_ptr<terminals::TerminalRuntime> runtime);

}  // namespace zentravo::commands

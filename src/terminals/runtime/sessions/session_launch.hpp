#pragma once
// Turns a terminal record into a live session: a pseudo terminal with this executable running in it in
// supervisor mode, which proves its process identity and connects back over the lease before it is told
// to start the agent. Launch registers the session, starts its output pump and exit watcher, and commits
// the record twice, "starting" once the lease is accepted and "running" once START was sent.
//
// A failure leaves the record committed as "failed", or as "unknown" with a full-sentence lastError when
// a started supervisor could not be proven stopped or identified; launch never signals such a process
// again.
//
// Thread affinity: any thread, blocking (up to 2 s for the identity, 5 s for the lease, and the tree
// stops of a failure). The caller holds the runtime's operation lock and no other runtime lock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "platform/os/pty.hpp"
#include "terminals/runtime/records/terminal_record.hpp"
#include "terminals/runtime/sessions/launch_command.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::terminals {

inline constexpr std::size_t kMaxRunningTerminals = 24;
inline constexpr std::uint16_t kDefaultTerminalRows = 32;
inline constexpr std::uint16_t kDefaultTerminalCols = 120;

// Rows and columns clamped to 2..500; absent gives 32 rows and 120 columns.
platform::PtySize clamp_terminal_size(std::optional<std::uint16_t> rows, std::optional<std::uint16_t> cols);

// The committed "running" record, or the error text (the record is then committed as the failure
// says, except when the "running" commit itself failed and the tree could not be stopped: then only the
// stored record's lastError changes). `resume` continues the record's provider session; a setup command
// either replaces the agent (shell flag) or is typed into it once it runs.
Result<TerminalRecord> launch_terminal_session(const std::shared_ptr<TerminalRuntime>& runtime,
                                               TerminalRecord record, std::optional<std::uint16_t> rows,
                                               std::optional<std::uint16_t> cols, Resume resume,
                                               const std::optional<PluginSetupCommand>& setup = std::nullopt);

// Commits `record` as "failed" with `text` as its lastError (clearing its process fields and, unless
// resuming, its provider session) and returns the text; the commit's own failure is ignored.
Error fail_terminal_launch(TerminalRuntime& runtime, TerminalRecord record, std::string text, Resume resume);

}  // namespace zentravo::terminals

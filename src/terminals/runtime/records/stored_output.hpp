#pragma once
// Moving a terminal's output between a live session and the kept outputs of the records, and the
// Base64 snapshot that attach and the history save hand on.
//
// Thread affinity: any thread. Each function takes the session's and the records' locks itself, one at a
// time, so a caller holds none of them.
#include <cstdint>
#include <string>

#include "terminals/runtime/scrollback/scrollback_ring.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::terminals {

// Copies the session's ring and sequence into the terminal's kept output, replacing an earlier one.
void store_session_output(TerminalRuntime& runtime, const std::string& terminal_id, TerminalSession& session);

// A running terminal's session output, else its stored output, else an empty output with sequence 0.
OutputSnapshot snapshot_terminal_output(TerminalRuntime& runtime, const std::string& terminal_id);

}  // namespace zentravo::terminals

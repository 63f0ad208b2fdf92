#pragma once
// Moving a terminal's output between a live session and the runtime's stored-outputs map, and the
// Base64 snapshot that attach and the history save hand on.
//
// Thread affinity: any thread. Each function takes the locks it names itself, one at a time, so a caller
// holds none of them.
#include <cstdint>
#include <string>

#include "terminals/runtime/scrollback_ring.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::terminals {

struct OutputSnapshot {
  std::string output_base64;
  std::uint64_t sequence = 0;
};

// The pair as it is now; the caller holds the lock that guards it.
OutputSnapshot snapshot_output(const OutputState& output);

// Copies the session's ring and sequence (under its output lock) into the stored-outputs map (under the
// stored-outputs lock), replacing an earlier entry of the terminal.
void store_session_output(TerminalRuntime& runtime, const std::string& terminal_id, TerminalSession& session);

// A running terminal's session output, else its stored output, else an empty output with sequence 0.
OutputSnapshot snapshot_terminal_output(TerminalRuntime& runtime, const std::string& terminal_id);

}  // namespace zentravo::terminals

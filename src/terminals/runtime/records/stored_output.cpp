/*
 * Keeps a terminal's output readable after its session has gone, by copying it into the records
 * and falling back to that copy.
 */
#include "terminals/runtime/records/stored_output.hpp"

#include <memory>

namespace zentravo::terminals {

void store_session_output(TerminalRuntime& runtime, const std::string& terminal_id,
                          TerminalSession& session) {
  runtime.records().store_output(terminal_id, session.output_copy());
}

OutputSnapshot snapshot_terminal_output(TerminalRuntime& runtime, const std::string& terminal_id) {
  // The live session comes first because the kept copy may be older.
  if (auto session = runtime.sessions().find(terminal_id)) return session->output_snapshot();
  if (auto stored = runtime.records().stored_output(terminal_id)) return snapshot_output(*stored);
  return {};
}

}  // namespace zentravo::terminals

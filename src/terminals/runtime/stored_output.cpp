/*
 * Copies a session's output into the stored-outputs map and builds snapshots from whichever source
 * a terminal has, the live session before the map.
 */
#include "terminals/runtime/stored_output.hpp"

#include <memory>
#include <mutex>

namespace zentravo::terminals {

OutputSnapshot snapshot_output(const OutputState& output) {
  return OutputSnapshot{encode_scrollback_base64(output.ring), output.output_sequence};
}

void store_session_output(TerminalRuntime& runtime, const std::string& terminal_id,
                          TerminalSession& session) {
  // Filled under the session's lock and moved into the map under the other, so the two are never
  // held together. Output that arrives between the holds is not in the stored entry.
  OutputState copy;
  {
    std::lock_guard lock(session.output_lock);
    copy = OutputState{clone_scrollback_ring(session.output.ring), session.output.output_sequence};
  }
  std::lock_guard lock(runtime.stored_outputs_lock);
  runtime.stored_outputs.insert_or_assign(terminal_id, std::move(copy));
}

OutputSnapshot snapshot_terminal_output(TerminalRuntime& runtime, const std::string& terminal_id) {
  // This reference keeps the session alive once the sessions lock is released, even if its entry
  // is removed from the map before the ring is read.
  std::shared_ptr<TerminalSession> session;
  {
    std::lock_guard lock(runtime.sessions_lock);
    if (auto found = runtime.sessions.find(terminal_id); found != runtime.sessions.end())
      session = found->second;
  }
  if (session) {
    std::lock_guard lock(session->output_lock);
    return snapshot_output(session->output);
  }
  std::lock_guard lock(runtime.stored_outputs_lock);
  if (auto found = runtime.stored_outputs.find(terminal_id); found != runtime.stored_outputs.end()) {
    return snapshot_output(found->second);
  }
  return {};
}

}  // namespace zentravo::terminals

#include "terminals/runtime/sessions/session_exit.hpp"

#include <mutex>
#include <thread>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/result.hpp"
#include "terminals/runtime/records/record_changes.hpp"
#include "terminals/runtime/records/stored_output.hpp"
#include "terminals/runtime/records/terminal_history.hpp"
#include "terminals/runtime/sessions/output_pump.hpp"
#include "terminals/runtime/terminal_guards.hpp"
#include "terminals/watchdog/process_identity.hpp"

namespace zentravo::terminals {
namespace {

// Waits for the recorded tree to be gone. A supervisor that has exited is reaped, so what keeps its id
// alive here is whatever its agent left in its session; the crash watchdog stops those once the
// supervisor has gone. Looking at the pid alone would call the tree gone while they still run.
bool wait_for_group_gone(std::uint32_t group_id) {
  const auto deadline = std::chrono::steady_clock::now() + kReusedGroupWait;
  while (true) {
    if (process_group_liveness(group_id) == ProcessLiveness::gone) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kReusedGroupPoll);
  }
}

// Settles an exit once the tree is gone. Ends without a change when a stop path or a newer launch took
// the session meanwhile.
void settle_exit(TerminalRuntime& runtime, const ExitWatcherState& state,
                 std::optional<std::uint32_t> exit_code) {
  TerminalSession& session = *state.session;
  release_supervisor_lease(session);
  const bool drained = await_output_drain(session);
  if (!runtime.sessions().end_launch(state.terminal_id, state.launch_id)) return;
  purge_events_of_terminal(runtime, state.terminal_id);
  revoke_session_output(session);
  store_session_output(runtime, state.terminal_id, session);
  broadcast_to_subscribers(session, exited_channel_message(state.terminal_id, exit_code));
  // A window that is behind gets the exit after the output it still waits for, when it acknowledges:
  // the session stays where its acknowledgements find it until then.
  if (session.owes_messages()) {
    runtime.sessions().keep_ended(state.terminal_id, state.session);
  } else {
    runtime.sessions().forget_ended(state.terminal_id, session);
  }

  auto copy = runtime.records().update(state.terminal_id, [&](TerminalRecord& record) {
    if (record.status == TerminalStatus::archived) return;
    TerminalRecords::move_status(record, TerminalStatus::exited);
    record.stop_reason.reset();
    record.exit_code = exit_code;
    record.updated_at = now_unix_millis();
    TerminalRecords::clear_process_fields(record);
    if (!record.provider_session_established) record.provider_session_id.reset();
    if (drained) {
      record.last_error.reset();
    } else {
      record.last_error = std::string(kExitedUndrainedText);
    }
  });
  if (!copy) return;
  // A failed save leaves the change in memory for the next save to write; it is not announced.
  if (save_terminal_history(runtime)) emit_terminal_changed(runtime, *copy);
}

// Records an exit whose tree could not be confirmed gone. The session stays registered, with its token and
// its output, so that a later stop deals with the tree.
void record_unconfirmed_exit(TerminalRuntime& runtime, const std::string& terminal_id,
                             const std::string& error) {
  auto copy = runtime.records().update(terminal_id, [&](TerminalRecord& record) {
    TerminalRecords::move_status(record, TerminalStatus::failed);
    record.updated_at = now_unix_millis();
    record.last_error = "the provider exited, but its process tree could not be confirmed stopped: " + error;
  });
  if (!copy) return;
  if (save_terminal_history(runtime)) emit_terminal_changed(runtime, *copy);
}

void watch(ExitWatcherState& state) {
  std::optional<std::uint32_t> exit_code;
  if (auto waited = state.child.wait()) exit_code = *waited;
  mark_session_exited(*state.session);

  TerminalRuntime& runtime = *state.runtime;
  const auto operation = runtime.begin_operation();
  if (!runtime.sessions().holds_launch(state.terminal_id, state.launch_id)) return;

  const ProcessIdentity& identity = state.session->process_identity();
  // What the agent left that cannot be proven the terminal's is never signalled and holds back no exit:
  // the exit is recorded as it was, and the log names what still runs.
  ProcessIdentityReading reading = read_process_identity_state(identity, state.session->run_nonce());
  std::vector<UnprovenProcess> left_running = std::move(reading.left_running);
  switch (reading.state) {
    case ProcessIdentityState::gone:
      break;
    case ProcessIdentityState::alive: {
      // The crash watchdog may be stopping the same tree: a tree that ends while it is being proven is
      // gone, so the exit stays the exit it was.
      auto stopped = await_session_exit(*state.session);
      if (!stopped) {
        record_unconfirmed_exit(runtime, state.terminal_id, stopped.error().text);
        return;
      }
      left_running = std::move(*stopped);
      break;
    }
    case ProcessIdentityState::reused:
      if (!wait_for_group_gone(identity.process_group_id)) {
        record_unconfirmed_exit(runtime, state.terminal_id, std::string(kGroupDidNotStopText));
        return;
      }
      break;
  }
  log_left_running(state.terminal_id, left_running);
  settle_exit(runtime, state, exit_code);
}

}  // namespace

void mark_session_exited(TerminalSession& session) {
  session.mark_exited();
}

Result<std::vector<UnprovenProcess>> await_session_exit(TerminalSession& session) {
  auto stopped = stop_verified_process_tree(session.process_identity(), session.run_nonce());
  if (!stopped) return stopped.error();
  ignore_result(session.wait_exited(kSessionExitWait),
                "the tree is stopped; an exit not seen in time is settled by the exit watcher");
  return stopped;
}

void release_supervisor_lease(TerminalSession& session) {
  session.release_lease();
}

bool await_output_drain(TerminalSession& session) {
  return session.wait_drained(kOutputDrainWait);
}

Result<void> check_output_drained(bool drained) {
  if (drained) return {};
  return fail(std::string(kStoppedUndrainedText));
}

SessionStopOutcome stop_terminal_session(TerminalRuntime& runtime, const std::string& terminal_id,
                                         TerminalSession& session) {
  SessionStopOutcome outcome;
  store_session_output(runtime, terminal_id, session);
  auto stopped = await_session_exit(session);
  if (!stopped) {
    outcome.stopped = stopped.error();
    store_session_output(runtime, terminal_id, session);
    return outcome;
  }
  outcome.left_running = std::move(*stopped);
  release_supervisor_lease(session);
  outcome.drained = await_output_drain(session);
  revoke_session_output(session);
  store_session_output(runtime, terminal_id, session);
  return outcome;
}

void watch_terminal_exit(ExitWatcherState state) {
  if (!state.session || !state.runtime) return;
  try {
    watch(state);
  } catch (const std::exception& e) {
    // Nothing may leave the thread. The exited flag is raised even so, so that no stop waits in vain.
    log_problem("desktop terminals", std::string("terminal exit watcher failed: ") + e.what());
    mark_session_exited(*state.session);
  }
}

}  // namespace zentravo::terminals

/*
 * Answers whether a terminal may be used, by whom, and whether its processes may still be running.
 * Lookups go through the runtime's records and sessions, while questions about processes all end
 * in one proof of the recorded tree, reduced here to three states. Callers treat every state but
 * gone as possibly running, so doubt leads to a refusal or a block.
 */
#include "terminals/runtime/terminal_guards.hpp"

#include <mutex>

#include "common/log.hpp"
#include "common/text.hpp"
#include "terminals/watchdog/process_identity.hpp"

namespace zentravo::terminals {

Result<void> ensure_terminals_enabled(bool enabled) {
  if (!enabled) {
    return fail(
        "desktop terminals are disabled for this build; enable the internal terminal prototype explicitly");
  }
  return {};
}

Result<std::string> require_terminal_principal(TerminalRuntime& runtime) {
  return runtime.principal().require_key();
}

bool terminal_belongs_to(const TerminalRecord& record, std::string_view owner_key,
                         std::string_view terminal_device_id) {
  // Without this check a record with an empty scope or device id would match an empty key.
  if (owner_key.empty() || terminal_device_id.empty()) return false;
  return record.scope_id == owner_key && record.device_id == terminal_device_id;
}

Result<TerminalRecord> find_owned_terminal(TerminalRuntime& runtime, std::string_view owner_key,
                                           const std::string& terminal_id) {
  auto owner = validate_identifier(owner_key, "terminal owner", 512);
  if (!owner) return owner.error();
  auto record = runtime.records().find(terminal_id);
  // A missing record and one of another owner or device give the same error, so the caller cannot
  // tell that a foreign terminal exists.
  if (!record || !terminal_belongs_to(*record, *owner, runtime.terminal_device_id)) {
    return fail("terminal not found");
  }
  return std::move(*record);
}

Result<std::shared_ptr<TerminalSession>> require_running_session(TerminalRuntime& runtime,
                                                                 const std::string& terminal_id) {
  // The returned reference keeps the session alive, but it may leave the map right afterwards: the
  // check holds only for the moment of the lookup.
  auto session = runtime.sessions().find(terminal_id);
  if (!session) return fail("terminal is not running");
  return session;
}

bool has_running_session(TerminalRuntime& runtime, const std::string& terminal_id) {
  return runtime.sessions().contains(terminal_id);
}

// A live session passes first, whatever the status. An unknown status is then refused before any
// process is examined. A record without a process identity passes the last check, so one marked
// starting with no identity is not refused here.
Result<void> refuse_stale_terminal(TerminalRuntime& runtime, const TerminalRecord& record) {
  if (has_running_session(runtime, record.id)) return {};
  if (record.status == TerminalStatus::unknown) {
    return fail(
        "Zentravo cannot prove how this stale terminal stopped; use the explicit discard-and-start-new "
        "recovery");
  }
  if (record.process_identity &&
      process_identity_state(*record.process_identity, record.run_nonce.value_or("")) !=
          ProcessIdentityState::gone) {
    return fail(
        "the previous terminal process tree is still stopping; retry after its crash watchdog finishes");
  }
  return {};
}

ProcessIdentityReading read_process_identity_state(const ProcessIdentity& identity,
                                                   std::string_view run_nonce) {
  TreeProof proof = prove_recorded_tree(identity, run_nonce);
  // Starts as reused, which the foreign case keeps. Only the list is moved out of the proof, so
  // its state can still be read below.
  ProcessIdentityReading reading{ProcessIdentityState::reused, std::move(proof.unproven)};
  switch (proof.state) {
    case RecordedTreeState::gone:
      reading.state = ProcessIdentityState::gone;
      break;
    case RecordedTreeState::own:
      reading.state = ProcessIdentityState::alive;
      break;
    case RecordedTreeState::foreign:
      break;
  }
  return reading;
}

ProcessIdentityState process_identity_state(const ProcessIdentity& identity, std::string_view run_nonce) {
  return read_process_identity_state(identity, run_nonce).state;
}

void log_left_running(std::string_view terminal_id, const std::vector<UnprovenProcess>& left_running) {
  if (left_running.empty()) return;
  log_problem("desktop terminals",
              "terminal " + std::string(terminal_id) +
                  " left processes running that cannot be proven its own (started without its run "
                  "nonce), so they were not stopped: " +
                  describe_unproven(left_running));
}

bool is_terminal_blocking(const TerminalRecord& record, const std::set<std::string>& live_terminal_ids) {
  if (contains_id(live_terminal_ids, record.id)) return true;
  // A recorded identity decides alone: a record still marked running is not blocking once its tree
  // is gone, even if it has a process id or nonce. Without an identity nothing can be proven, so a
  // process id or nonce is enough to block.
  if (record.process_identity) {
    return process_identity_state(*record.process_identity, record.run_nonce.value_or("")) !=
           ProcessIdentityState::gone;
  }
  if (record.process_id || record.run_nonce) return true;
  return record.status == TerminalStatus::starting || record.status == TerminalStatus::running ||
         record.status == TerminalStatus::unknown;
}

bool is_stale_record(const std::set<std::string>& live_terminal_ids, const TerminalRecord& record) {
  switch (record.status) {
    case TerminalStatus::stopped:
    case TerminalStatus::exited:
    case TerminalStatus::archived:
      return false;
    case TerminalStatus::failed:
      // A failed record holding just a run nonce goes on to the live check and is stale unless its
      // terminal has a session.
      if (!record.process_identity && !record.process_id && !record.run_nonce) return false;
      break;
    case TerminalStatus::starting:
    case TerminalStatus::running:
    case TerminalStatus::unknown:
      break;
  }
  return !contains_id(live_terminal_ids, record.id);
}

void purge_events_of_terminals(TerminalRuntime& runtime, const std::set<std::string>& terminal_ids) {
  runtime.questions().purge_terminals(terminal_ids);
}

// Goes through the set form, so one terminal and many are purged in the same way.
void purge_events_of_terminal(TerminalRuntime& runtime, const std::string& terminal_id) {
  purge_events_of_terminals(runtime, std::set<std::string>{terminal_id});
}

}  // namespace zentravo::terminals

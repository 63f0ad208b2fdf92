/*
 * Moves the terminals of this device through a change of context, an app restart or a quit, in two
 * phases. The first phase reserves the transition and returns a token with the terminals that
 * block it; the second commits or cancels by that token. A commit stops stale process trees first
 * and live sessions afterwards, then updates the records, saves the history and clears the event
 * state. Both phases hold the operation lock throughout, while the sessions, records and token
 * locks are taken briefly and one at a time.
 */
#include "terminals/runtime/transition_executor.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "common/clock.hpp"
#include "common/uuid.hpp"
#include "terminals/runtime/crash_recovery.hpp"
#include "terminals/runtime/session_exit.hpp"
#include "terminals/runtime/terminal_events.hpp"
#include "terminals/runtime/terminal_guards.hpp"
#include "terminals/runtime/terminal_history.hpp"
#include "terminals/watchdog/process_identity.hpp"

namespace zentravo::terminals {
namespace {

using TakenSessions = std::vector<std::pair<std::string, std::shared_ptr<TerminalSession>>>;

// A session whose stop was not confirmed. It owns the session from the moment step 7 moves it out
// of the taken list until step 11 registers it again.
struct StopFailure {
  std::string id;
  std::shared_ptr<TerminalSession> session;
  std::string error;
};

// Undoes step 2 when the settling gives up early. Valid only before step 7, which moves or resets
// the pointers in `taken`. Takes the sessions lock itself, so the caller must not hold it.
void put_back(TerminalRuntime& runtime, const TakenSessions& taken) {
  std::lock_guard guard(runtime.sessions_lock);
  for (const auto& [id, session] : taken) runtime.sessions.insert_or_assign(id, session);
}

// Call with the records lock held. last_error is left to the caller, because a stop with undrained
// output still has something to report. The provider session id survives only if that session was
// established.
void settle_as_stopped(TerminalRecord& record, TerminalStopReason stop_reason, std::uint64_t now) {
  record.status = TerminalStatus::stopped;
  record.stop_reason = stop_reason;
  record.updated_at = now;
  record.archived_at.reset();
  record.process_id.reset();
  record.process_identity.reset();
  record.run_nonce.reset();
  if (!record.provider_session_established) record.provider_session_id.reset();
}

// Titles in list order for an error message: "build" and "logs" give "build, logs", and an empty
// list gives an empty string.
std::string joined_titles(const std::vector<const TerminalRecord*>& records) {
  std::string text;
  for (const TerminalRecord* record : records) {
    if (!text.empty()) text += ", ";
    text += record->title;
  }
  return text;
}

// Step 14: the provider-event state of the settled principal, or all of it.
void clear_event_state(TerminalRuntime& runtime, const std::optional<std::string>& scope,
                       const std::set<std::string>& targets) {
  // Without a scope the targets are ignored and every question goes, including those of terminals
  // outside the target set.
  if (!scope) {
    runtime.questions().clear();
    return;
  }
  runtime.questions().clear_scope(*scope, targets);
}

}  // namespace

Result<TransitionReservationResult> begin_terminal_transition(TerminalRuntime& runtime, TransitionKind kind) {
  if (auto enabled = ensure_terminals_enabled(runtime.enabled); !enabled) return enabled.error();
  std::lock_guard operation(runtime.operation_lock);

  const std::optional<bool> inherited_resume = runtime.principal().reserved_resume_access();
  const bool replacing = inherited_resume.has_value();
  // A quit may replace a transition that is still waiting for its answer; a context change or a
  // restart is refused until that one is resolved.
  if (replacing && kind != TransitionKind::AppQuit) {
    return fail("another terminal transition is awaiting confirmation");
  }
  // Recovery runs before the old reservation is discarded, so a failed recovery returns with that
  // reservation still in place.
  if (auto recovered = recover_stale_terminals(runtime, false); !recovered) return recovered.error();
  if (replacing) runtime.principal().discard_reservation();

  std::set<std::string> live;
  {
    std::lock_guard guard(runtime.sessions_lock);
    for (const auto& [id, session] : runtime.sessions) live.insert(id);
  }
  const PrincipalSlot::State slot = runtime.principal().state();
  const std::optional<std::string> principal = slot.principal_key;
  // A replacing quit inherits the resume value of the reservation it replaces rather than reading
  // the slot's present access. If the first reservation recorded true, cancelling the quit
  // releases with true, whatever access_open says now.
  const bool resume_access = inherited_resume.value_or(slot.access_open);

  std::vector<TerminalRecord> candidates;
  {
    std::lock_guard guard(runtime.records_lock);
    for (const auto& [id, record] : runtime.records) {
      if (record.device_id != runtime.terminal_device_id) continue;
      // A context change concerns only the bound principal's terminals; with no principal bound it
      // selects none. Restart and quit take every record of this device.
      if (kind == TransitionKind::ContextChange && (!principal || record.scope_id != *principal)) continue;
      candidates.push_back(record);
    }
  }
  // The blocking check reads the process table, so it runs on the copies with no lock held.
  std::vector<TerminalRecord> terminals;
  for (TerminalRecord& record : candidates) {
    if (is_terminal_blocking(record, live)) terminals.push_back(std::move(record));
  }
  // Oldest first: creation times 300, 100, 200 come out as 100, 200, 300. Equal times keep the
  // order in which they were collected.
  std::stable_sort(terminals.begin(), terminals.end(), [](const TerminalRecord& a, const TerminalRecord& b) {
    return a.created_at < b.created_at;
  });

  TransitionReservationResult result{new_uuid_v4(), std::move(terminals)};
  // The scope is fixed here, so the commit settles the principal that was bound at reservation
  // time, even if the slot has changed since.
  runtime.principal().reserve(TransitionReservation{result.token, principal, resume_access, false, kind});
  return result;
}

Result<void> commit_terminal_transition(TerminalRuntime& runtime, const std::string& token) {
  if (auto enabled = ensure_terminals_enabled(runtime.enabled); !enabled) return enabled.error();
  return resolve_terminal_transition(runtime, token, true);
}

Result<void> cancel_terminal_transition(TerminalRuntime& runtime, const std::string& token) {
  if (auto enabled = ensure_terminals_enabled(runtime.enabled); !enabled) return enabled.error();
  return resolve_terminal_transition(runtime, token, false);
}

// Common path of commit and cancel. The operation lock is held from the token lookup to the end,
// so no other operation can start a terminal between the stops and the completed reservation.
Result<void> resolve_terminal_transition(TerminalRuntime& runtime, const std::string& token, bool commit) {
  std::lock_guard operation(runtime.operation_lock);
  auto found = runtime.principal().reservation_with_token(token);
  if (!found) return fail("terminal transition reservation was not found");
  const TransitionReservation reservation = std::move(*found);

  if (!commit) {
    runtime.principal().release_reservation(reservation.resume_access);
    return {};
  }
  // Repeating a commit succeeds without settling anything a second time.
  if (reservation.committed) return {};

  Result<void> settled;
  switch (reservation.kind) {
    case TransitionKind::AppRestart:
    case TransitionKind::AppQuit:
      settled =
          settle_terminals_for_transition(runtime, std::nullopt, TerminalStopReason::stopped_by_app_quit);
      break;
    case TransitionKind::ContextChange:
      // Reserved while no principal was bound: no terminal belongs to the context being left.
      if (reservation.scope) {
        // The scope is tested first because an empty one means every terminal of this device to
        // the function called here.
        settled = settle_terminals_for_transition(runtime, reservation.scope,
                                                  TerminalStopReason::stopped_by_context_change);
      }
      break;
  }

  if (!settled) {
    // A failed settling releases the reservation just as a cancel does, with the access recorded
    // when it was made. Terminals already stopped stay stopped.
    runtime.principal().release_reservation(reservation.resume_access);
    return settled.error();
  }
  runtime.principal().complete_reservation(token);
  return {};
}

// Call with the operation lock held and no other lock of the runtime. An empty scope selects all
// terminals of this device. Until step 5 a failure leaves processes and records as they were; from
// then on some trees may have ended, so each later exit first records what happened and registers
// the surviving sessions again.
Result<void> settle_terminals_for_transition(TerminalRuntime& runtime,
                                             const std::optional<std::string>& scope,
                                             TerminalStopReason stop_reason) {
  // 1. Targets.
  std::set<std::string> targets;
  {
    std::lock_guard guard(runtime.records_lock);
    for (const auto& [id, record] : runtime.records) {
      if (record.device_id != runtime.terminal_device_id) continue;
      if (scope && record.scope_id != *scope) continue;
      targets.insert(id);
    }
  }

  // 2. Their sessions leave the map: from here on they count as not running for every other operation.
  TakenSessions taken;
  // Keeps the ids of all taken sessions to the end, even after `taken` is emptied. Step 3 uses it
  // to skip terminals that have a session, and step 11 to see whether there is anything to update.
  std::set<std::string> live;
  {
    std::lock_guard guard(runtime.sessions_lock);
    for (auto it = runtime.sessions.begin(); it != runtime.sessions.end();) {
      if (contains_id(targets, it->first)) {
        live.insert(it->first);
        taken.emplace_back(it->first, std::move(it->second));
        it = runtime.sessions.erase(it);
      } else {
        ++it;
      }
    }
  }

  // 3. Records without a session that may still have a running tree.
  std::vector<TerminalRecord> candidates;
  {
    std::lock_guard guard(runtime.records_lock);
    for (const std::string& id : targets) {
      if (contains_id(live, id)) continue;
      // The records lock was released after step 1, so each id is looked up again and one that has
      // gone is skipped.
      if (auto it = runtime.records.find(id); it != runtime.records.end()) candidates.push_back(it->second);
    }
  }
  std::vector<TerminalRecord> stale;
  for (TerminalRecord& record : candidates) {
    if (is_terminal_blocking(record, live)) stale.push_back(std::move(record));
  }

  // 4. A record that has no identity to prove, or whose group id now names another process, is the
  // user's to inspect: nothing may be signalled on its behalf.
  std::vector<const TerminalRecord*> unresolved;
  for (const TerminalRecord& record : stale) {
    if (!record.process_identity ||
        process_identity_state(*record.process_identity) == ProcessIdentityState::reused) {
      unresolved.push_back(&record);
    }
  }
  // This check covers all stale records before the first signal is sent: one unresolved record
  // among five stops the whole transition with the other four trees untouched.
  if (!unresolved.empty()) {
    put_back(runtime, taken);
    return fail("cannot change terminal context until these recovery records are inspected and discarded: " +
                joined_titles(unresolved));
  }

  // 5-6. Stale trees.
  std::vector<std::string> stopped_stale;
  std::vector<std::pair<std::string, std::string>> stale_failures;
  for (const TerminalRecord& record : stale) {
    // Step 4 returned if any stale record lacked an identity, so the optional holds a value here.
    if (auto stopped = stop_verified_process_tree(*record.process_identity); stopped) {
      stopped_stale.push_back(record.id);
    } else {
      stale_failures.emplace_back(record.id, stopped.error().text);
    }
  }
  if (!stopped_stale.empty() || !stale_failures.empty()) {
    const std::uint64_t now = now_unix_millis();
    {
      std::lock_guard guard(runtime.records_lock);
      for (const std::string& id : stopped_stale) {
        if (TerminalRecord* record = find_terminal_record(runtime.records, id)) {
          settle_as_stopped(*record, stop_reason, now);
          record->last_error.reset();
        }
      }
      for (const auto& [id, error] : stale_failures) {
        if (TerminalRecord* record = find_terminal_record(runtime.records, id)) {
          // A tree that could not be confirmed stopped keeps its process identity, so a later
          // attempt can check the same tree again.
          record->status = TerminalStatus::unknown;
          record->updated_at = now;
          record->last_error = error;
        }
      }
    }
    // The stale results reach the disk before any live session is stopped. The save takes the
    // records and sessions locks itself, so the block above must have released them.
    if (auto saved = save_terminal_history(runtime); !saved) {
      put_back(runtime, taken);
      return saved.error();
    }
    // With three stale trees and one failure, two records are saved as stopped and one as unknown,
    // the message counts 1, and the live sessions return to the map still running.
    if (!stale_failures.empty()) {
      put_back(runtime, taken);
      return fail("could not confirm " + std::to_string(stale_failures.size()) +
                  " stale terminal process tree(s) stopped");
    }
  }

  // 7. Live sessions, one after another.
  std::vector<StopFailure> stop_failures;
  std::set<std::string> undrained;
  std::set<std::string> settled;
  for (auto& [id, session] : taken) {
    SessionStopOutcome outcome = stop_terminal_session(runtime, id, *session);
    if (!outcome.stopped) {
      // One failure does not end the loop: the remaining sessions are still stopped, and the
      // failures are reported together in step 13. The session moves into the failure entry so
      // that step 11 can register it again.
      stop_failures.push_back(StopFailure{id, std::move(session), outcome.stopped.error().text});
      continue;
    }
    // The process tree has stopped but its output did not drain in time. The terminal still counts
    // as settled, and only its last_error will differ.
    if (!outcome.drained) undrained.insert(id);
    settled.insert(id);
    session.reset();
  }
  taken.clear();

  // 8-10. The settled terminals' tokens and questions end.
  {
    std::lock_guard guard(runtime.event_tokens_lock);
    // Only settled terminals lose their token; one that failed to stop is still running and keeps
    // its own.
    for (const std::string& id : settled) runtime.event_tokens.erase(id);
  }
  purge_events_of_terminals(runtime, settled);

  // 11. Their records.
  if (!live.empty()) {
    const std::uint64_t now = now_unix_millis();
    std::vector<TerminalRecord> changed;
    {
      std::lock_guard guard(runtime.records_lock);
      for (const std::string& id : settled) {
        TerminalRecord* record = find_terminal_record(runtime.records, id);
        // A record may have disappeared while no records lock was held; then there is nothing to
        // update or announce.
        if (record == nullptr) continue;
        settle_as_stopped(*record, stop_reason, now);
        if (contains_id(undrained, id)) {
          record->last_error = std::string(kStoppedUndrainedText);
        } else {
          record->last_error.reset();
        }
        changed.push_back(*record);
      }
      for (const StopFailure& failure : stop_failures) {
        TerminalRecord* record = find_terminal_record(runtime.records, failure.id);
        if (record == nullptr) continue;
        // The terminal goes back to running with the error attached, matching the session that is
        // registered again just below.
        record->status = TerminalStatus::running;
        record->updated_at = now;
        record->last_error = failure.error;
        changed.push_back(*record);
      }
    }
    {
      std::lock_guard guard(runtime.sessions_lock);
      // Registered again before the events go out and the history is saved, so both find the
      // surviving sessions in the map.
      for (const StopFailure& failure : stop_failures)
        runtime.sessions.insert_or_assign(failure.id, failure.session);
    }
    // Events are sent from copies, after both locks are released, so a listener may call back into
    // the runtime's owners.
    for (const TerminalRecord& record : changed) emit_terminal_changed(runtime, record);
  }

  // 12-13.
  if (auto saved = save_terminal_history(runtime); !saved) return saved.error();
  // Checked after the save, so the file already holds the stopped terminals and the errors of the
  // others when the caller sees the failure.
  if (!stop_failures.empty()) {
    return fail("could not confirm " + std::to_string(stop_failures.size()) +
                " terminal process tree(s) stopped");
  }

  // 14.
  clear_event_state(runtime, scope, targets);
  return {};
}

}  // namespace zentravo::terminals

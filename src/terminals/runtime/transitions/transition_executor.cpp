/*
 * Clears away the terminals that stand in the way of a context change, a restart or a quit, in two
 * steps tied together by a token. The first step settles crash leftovers, lists what still blocks
 * and stores a reservation; the second finds that reservation by its token and either gives access
 * back or settles the terminals. Settling takes the live sessions out of the shared map, deals
 * first with records that have no session, then stops the live ones and puts back those that would
 * not stop. The operation lock is held from the lookup of the token to the end of the settling.
 */
#include "terminals/runtime/transitions/transition_executor.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "common/uuid.hpp"
#include "terminals/runtime/records/record_changes.hpp"
#include "terminals/runtime/records/terminal_history.hpp"
#include "terminals/runtime/sessions/session_exit.hpp"
#include "terminals/runtime/terminal_guards.hpp"
#include "terminals/runtime/transitions/crash_recovery.hpp"
#include "terminals/watchdog/process_identity.hpp"

namespace zentravo::terminals {
namespace {

// Holds its own reference to the session, so the session outlives the list it was taken from until
// it is put back.
struct StopFailure {
  std::string id;
  std::shared_ptr<TerminalSession> session;
  std::string error;
};

// What stopping the live sessions one after another came to.
struct LiveStops {
  std::vector<StopFailure> failures;  // their sessions are still live and go back into the map
  // A subset of `settled`: these trees did stop, and the difference shows only in the record's
  // last_error.
  std::set<std::string> undrained;
  // Each pass of the stop loop puts its id either here or in `failures`.
  std::set<std::string> settled;
};

// Leaves last_error alone: each caller sets or clears it afterwards, since a stopped record may
// still carry the undrained text.
void settle_as_stopped(TerminalRecord& record, TerminalStopReason stop_reason, std::uint64_t now) {
  TerminalRecords::move_status(record, TerminalStatus::stopped);
  record.stop_reason = stop_reason;
  record.updated_at = now;
  record.archived_at.reset();
  TerminalRecords::clear_process_fields(record);
  // An id whose provider session was never established is dropped; an established one survives the
  // stop.
  if (!record.provider_session_established) record.provider_session_id.reset();
}

// Titles "build" and "tests" give "build, tests".
std::string joined_titles(const std::vector<const TerminalRecord*>& records) {
  std::string text;
  for (const TerminalRecord* record : records) {
    if (!text.empty()) text += ", ";
    text += record->title;
  }
  return text;
}

// The provider-event state of the settled principal, or all of it.
void clear_event_state(TerminalRuntime& runtime, const std::optional<std::string>& scope,
                       const std::set<std::string>& targets) {
  // Without a scope the whole question store is emptied, not just what belongs to `targets`.
  if (!scope) {
    runtime.questions().clear();
    return;
  }
  runtime.questions().clear_scope(*scope, targets);
}

// The terminals of this device (only `scope`'s when given).
std::set<std::string> settle_targets(TerminalRuntime& runtime, const std::optional<std::string>& scope) {
  std::set<std::string> targets;
  for (const TerminalRecord& record : runtime.records().all()) {
    // A record of another device is skipped even when its scope matches.
    if (record.device_id != runtime.terminal_device_id) continue;
    if (scope && record.scope_id != *scope) continue;
    targets.insert(record.id);
  }
  return targets;
}

// Records without a session that may still have a running tree.
std::vector<TerminalRecord> find_stale_terminals(TerminalRuntime& runtime,
                                                 const std::set<std::string>& targets,
                                                 const std::set<std::string>& live) {
  std::vector<TerminalRecord> stale;
  for (const TerminalRecord& record : runtime.records().all()) {
    // `live` names the sessions already taken out of the map. They are stopped through their
    // session later, so their records must not also be stopped here by process identity.
    if (!contains_id(targets, record.id) || contains_id(live, record.id)) continue;
    // The blocking check reads the process table, so it runs on the copies with no lock held.
    if (is_terminal_blocking(record, live)) stale.push_back(record);
  }
  return stale;
}

// A record that has no identity to prove, or whose group id now names another process, is the user's to
// inspect: nothing may be signalled on its behalf.
Result<void> refuse_unresolved(const std::vector<TerminalRecord>& stale) {
  std::vector<const TerminalRecord*> unresolved;
  for (const TerminalRecord& record : stale) {
    // The missing identity is tested first, so the state query dereferences only a present one. A
    // single unresolved record refuses the whole transition.
    if (!record.process_identity ||
        process_identity_state(*record.process_identity, record.run_nonce.value_or("")) ==
            ProcessIdentityState::reused) {
      unresolved.push_back(&record);
    }
  }
  if (unresolved.empty()) return {};
  return fail("cannot change terminal context until these recovery records are inspected and discarded: " +
              joined_titles(unresolved));
}

// Stops the stale trees and records each outcome: stopped, or "unknown" with the stop's error.
Result<void> stop_stale_trees(TerminalRuntime& runtime, const std::vector<TerminalRecord>& stale,
                              TerminalStopReason stop_reason) {
  // All stops are tried before any outcome is written, so one failure does not keep the trees
  // after it from being stopped.
  std::vector<std::string> ids;
  std::map<std::string, std::optional<std::string>> errors;  // none: stopped
  for (const TerminalRecord& record : stale) {
    // The dereference relies on refuse_unresolved having turned away every record without an
    // identity; this function must not run before that check.
    auto stopped = stop_verified_process_tree(*record.process_identity, record.run_nonce.value_or(""));
    ids.push_back(record.id);
    errors[record.id] = stopped ? std::nullopt : std::optional(stopped.error().text);
    if (stopped) log_left_running(record.id, *stopped);
  }
  // Returns before the save, so settling without stale records writes the history only once, at
  // its end.
  if (ids.empty()) return {};
  std::size_t failures = 0;
  // Counts the ids that hold an error: three records of which one failed give 1.
  for (const auto& [id, error] : errors) failures += error ? 1 : 0;

  const std::uint64_t now = now_unix_millis();
  const auto record_outcome = [&](TerminalRecord& record) {
    const std::optional<std::string>& error = errors.at(record.id);
    if (!error) {
      settle_as_stopped(record, stop_reason, now);
      record.last_error.reset();
    } else {
      // A stale record has no session to go back to, so a failed stop makes it unknown, while a
      // failed live stop returns to running.
      TerminalRecords::move_status(record, TerminalStatus::unknown);
      record.updated_at = now;
      record.last_error = *error;
    }
    return true;
  };
  ignore_result(runtime.records().update_each(ids, record_outcome),
                "the changed records are not needed: the history saved next holds them");
  // Saved even when some stops failed, so the outcomes are durable before the count is reported. A
  // save error takes precedence over that count.
  if (auto saved = save_terminal_history(runtime); !saved) return saved.error();
  if (failures != 0) {
    return fail("could not confirm " + std::to_string(failures) + " stale terminal process tree(s) stopped");
  }
  return {};
}

// Uses up the list it is given. The stops run one after another, so their times add up.
LiveStops stop_live_sessions(TerminalRuntime& runtime, SessionList taken) {
  LiveStops stops;
  for (auto& [id, session] : taken) {
    SessionStopOutcome outcome = stop_terminal_session(runtime, id, *session);
    if (!outcome.stopped) {
      stops.failures.push_back(StopFailure{id, std::move(session), outcome.stopped.error().text});
      // The remaining sessions are still tried after a failure.
      continue;
    }
    log_left_running(id, outcome.left_running);
    if (!outcome.drained) stops.undrained.insert(id);
    stops.settled.insert(id);
    // Gives up this list's reference before the next stop begins instead of holding every session
    // to the end.
    session.reset();
  }
  return stops;
}

// The settled terminals' tokens and questions end.
void end_events_of_settled(TerminalRuntime& runtime, const std::set<std::string>& settled) {
  // Only settled ids are passed, so a terminal whose stop failed keeps its tokens and questions.
  runtime.sessions().forget_tokens(settled);
  purge_events_of_terminals(runtime, settled);
}

// The live terminals' records: settled ones stopped, ones that could not be stopped running again with
// the stop's error (their sessions go back into the map), each change announced.
void record_live_stops(TerminalRuntime& runtime, const LiveStops& stops, TerminalStopReason stop_reason) {
  const std::uint64_t now = now_unix_millis();
  std::vector<std::string> ids(stops.settled.begin(), stops.settled.end());
  std::map<std::string, std::string> failed;
  for (const StopFailure& failure : stops.failures) {
    ids.push_back(failure.id);
    failed.emplace(failure.id, failure.error);
  }
  const std::vector<TerminalRecord> changed = runtime.records().update_each(ids, [&](TerminalRecord& record) {
    if (auto failure = failed.find(record.id); failure != failed.end()) {
      // This session is about to return to the map, so the record must say running again; the
      // error text tells that a stop was tried.
      TerminalRecords::move_status(record, TerminalStatus::running);
      record.updated_at = now;
      record.last_error = failure->second;
      return true;
    }
    settle_as_stopped(record, stop_reason, now);
    if (contains_id(stops.undrained, record.id)) {
      record.last_error = std::string(kStoppedUndrainedText);
    } else {
      record.last_error.reset();
    }
    return true;
  });
  // The sessions go back before the changes are announced, so whoever reacts to an announcement
  // finds the surviving terminals live.
  SessionList still_live;
  for (const StopFailure& failure : stops.failures) still_live.emplace_back(failure.id, failure.session);
  runtime.sessions().put_back(still_live);
  for (const TerminalRecord& record : changed) emit_terminal_changed(runtime, record);
}

}  // namespace

Result<TransitionReservationResult> begin_terminal_transition(TerminalRuntime& runtime, TransitionKind kind) {
  if (auto enabled = ensure_terminals_enabled(runtime.enabled); !enabled) return enabled.error();
  // Held to the end of the function, so no other operation comes between the recovery, the listing
  // and the reservation.
  const auto operation = runtime.begin_operation();
  if (auto open = runtime.principal().open_for_commands(); !open) return open.error();

  // Has a value only while a reservation is pending: the access state which that reservation would
  // restore.
  const std::optional<bool> inherited_resume = runtime.principal().reserved_resume_access();
  const bool replacing = inherited_resume.has_value();
  // A restart is refused here just like a context change.
  if (replacing && kind != TransitionKind::app_quit) {
    return fail("another terminal transition is awaiting confirmation");
  }
  // Runs before the old reservation is discarded: if the save fails, that reservation and its
  // token stay in force.
  if (auto recovered = recover_stale_terminals(runtime, WaitForTrees::no); !recovered)
    return recovered.error();
  if (replacing) runtime.principal().discard_reservation();

  const std::set<std::string> live = runtime.sessions().ids();
  const PrincipalSlot::State slot = runtime.principal().state();
  const std::optional<std::string> principal = slot.principal_key;
  // The reservation being replaced has already closed access, so the slot's own flag would say
  // closed. If access was open when a context change was reserved, that stored true; a quit
  // replacing it inherits the true, and cancelling the quit can still reopen access.
  const bool resume_access = inherited_resume.value_or(slot.access_open);

  std::vector<TerminalRecord> candidates = runtime.records().all();
  // True drops the record. `!principal` comes first, so the comparison after it always has a key
  // to read.
  std::erase_if(candidates, [&](const TerminalRecord& record) {
    if (record.device_id != runtime.terminal_device_id) return true;
    return kind == TransitionKind::context_change && (!principal || record.scope_id != *principal);
  });
  // The blocking check reads the process table, so it runs on the copies with no lock held.
  std::vector<TerminalRecord> terminals;
  for (TerminalRecord& record : candidates) {
    if (is_terminal_blocking(record, live)) terminals.push_back(std::move(record));
  }
  // Stable, so terminals with equal creation times keep the order of the records.
  std::stable_sort(terminals.begin(), terminals.end(), [](const TerminalRecord& a, const TerminalRecord& b) {
    return a.created_at < b.created_at;
  });

  TransitionReservationResult result{new_uuid_v4(), std::move(terminals)};
  // Stored last, so an error above leaves no new reservation behind. The principal is fixed now:
  // the commit settles the context bound at this moment. The `false` means not yet committed.
  runtime.principal().reserve(TransitionReservation{result.token, principal, resume_access, false, kind});
  return result;
}

Result<void> commit_terminal_transition(TerminalRuntime& runtime, const std::string& token) {
  if (auto enabled = ensure_terminals_enabled(runtime.enabled); !enabled) return enabled.error();
  // resolve_terminal_transition has no enabled check of its own, so a direct caller can resolve a
  // reservation while terminals are disabled.
  return resolve_terminal_transition(runtime, token, TransitionResolution::commit);
}

Result<void> cancel_terminal_transition(TerminalRuntime& runtime, const std::string& token) {
  if (auto enabled = ensure_terminals_enabled(runtime.enabled); !enabled) return enabled.error();
  return resolve_terminal_transition(runtime, token, TransitionResolution::cancel);
}

Result<void> resolve_terminal_transition(TerminalRuntime& runtime, const std::string& token,
                                         TransitionResolution resolution) {
  // Also covers the settling below, which expects the lock and does not take it.
  const auto operation = runtime.begin_operation();
  if (auto open = runtime.principal().open_for_commands(); !open) return open.error();
  auto found = runtime.principal().reservation_with_token(token);
  if (!found) return fail("terminal transition reservation was not found");
  const TransitionReservation reservation = std::move(*found);

  if (resolution == TransitionResolution::cancel) {
    // Reached before the committed check, so a committed reservation can be cancelled too: access
    // may return, but terminals already stopped stay stopped.
    runtime.principal().release_reservation(reservation.resume_access);
    return {};
  }
  if (reservation.committed) return {};

  // Starts as success, so a context change without a scope still completes its reservation.
  Result<void> settled;
  switch (reservation.kind) {
    case TransitionKind::app_restart:
    case TransitionKind::app_quit:
      settled =
          settle_terminals_for_transition(runtime, std::nullopt, TerminalStopReason::stopped_by_app_quit);
      break;
    case TransitionKind::context_change:
      // Reserved while no principal was bound: no terminal belongs to the context being left.
      if (reservation.scope) {
        settled = settle_terminals_for_transition(runtime, reservation.scope,
                                                  TerminalStopReason::stopped_by_context_change);
      }
      break;
  }

  // The token is spent after a failure; another attempt needs a new reservation.
  if (!settled) {
    runtime.principal().release_reservation(reservation.resume_access);
    return settled.error();
  }
  runtime.principal().complete_reservation(token);
  return {};
}

Result<void> settle_terminals_for_transition(TerminalRuntime& runtime,
                                             const std::optional<std::string>& scope,
                                             TerminalStopReason stop_reason) {
  const std::set<std::string> targets = settle_targets(runtime, scope);

  // From here on the taken sessions count as not running for every other operation.
  SessionList taken = runtime.records().take_sessions(runtime.sessions(), targets);
  // Copied out now because `taken` is moved away below, while these ids are still needed
  // afterwards.
  std::set<std::string> live;
  for (const auto& [id, session] : taken) live.insert(id);

  const std::vector<TerminalRecord> stale = find_stale_terminals(runtime, targets, live);
  // Nothing has been stopped at this point, so every taken session goes back as it was.
  if (auto refused = refuse_unresolved(stale); !refused) {
    runtime.sessions().put_back(taken);
    return refused.error();
  }
  // On an error here no live session has been stopped and all go back, but some stale trees may be
  // gone, with their outcomes already in the records.
  if (auto stopped = stop_stale_trees(runtime, stale, stop_reason); !stopped) {
    runtime.sessions().put_back(taken);
    return stopped.error();
  }

  const LiveStops stops = stop_live_sessions(runtime, std::move(taken));
  end_events_of_settled(runtime, stops.settled);
  if (!live.empty()) record_live_stops(runtime, stops, stop_reason);

  // A failure here undoes nothing: the live terminals are stopped and their records changed in
  // memory.
  if (auto saved = save_terminal_history(runtime); !saved) return saved.error();
  // With three sessions of which one failed, two are stopped and saved, the third is live again,
  // and the text says 1.
  if (!stops.failures.empty()) {
    return fail("could not confirm " + std::to_string(stops.failures.size()) +
                " terminal process tree(s) stopped");
  }
  // Reached only when no stop failed, so a failed commit does not wipe the questions of terminals
  // that are still running.
  clear_event_state(runtime, scope, targets);
  return {};
}

}  // namespace zentravo::terminals

/*
 * Settles records left behind by an earlier run whose processes no longer belong to a live
 * session. One pass collects the stale records, may wait for their trees to end, looks at each
 * tree a last time without a lock, then updates, saves and announces the records. The pass does
 * not take the operation lock itself: the background thread takes it around the pass, and a direct
 * caller is expected to hold it. The thread wrapper adds a stop request and a join with a
 * deadline.
 */
#include "terminals/runtime/transitions/crash_recovery.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "terminals/runtime/records/record_changes.hpp"
#include "terminals/runtime/records/terminal_history.hpp"
#include "terminals/runtime/terminal_guards.hpp"

namespace zentravo::terminals {
namespace {

constexpr auto kRecoveryWait = std::chrono::seconds(5);
constexpr auto kExtraWait = std::chrono::seconds(2);
constexpr auto kPollInterval = std::chrono::milliseconds(25);

// What the first look saw of a stale record, kept so the trees can be polled without the records
// lock. The nonce is empty when the record has none.
struct StaleTerminal {
  std::string id;
  std::optional<ProcessIdentity> identity;
  std::string run_nonce;
};

// Alive and reused both count as present, so a reused group id keeps the wait going until its
// deadline. A record without an identity has nothing to poll and never prolongs it.
bool any_tree_still_present(const std::vector<StaleTerminal>& stale) {
  for (const auto& terminal : stale) {
    if (terminal.identity &&
        process_identity_state(*terminal.identity, terminal.run_nonce) != ProcessIdentityState::gone) {
      return true;
    }
  }
  return false;
}

void settle_as_stopped(TerminalRecord& record) {
  TerminalRecords::move_status(record, TerminalStatus::stopped);
  record.stop_reason = TerminalStopReason::stopped_after_app_crash;
  record.archived_at.reset();
  TerminalRecords::clear_process_fields(record);
  record.last_error.reset();
}

// Unlike a stop, this does not call clear_process_fields, so the identity remains for a later pass
// to check. The explanation becomes the record's last_error.
void settle_as_unknown(TerminalRecord& record, std::string_view explanation) {
  TerminalRecords::move_status(record, TerminalStatus::unknown);
  record.stop_reason.reset();
  record.last_error = std::string(explanation);
}

// `state` is the state of the record's recorded identity, absent for a record without one.
void settle(TerminalRecord& record, std::optional<ProcessIdentityState> state) {
  if (!state) {
    if (record.launch_guard_version == 0) {
      settle_as_unknown(record, kLegacyStaleTerminalText);
    } else {
      // Launched under the lease guard: its supervisor ends its tree when the desktop's lease closes.
      settle_as_stopped(record);
    }
    return;
  }
  switch (*state) {
    case ProcessIdentityState::gone:
      settle_as_stopped(record);
      if (!record.provider_session_established) record.provider_session_id.reset();
      break;
    case ProcessIdentityState::alive:
      settle_as_unknown(record, kStaleProcessStillStoppingText);
      break;
    case ProcessIdentityState::reused:
      settle_as_unknown(record, kStaleProcessGroupReusedText);
      break;
  }
}

// The real save and announcement. Callers can pass a different pair to run the same pass with
// other effects.
RecoveryPublisher runtime_publisher() {
  return {
      [](TerminalRuntime& runtime) { return save_terminal_history(runtime); },
      [](TerminalRuntime& runtime, const TerminalRecord& record) { emit_terminal_changed(runtime, record); }};
}

}  // namespace

Result<void> recover_stale_terminals(TerminalRuntime& runtime, WaitForTrees wait) {
  return recover_stale_terminals(runtime, wait, runtime_publisher());
}

namespace {

Result<void> recover_until_stopped(TerminalRuntime& runtime, WaitForTrees wait,
                                   const RecoveryPublisher& publisher, const std::stop_token& stop) {
  std::vector<StaleTerminal> stale;
  {
    // Sessions and records are read under separate locks, so this pairing may be out of date at
    // once; the update below therefore checks each record again.
    const std::set<std::string> live = runtime.sessions().ids();
    for (const TerminalRecord& record : runtime.records().all()) {
      if (is_stale_record(live, record))
        stale.push_back({record.id, record.process_identity, record.run_nonce.value_or("")});
    }
  }
  if (stale.empty()) return {};

  if (wait == WaitForTrees::yes) {
    // 5 s plus 2 s allow 7 s in all, shared by all trees. With 25 ms between looks that is at most
    // 280 sleeps. A stop request only cuts the wait short: the pass still settles the records, and
    // trees still alive become unknown.
    const auto deadline = std::chrono::steady_clock::now() + kRecoveryWait + kExtraWait;
    while (!stop.stop_requested() && any_tree_still_present(stale) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kPollInterval);
    }
  }

  // The final look at each tree reads /proc, so it happens here, before the records lock is taken:
  // an owner's lock is never held across process checks.
  std::vector<std::string> ids;
  std::map<std::string, std::pair<std::optional<ProcessIdentity>, std::optional<ProcessIdentityState>>>
      looked;
  std::map<std::string, std::vector<UnprovenProcess>> left_running;
  for (const auto& terminal : stale) {
    ids.push_back(terminal.id);
    // Stays empty for a record without an identity, which settle() then judges by its launch guard
    // version alone.
    std::optional<ProcessIdentityState> state;
    if (terminal.identity) {
      ProcessIdentityReading reading = read_process_identity_state(*terminal.identity, terminal.run_nonce);
      state = reading.state;
      left_running[terminal.id] = std::move(reading.left_running);
    }
    looked[terminal.id] = {terminal.identity, state};
  }

  const std::uint64_t now = now_unix_millis();
  const std::set<std::string> live = runtime.sessions().ids();
  // Runs for each id under the records lock, so it only compares and assigns. Returning false
  // leaves the record as it was, neither saved nor announced by this pass.
  const std::vector<TerminalRecord> changed = runtime.records().update_each(ids, [&](TerminalRecord& record) {
    const auto& [identity, state] = looked.at(record.id);
    // A record that got a session or now names another process tree since the first pass is not the
    // one whose tree was looked at; a later pass judges it afresh.
    if (!is_stale_record(live, record) || record.process_identity != identity) return false;
    settle(record, state);
    record.updated_at = now;
    return true;
  });
  if (changed.empty()) return {};
  // A record settled as stopped with processes left under its id that cannot be proven the terminal's:
  // recovery signals nothing, so the log names them once, as the record stops being stale.
  for (const TerminalRecord& record : changed) {
    // A record without an identity has no entry yet; the lookup then creates an empty list.
    if (record.status == TerminalStatus::stopped) log_left_running(record.id, left_running[record.id]);
  }

  // Saved before it is announced, so listeners hear only of changes that reached the file. If the
  // save fails, the records stay changed in memory and no event is sent.
  if (auto saved = publisher.save(runtime); !saved) return saved.error();
  for (const auto& record : changed) publisher.announce(runtime, record);
  return {};
}

}  // namespace

Result<void> recover_stale_terminals(TerminalRuntime& runtime, WaitForTrees wait,
                                     const RecoveryPublisher& publisher) {
  // A default stop token can never be asked to stop, so only the deadline limits the wait here.
  return recover_until_stopped(runtime, wait, publisher, std::stop_token());
}

// The thread holds its own reference to the progress state, so this object can be moved while the
// body runs. `ended` is set under the lock after the body returns, so a waiter cannot miss the
// notification.
CrashRecoveryThread::CrashRecoveryThread(std::function<void(std::stop_token)> body)
    : progress_(std::make_shared<Progress>()) {
  thread_ = std::jthread([progress = progress_, body = std::move(body)](std::stop_token stop) {
    body(stop);
    std::lock_guard guard(progress->lock);
    progress->ended = true;
    progress->changed.notify_all();
  });
}

void CrashRecoveryThread::request_stop() {
  thread_.request_stop();
}

// std::jthread has no join with a deadline, so this waits for `ended` first. On false the thread
// is still joinable and the call can be repeated; with no thread to join it returns true at once.
bool CrashRecoveryThread::join_until(Deadline deadline) {
  if (!thread_.joinable()) return true;
  {
    std::unique_lock lock(progress_->lock);
    if (!progress_->changed.wait_until(lock, deadline, [&] { return progress_->ended; })) return false;
  }
  // The body has already returned, so this join waits only for the thread's last few steps.
  thread_.join();
  return true;
}

void CrashRecoveryThread::join() {
  if (thread_.joinable()) thread_.join();
}

CrashRecoveryThread spawn_crash_recovery_thread(std::shared_ptr<TerminalRuntime> runtime) {
  return spawn_crash_recovery_thread(std::move(runtime), runtime_publisher());
}

CrashRecoveryThread spawn_crash_recovery_thread(std::shared_ptr<TerminalRuntime> runtime,
                                                RecoveryPublisher publisher) {
  auto body = [runtime = std::move(runtime), publisher = std::move(publisher)](std::stop_token stop) mutable {
    // Nothing may escape a thread's body; an unexpected failure is reported like a failed pass.
    try {
      // Held for the whole pass, including the wait of up to 7 s, so other terminal operations
      // start after recovery. It is released at the end of the try block, before the runtime
      // reference below is dropped.
      const auto operation = runtime->begin_operation();
      if (auto recovered = recover_until_stopped(*runtime, WaitForTrees::yes, publisher, stop); !recovered) {
        log_problem("desktop terminals", "background crash recovery failed: " + recovered.error().text);
      }
    } catch (const std::exception& e) {
      log_problem("desktop terminals", std::string("background crash recovery failed: ") + e.what());
    }
    // Dropped inside the body, before `ended` is set: once join_until returns true, this thread no
    // longer keeps the runtime alive.
    runtime.reset();
  };
  // Creating the thread throws std::system_error when the system cannot start one. The process
  // then ends, so the desktop does not run on with stale records unsettled.
  try {
    return CrashRecoveryThread(std::move(body));
  } catch (const std::system_error& e) {
    log_problem("desktop terminals", std::string("could not start the crash-recovery thread: ") + e.what());
    std::abort();
  }
}

}  // namespace zentravo::terminals

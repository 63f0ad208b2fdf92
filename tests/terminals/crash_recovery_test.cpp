/*
 * Runs recovery of terminal records left by an earlier run against real child processes, with an
 * in-memory publisher in place of saving and announcing. Each recovery case builds a runtime from
 * records, runs a pass directly or on the recovery thread, and compares the runtime's records with
 * what the publisher saw. Real processes are needed because the outcome depends on whether a
 * recorded identity still matches what runs under its id. Together the cases pin how each kind of
 * record ends, that a failed save stops the announcements, and how the waiting thread locks, stops
 * and joins.
 */
#include "terminals/runtime/transitions/crash_recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "terminals/runtime/terminal_guards.hpp"
#include "terminals/spawned_process.hpp"
#include "terminals/watchdog/process_identity.hpp"

namespace zentravo::terminals::crash_recovery_test {
namespace {

using zentravo::testing::SpawnedProcess;

// A record as a crashed app leaves it: marked running, with no session behind it. The fields that
// recovery may clear or keep all hold recognisable values, so a test can tell which happened. No
// process identity is set; a test adds one to choose the outcome.
TerminalRecord stale_record(std::string id) {
  TerminalRecord record;
  record.id = std::move(id);
  record.scope_id = "owner";
  record.device_id = "device-a";
  record.title = "agent";
  record.status = TerminalStatus::running;
  // With version 1 a record lacking an identity can still settle as stopped ("6-guarded" below);
  // with 0 it counts as legacy and ends as unknown ("5-legacy").
  record.launch_guard_version = 1;
  record.created_at = 1000;
  record.updated_at = 2000;
  record.archived_at = 1500;
  record.exit_code = 3;
  record.process_id = 4242;
  record.run_nonce = "nonce";
  record.last_error = "earlier";
  return record;
}

// The device id equals the one in stale_record, so the records belong to this runtime's device.
// Records are keyed by their own id; of two with the same id, the first would stay.
std::shared_ptr<TerminalRuntime> runtime_with(const std::vector<TerminalRecord>& records) {
  TerminalRuntimeConfig config;
  config.enabled = true;
  config.terminal_device_id = "device-a";
  for (const auto& r : records) config.records.emplace(r.id, r);
  return std::make_shared<TerminalRuntime>(std::move(config));
}

// Watches what recovery saves and announces; a save can be made to fail.
struct Outlet {
  // Guards the count and the list, since the callbacks may run on the recovery thread.
  std::mutex lock;
  int saves = 0;
  std::vector<TerminalRecord> announced;
  std::optional<std::string> save_error;
  // Called before the lock is taken and before the save's outcome is decided, so it also runs for
  // a save that is set to fail.
  std::function<void(TerminalRuntime&)> during_save;

  // The callbacks hold a plain pointer to this object, so it must outlive the pass or thread that
  // uses them. A failing save is counted too: `saves` means attempts, not successes.
  RecoveryPublisher publisher() {
    return {[this](TerminalRuntime& runtime) -> Result<void> {
              if (during_save) during_save(runtime);
              std::lock_guard guard(lock);
              ++saves;
              if (save_error) return fail(*save_error);
              return {};
            },
            [this](TerminalRuntime&, const TerminalRecord& record) {
              std::lock_guard guard(lock);
              announced.push_back(record);
            }};
  }
};

// The identity is read while the child runs and is returned after the SpawnedProcess has gone out
// of scope, which gives callers an identity whose process is gone. If the query fails, the test is
// marked failed and an empty identity comes back, because an ASSERT cannot be used in a function
// that returns a value.
ProcessIdentity reaped_identity() {
  SpawnedProcess child({"/bin/sleep", "30"});
  auto identity = query_process_identity(child.id());
  EXPECT_TRUE(identity);
  return identity ? *identity : ProcessIdentity{};
}

// The explanations as the user reads them, written out here rather than taken from the code.
const std::string kLegacyText =
    "This legacy stale terminal has no immutable process identity. Zentravo will not guess or signal a PID "
    "that may belong to another process; inspect it, then use Discard & start new.";
const std::string kStillStoppingText =
    "The exact terminal process from the previous app run is still stopping. Reopen, context changes, and "
    "discard stay blocked until its crash watchdog finishes.";
const std::string kGroupReusedText =
    "The previous terminal process group still exists, but its immutable leader no longer matches. "
    "Zentravo will not signal a possibly reused group; inspect it before discarding this recovery record.";

// The sizes are checked apart from the wording, so the same slip made in both copies of a text
// would still show.
TEST(CrashRecovery, ExplanationsAreFullSentencesOfTheirLengths) {
  EXPECT_EQ(kLegacyStaleTerminalText.size(), 179U);
  EXPECT_EQ(kStaleProcessStillStoppingText.size(), 156U);
  EXPECT_EQ(kStaleProcessGroupReusedText.size(), 194U);
  EXPECT_EQ(kLegacyStaleTerminalText, kLegacyText);
  EXPECT_EQ(kStaleProcessStillStoppingText, kStillStoppingText);
  EXPECT_EQ(kStaleProcessGroupReusedText, kGroupReusedText);
}

// Three ways of not being stale: already stopped, even with a process id and nonce left over;
// failed with neither of the two; and running with a live session in this runtime.
TEST(CrashRecovery, NothingStaleSavesAndAnnouncesNothing) {
  auto stopped = stale_record("a");
  stopped.status = TerminalStatus::stopped;
  auto failed = stale_record("b");
  failed.status = TerminalStatus::failed;
  failed.process_id.reset();
  failed.run_nonce.reset();
  auto running = stale_record("c");
  auto runtime = runtime_with({stopped, failed, running});
  // The session is what makes "c" current; its record alone looks just like one left by a crash.
  runtime->sessions().insert_for_test("c", std::make_shared<TerminalSession>());

  Outlet outlet;
  ASSERT_TRUE(recover_stale_terminals(*runtime, WaitForTrees::no, outlet.publisher()));
  EXPECT_EQ(outlet.saves, 0);
  EXPECT_TRUE(outlet.announced.empty());
  // Whole records are compared, so even a changed `updated_at` would fail here.
  EXPECT_EQ(runtime->records().at("a"), stopped);
  EXPECT_EQ(runtime->records().at("b"), failed);
  EXPECT_EQ(runtime->records().at("c"), running);
}

// The number at the start of each id fixes the map order, so announcement i can be matched with
// row i of the table below.
TEST(CrashRecovery, SettlesEachKindOfStaleRecordWithoutSignalling) {
  SpawnedProcess still_stopping({"/bin/sleep", "30"});
  SpawnedProcess unrelated({"/bin/sleep", "30"});
  const auto exact = query_process_identity(still_stopping.id());
  auto other = query_process_identity(unrelated.id());
  ASSERT_TRUE(exact && other);
  // Only the start time differs from the live process, which is enough for the recorded identity
  // to count as someone else's.
  auto reused = *other;
  reused.started_at -= 10000000;  // the group id now belongs to a process that started later

  auto gone = stale_record("1-gone");
  gone.process_identity = reaped_identity();
  // Never marked as established, so this session id is dropped with the rest, while "session-y" in
  // the next record carries the flag and is kept.
  gone.provider_session_id = "session-x";
  auto gone_established = stale_record("2-gone-established");
  gone_established.process_identity = reaped_identity();
  gone_established.provider_session_id = "session-y";
  gone_established.provider_session_established = true;
  auto alive = stale_record("3-alive");
  alive.process_identity = *exact;
  auto group_reused = stale_record("4-reused");
  group_reused.process_identity = reused;
  auto legacy = stale_record("5-legacy");
  legacy.launch_guard_version = 0;
  auto guarded = stale_record("6-guarded");
  guarded.status = TerminalStatus::starting;
  auto failed = stale_record("7-failed-with-nonce");
  failed.status = TerminalStatus::failed;
  // The nonce stays, and that alone makes a failed record stale; "b" in the test above lacks it
  // and is left untouched.
  failed.process_id.reset();
  auto live_session = stale_record("8-live");
  // The same identity as "3-alive"; only the session inserted below keeps this record out of the
  // pass.
  live_session.process_identity = *exact;
  auto runtime =
      runtime_with({gone, gone_established, alive, group_reused, legacy, guarded, failed, live_session});
  runtime->sessions().insert_for_test("8-live", std::make_shared<TerminalSession>());

  Outlet outlet;
  ASSERT_TRUE(recover_stale_terminals(*runtime, WaitForTrees::no, outlet.publisher()));

  // One row for each record the pass has to change; "8-live" has none because it must stay as it
  // was.
  struct Expected {
    std::string id;
    TerminalStatus status;
    std::optional<TerminalStopReason> reason;
    std::optional<std::string> last_error;
    // True for the unknown outcomes: the process id, nonce and archive time stay on the record
    // while its process is unresolved.
    bool keeps_process_facts;
    std::optional<std::string> provider_session_id;
  };
  const auto crash = TerminalStopReason::stopped_after_app_crash;
  const Expected expected[] = {
      {"1-gone", TerminalStatus::stopped, crash, std::nullopt, false, std::nullopt},
      {"2-gone-established", TerminalStatus::stopped, crash, std::nullopt, false, "session-y"},
      {"3-alive", TerminalStatus::unknown, std::nullopt, kStillStoppingText, true, std::nullopt},
      {"4-reused", TerminalStatus::unknown, std::nullopt, kGroupReusedText, true, std::nullopt},
      {"5-legacy", TerminalStatus::unknown, std::nullopt, kLegacyText, true, std::nullopt},
      {"6-guarded", TerminalStatus::stopped, crash, std::nullopt, false, std::nullopt},
      {"7-failed-with-nonce", TerminalStatus::stopped, crash, std::nullopt, false, std::nullopt},
  };
  // Seven changed records, one save: the pass commits them together.
  ASSERT_EQ(outlet.saves, 1);
  ASSERT_EQ(outlet.announced.size(), std::size(expected));
  // The pass stamps its records with one common time, so the first announcement gives the value to
  // expect in all of them.
  const std::uint64_t pass_time = outlet.announced.front().updated_at;
  EXPECT_GT(pass_time, 2000U);
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& want = expected[i];
    SCOPED_TRACE(want.id);
    const TerminalRecord& record = runtime->records().at(want.id);
    EXPECT_EQ(outlet.announced[i], record);  // announced in map order, as saved
    EXPECT_EQ(record.status, want.status);
    EXPECT_EQ(record.stop_reason, want.reason);
    EXPECT_EQ(record.last_error, want.last_error);
    EXPECT_EQ(record.updated_at, pass_time);
    // The exit code survives both outcomes.
    EXPECT_EQ(record.exit_code, 3U);
    if (want.keeps_process_facts) {
      EXPECT_EQ(record.process_id, 4242U);
      EXPECT_EQ(record.run_nonce, "nonce");
      EXPECT_EQ(record.archived_at, 1500U);
    } else {
      // A settled record must hold nothing that could still point at a process.
      EXPECT_FALSE(record.process_id || record.process_identity || record.run_nonce || record.archived_at);
    }
    EXPECT_EQ(record.provider_session_id, want.provider_session_id);
  }
  EXPECT_EQ(runtime->records().at("3-alive").process_identity, *exact);
  // The recorded identity is kept as it was, not refreshed from the process now running under that
  // id; otherwise the next pass would take the stranger for the terminal.
  EXPECT_EQ(runtime->records().at("4-reused").process_identity, reused);
  EXPECT_EQ(runtime->records().at("8-live"), live_session);

  // Recovery only looked: both processes behind the recorded ids still run.
  EXPECT_TRUE(still_stopping.still_running());
  EXPECT_TRUE(unrelated.still_running());

  // "unknown" stays stale: the next pass looks again and, with the tree still there, says so again.
  outlet.announced.clear();
  // Of the seven, only "3-alive", "4-reused" and "5-legacy" are still unknown; the four stopped
  // ones are settled and must not be announced again.
  ASSERT_TRUE(recover_stale_terminals(*runtime, WaitForTrees::no, outlet.publisher()));
  EXPECT_EQ(outlet.saves, 2);
  ASSERT_EQ(outlet.announced.size(), 3U);
  EXPECT_EQ(outlet.announced[0].id, "3-alive");
  EXPECT_EQ(runtime->records().at("3-alive").status, TerminalStatus::unknown);
}

// The save comes after the records are changed in memory and before they are announced. When it
// fails, the changes are not rolled back, its error text reaches the caller unaltered, and no
// listener hears of a state that was not saved.
TEST(CrashRecovery, AFailedSaveKeepsTheChangesAndAnnouncesNothing) {
  auto record = stale_record("a");
  record.process_identity = reaped_identity();
  auto runtime = runtime_with({record});
  Outlet outlet;
  outlet.save_error = "could not commit terminal history: disk full";

  const auto result = recover_stale_terminals(*runtime, WaitForTrees::no, outlet.publisher());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "could not commit terminal history: disk full");
  EXPECT_EQ(runtime->records().at("a").status, TerminalStatus::stopped);
  EXPECT_TRUE(outlet.announced.empty());
}

// The child lives for 0.3 seconds, so an immediate look would normally find it running and end in
// unknown, as for "3-alive". The waiting pass keeps looking until the process has gone and then
// settles the record as stopped.
TEST(CrashRecovery, TheWaitingPassSettlesATreeThatEndsMeanwhile) {
  SpawnedProcess supervisor({"/bin/sleep", "0.3"});
  const auto identity = query_process_identity(supervisor.id());
  ASSERT_TRUE(identity) << identity.error().text;
  auto record = stale_record("a");
  record.process_identity = *identity;
  auto runtime = runtime_with({record});

  Outlet outlet;
  ASSERT_TRUE(recover_stale_terminals(*runtime, WaitForTrees::yes, outlet.publisher()));
  const auto& settled = runtime->records().at("a");
  EXPECT_EQ(settled.status, TerminalStatus::stopped);
  EXPECT_EQ(settled.stop_reason, TerminalStopReason::stopped_after_app_crash);
  EXPECT_EQ(settled.process_identity, std::nullopt);
}

// The thread waits out a reused group (up to its deadline) under the operation lock, leaves the process
// running, and reports a failed save on standard error.
TEST(CrashRecovery, TheThreadHoldsTheOperationLockAndReportsAFailedSave) {
  SpawnedProcess unrelated({"/bin/sleep", "60"});
  auto reused = query_process_identity(unrelated.id());
  ASSERT_TRUE(reused);
  // The smallest possible difference, and a recorded start later than the real one, the reverse of
  // "4-reused": the match has to be exact in both directions.
  reused->started_at += 1;
  auto record = stale_record("a");
  record.process_identity = *reused;
  auto runtime = runtime_with({record});

  auto outlet = std::make_shared<Outlet>();
  outlet->save_error = "could not commit terminal history: disk full";
  bool operation_lock_was_held = false;
  // Runs on the recovery thread in the middle of a save. The lock is tried from yet another
  // thread, because asking again on the thread that holds it would prove nothing. `get` waits for
  // the answer, and a lock won by mistake is released with the temporary.
  outlet->during_save = [&](TerminalRuntime& rt) {
    operation_lock_was_held =
        !std::async(std::launch::async, [&] { return rt.try_begin_operation().owns_lock(); }).get();
  };

  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  auto thread = spawn_crash_recovery_thread(runtime, outlet->publisher());
  // No stop is requested, so this returns only after the thread has waited its full time and
  // finished its pass.
  thread.join();
  const auto waited = std::chrono::steady_clock::now() - started;
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(
      err,
      "[desktop terminals] background crash recovery failed: could not commit terminal history: disk full\n");
  EXPECT_TRUE(operation_lock_was_held);
  // The child sleeps for 60 seconds, so its exit cannot be what ended the wait.
  EXPECT_GE(waited, std::chrono::seconds(6));  // it did wait for the tree rather than give up at once
  // As in the direct pass, the failed save leaves the new state in memory.
  EXPECT_EQ(runtime->records().at("a").status, TerminalStatus::unknown);
  EXPECT_EQ(runtime->records().at("a").last_error, kGroupReusedText);
  EXPECT_TRUE(outlet->announced.empty());
  EXPECT_TRUE(unrelated.still_running());
  // The operation lock is free again once the thread has finished.
  EXPECT_TRUE(runtime->try_begin_operation().owns_lock());
  EXPECT_EQ(runtime.use_count(), 1);  // the thread let go of the runtime
}

// A stop cuts the wait for a tree that is still there short, and the pass still settles and saves what
// it saw; dropping the handle does the same and joins, so no thread outlives its owner.
TEST(CrashRecovery, AStopEndsTheWaitAndTheHandleJoins) {
  // Shared by both rounds, and its 60 seconds outlast all the time bounds below, so a quick finish
  // can only come from the stop.
  SpawnedProcess supervisor({"/bin/sleep", "60"});
  const auto identity = query_process_identity(supervisor.id());
  ASSERT_TRUE(identity);
  // The first round asks for the stop and joins with a time limit; the second does neither and
  // relies on the handle's destructor at the end of the inner scope.
  for (const bool drop : {false, true}) {
    auto record = stale_record("a");
    record.process_identity = *identity;
    auto runtime = runtime_with({record});
    auto outlet = std::make_shared<Outlet>();
    const auto started = std::chrono::steady_clock::now();
    {
      auto thread = spawn_crash_recovery_thread(runtime, outlet->publisher());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // After about 150 milliseconds the thread must still be waiting; had it finished already,
      // the stop would have nothing to cut short. A join that times out leaves the thread running
      // and the handle usable.
      EXPECT_FALSE(thread.join_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
      if (!drop) {
        thread.request_stop();
        EXPECT_TRUE(thread.join_until(std::chrono::steady_clock::now() + std::chrono::seconds(2)));
      }
    }
    // Three seconds is well below the six or more that an uninterrupted wait takes in the test
    // above, so passing shows that the wait was cut.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << drop;
    EXPECT_EQ(runtime->records().at("a").status, TerminalStatus::unknown) << drop;
    EXPECT_EQ(runtime->records().at("a").last_error, kStillStoppingText) << drop;
    // A stopped pass is still completed: one save, neither skipped nor repeated.
    EXPECT_EQ(outlet->saves, 1) << drop;
    EXPECT_EQ(runtime.use_count(), 1) << drop;
    EXPECT_TRUE(supervisor.still_running());
  }
}

}  // namespace
}  // namespace zentravo::terminals::crash_recovery_test

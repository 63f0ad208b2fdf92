/*
 * Exercises the checks that decide whether a terminal may be used: the enabled switch, the bound
 * principal, identifier cleaning, ownership, session lookup, process identity and staleness, plus
 * the purge of a terminal's events. Tests that need a runtime build one from plain records, then
 * seed its principal, sessions or questions through the test hooks before calling the guard.
 * Results are largely compared as text, so a changed error message fails here as surely as a
 * changed decision. The identity tests run against real child processes, because a start time can
 * only be matched against a process the system knows.
 */
#include "terminals/runtime/terminal_guards.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/oneshot.hpp"
#include "terminals/spawned_process.hpp"
#include "terminals/watchdog/process_identity.hpp"

namespace zentravo::terminals::terminal_guards_test {
namespace {

using zentravo::testing::SpawnedProcess;

constexpr const char* kDevice = "device-a";

// Status, process identity and run nonce keep their defaults, so a test that depends on one of
// them sets it on the returned record.
TerminalRecord record_of(std::string id, std::string scope = "owner", std::string device = kDevice) {
  TerminalRecord record;
  record.id = std::move(id);
  record.scope_id = std::move(scope);
  record.device_id = std::move(device);
  record.launch_guard_version = 1;
  return record;
}

// Records are keyed by their own id, and emplace keeps the first of two equal ids, so a test must
// give each record a distinct one. The config stays enabled even when the device id is empty.
std::unique_ptr<TerminalRuntime> runtime_with(std::vector<TerminalRecord> records,
                                              std::string device = kDevice) {
  TerminalRuntimeConfig config;
  config.enabled = true;
  config.terminal_device_id = std::move(device);
  for (auto& r : records) config.records.emplace(r.id, r);
  return std::make_unique<TerminalRuntime>(std::move(config));
}

// The identity of a process that has ended and been reaped.
ProcessIdentity gone_identity() {
  // The identity has to be read while the child still exists. The returned copy then outlives the
  // child, whose handle goes out of scope on return.
  SpawnedProcess child({"/bin/sleep", "30"});
  auto identity = query_process_identity(child.id());
  EXPECT_TRUE(identity);
  return identity ? *identity : ProcessIdentity{};
}

// Takes any result whose error carries a text, with or without a value, so success and failure can
// share one expected string column.
std::string error_of(const auto& result) {
  return result ? std::string("<ok>") : result.error().text;
}

TEST(TerminalGuards, EnabledSwitch) {
  EXPECT_TRUE(ensure_terminals_enabled(true));
  EXPECT_EQ(
      error_of(ensure_terminals_enabled(false)),
      "desktop terminals are disabled for this build; enable the internal terminal prototype explicitly");
}

TEST(TerminalGuards, PrincipalFollowsAccessThenKey) {
  struct Row {
    bool access_open;
    std::optional<std::string> key;
    std::string expected;
  };
  // The second row fixes the order of the checks: a key is bound, yet paused access is reported
  // first. A missing key is reported only once access is open.
  const Row rows[] = {
      {false, std::nullopt, "terminal access is paused during the account transition"},
      {false, "owner", "terminal access is paused during the account transition"},
      {true, std::nullopt, "no authenticated terminal principal is bound"},
      {true, "owner", "owner"},
  };
  for (const auto& row : rows) {
    auto runtime = runtime_with({});
    runtime->principal().seed_for_test({row.key, std::nullopt, row.access_open});
    const auto key = require_terminal_principal(*runtime);
    EXPECT_EQ(key ? *key : key.error().text, row.expected);
  }
}

TEST(TerminalGuards, ValidateIdentifier) {
  // Each é takes two bytes, so this is 400 bytes but 200 characters. It passes a limit of 200,
  // which shows that the limit counts characters; one more é makes 201 and is refused.
  std::string two_byte_200;
  for (int i = 0; i < 200; ++i) two_byte_200 += "\xC3\xA9";  // é
  struct Row {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // Trimming comes before both the empty check and the length check: two spaces, 200 characters
  // and two more spaces make 204, yet pass a limit of 200. Inside the text a line feed, a carriage
  // return or a zero byte is refused, while a tab is kept. The zero-byte row needs its explicit
  // length of 3, since a plain literal would end at the zero.
  const Row rows[] = {
      {"  ws-1  ", 200, "ws-1"},
      {"\xE3\x80\x80\xC2\xA0ws-1\n\t", 200, "ws-1"},  // ideographic and no-break spaces trim too
      {"", 200, "workspace ID is required"},
      {"   ", 200, "workspace ID is required"},
      {"\xE2\x80\x83\r\n", 200, "workspace ID is required"},
      {"a\nb", 200, "workspace ID is invalid"},
      {"a\rb", 200, "workspace ID is invalid"},
      {std::string("a\0b", 3), 200, "workspace ID is invalid"},
      {"a\tb", 200, "a\tb"},
      {two_byte_200, 200, two_byte_200},
      {two_byte_200 + "\xC3\xA9", 200, "workspace ID is invalid"},
      {"  " + two_byte_200 + "  ", 200, two_byte_200},
      {"abcd", 3, "workspace ID is invalid"},
  };
  for (const auto& row : rows) {
    // The label is the start of each error message, which is how one validator serves the
    // workspace ID here and the terminal owner further down.
    const auto result = validate_identifier(row.text, "workspace ID", row.limit);
    EXPECT_EQ(result ? *result : result.error().text, row.expected) << "input: " << row.text;
  }
}

TEST(TerminalGuards, BelongsOnlyToTheSameOwnerOnThisDevice) {
  struct Row {
    std::string scope, device, owner, this_device;
    bool expected;
  };
  // Scope and device must both match exactly, letter case included, and equality alone is not
  // enough: two empty owners or two empty devices compare equal and are still refused.
  const Row rows[] = {
      {"owner", kDevice, "owner", kDevice, true},
      {"owner", kDevice, "other", kDevice, false},
      {"owner", "device-b", "owner", kDevice, false},
      {"", kDevice, "", kDevice, false},  // an empty owner owns nothing, not even an empty scope
      {"owner", "", "owner", "", false},  // terminals off: no device id, nothing is ours
      {"Owner", kDevice, "owner", kDevice, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(terminal_belongs_to(record_of("t", row.scope, row.device), row.owner, row.this_device),
              row.expected)
        << row.scope << "/" << row.device << " vs " << row.owner << "/" << row.this_device;
  }
}

TEST(TerminalGuards, FindOwnedTerminal) {
  // One record passes, one fails on its scope and one fails on its device, so each half of the
  // ownership rule is tried through the lookup as well.
  auto runtime = runtime_with(
      {record_of("mine"), record_of("theirs", "other"), record_of("elsewhere", "owner", "device-b")});
  struct Row {
    std::string owner, id, expected;
  };
  // A terminal of another owner, one on another device and one that does not exist give the same
  // answer, so a caller cannot learn that a foreign id exists. The owner is trimmed and validated
  // before the answer is given; 513 characters are already too many.
  const Row rows[] = {
      {"owner", "mine", "mine"},
      {"  owner \n", "mine", "mine"},
      {"owner", "theirs", "terminal not found"},
      {"owner", "elsewhere", "terminal not found"},
      {"owner", "missing", "terminal not found"},
      {"  ", "mine", "terminal owner is required"},
      {"own\ner", "mine", "terminal owner is invalid"},
      {std::string(513, 'o'), "mine", "terminal owner is invalid"},
  };
  for (const auto& row : rows) {
    const auto found = find_owned_terminal(*runtime, row.owner, row.id);
    EXPECT_EQ(found ? found->id : found.error().text, row.expected) << row.owner << " / " << row.id;
  }

  // With no device id even the owner's record is not found, although its owner and id are both
  // right.
  auto off = runtime_with({record_of("mine")}, "");
  EXPECT_EQ(error_of(find_owned_terminal(*off, "owner", "mine")), "terminal not found");
}

TEST(TerminalGuards, RunningSessionLookup) {
  auto runtime = runtime_with({record_of("t")});
  // The record for t exists at this point, so these two lines show that a record without a session
  // does not count as running.
  EXPECT_FALSE(has_running_session(*runtime, "t"));
  EXPECT_EQ(error_of(require_running_session(*runtime, "t")), "terminal is not running");

  auto session = std::make_shared<TerminalSession>();
  runtime->sessions().insert_for_test("t", session);
  EXPECT_TRUE(has_running_session(*runtime, "t"));
  const auto found = require_running_session(*runtime, "t");
  ASSERT_TRUE(found);
  // Compares addresses, because the caller must get the very session held in the map; a copy would
  // have its own output and handles.
  EXPECT_EQ(found->get(), session.get());
}

TEST(TerminalGuards, UpdatingARecordChangesItInPlace) {
  auto runtime = runtime_with({record_of("t")});
  const auto rename = [](TerminalRecord& record) { record.title = "changed"; };
  // An unknown id gives nullopt rather than an error, and a caller has to test for it before using
  // the record.
  EXPECT_EQ(runtime->records().update("missing", rename), std::nullopt);
  const auto record = runtime->records().update("t", rename);
  ASSERT_NE(record, std::nullopt);
  EXPECT_EQ(record->title, "changed");
  // Reads the store again, since the returned record alone could show the new title while the
  // stored one kept the old.
  EXPECT_EQ(runtime->records().at("t").title, "changed");
}

TEST(TerminalGuards, ProcessIdentityStateOfRealProcesses) {
  SpawnedProcess child({"/bin/sleep", "30"});
  const auto live = query_process_identity(child.id());
  ASSERT_TRUE(live) << live.error().text;
  auto wrong_start = *live;
  // Same process id, different start time: the number now stands for another process.
  // RefuseStaleTerminal shifts the start by one the other way, so a mismatch in either direction
  // counts.
  wrong_start.started_at -= 1;

  EXPECT_EQ(process_identity_state(*live, "nonce"), ProcessIdentityState::alive);
  EXPECT_EQ(process_identity_state(wrong_start, "nonce"), ProcessIdentityState::reused);
  EXPECT_EQ(process_identity_state(gone_identity(), "nonce"), ProcessIdentityState::gone);
  // Asking for the state must not signal the process. If it did, the live child would be gone by
  // now.
  EXPECT_TRUE(child.still_running());
}

TEST(TerminalGuards, RefuseStaleTerminal) {
  SpawnedProcess child({"/bin/sleep", "30"});
  const auto live = query_process_identity(child.id());
  ASSERT_TRUE(live) << live.error().text;
  auto reused = *live;
  reused.started_at += 1;

  const std::string cannot_prove =
      "Zentravo cannot prove how this stale terminal stopped; use the explicit discard-and-start-new "
      "recovery";
  const std::string still_stopping =
      "the previous terminal process tree is still stopping; retry after its crash watchdog finishes";
  struct Row {
    TerminalStatus status;
    std::optional<ProcessIdentity> identity;
    bool live_session;
    std::string expected;
  };
  // A live session lets both unknown and stopped through, whatever the identity says. Without one,
  // unknown is refused even when the recorded process is proven gone. Stopped is refused while the
  // recorded process id is in use, also when its start time no longer matches, and passes once
  // that process is gone.
  const Row rows[] = {
      {TerminalStatus::unknown, std::nullopt, false, cannot_prove},
      {TerminalStatus::unknown, gone_identity(), false, cannot_prove},
      {TerminalStatus::unknown, std::nullopt, true, "<ok>"},
      {TerminalStatus::stopped, *live, false, still_stopping},
      {TerminalStatus::stopped, reused, false, still_stopping},
      {TerminalStatus::stopped, *live, true, "<ok>"},
      {TerminalStatus::stopped, gone_identity(), false, "<ok>"},
      {TerminalStatus::running, std::nullopt, false, "<ok>"},
  };
  for (const auto& row : rows) {
    auto record = record_of("t");
    record.status = row.status;
    record.process_identity = row.identity;
    auto runtime = runtime_with({record});
    // Session and record share the id t, which is what ties them together; the record itself has
    // no field saying that it is live.
    if (row.live_session) runtime->sessions().insert_for_test("t", std::make_shared<TerminalSession>());
    EXPECT_EQ(error_of(refuse_stale_terminal(*runtime, record)), row.expected) << to_text(row.status);
  }
  EXPECT_TRUE(child.still_running());
}

// The rows fill this struct by position, so a field added or moved here shifts the meaning of each
// row and of the column comment above them.
struct PredicateRow {
  TerminalStatus status;
  bool identity_alive = false;
  bool identity_gone = false;
  bool process_id = false;
  bool run_nonce = false;
  bool live = false;
  bool blocking;
  bool stale;
};

// For stopped, exited and archived records any trace of a process, such as a run nonce alone,
// blocks without making the record stale. A failed record with such a trace is both blocking and
// stale. A live session always blocks here and clears staleness, while a gone identity without one
// gives stale but not blocking, even when a nonce remains.
TEST(TerminalGuards, BlockingAndStalePredicates) {
  SpawnedProcess child({"/bin/sleep", "30"});
  const auto alive = query_process_identity(child.id());
  ASSERT_TRUE(alive) << alive.error().text;
  const auto gone = gone_identity();

  using S = TerminalStatus;
  // status, identity alive, identity gone, processId, runNonce, live session -> blocking, stale
  const PredicateRow rows[] = {
      {S::stopped, false, false, false, false, false, false, false},
      {S::stopped, false, false, false, true, false, true, false},
      {S::stopped, false, false, true, false, false, true, false},
      {S::stopped, true, false, false, false, false, true, false},
      {S::stopped, false, false, false, false, true, true, false},
      {S::exited, false, false, false, false, false, false, false},
      {S::archived, false, false, false, true, false, true, false},
      {S::running, false, true, false, false, false, false, true},  // a proven-gone tree decides first
      {S::running, false, true, false, true, false, false, true},
      {S::starting, false, false, false, false, false, true, true},
      {S::running, false, false, false, false, false, true, true},
      {S::unknown, false, false, false, false, false, true, true},
      {S::running, false, false, false, false, true, true, false},
      {S::unknown, false, false, false, false, true, true, false},
      {S::failed, false, false, false, false, false, false, false},
      {S::failed, false, true, false, false, false, false, true},
      {S::failed, false, false, true, false, false, true, true},
      {S::failed, false, false, false, true, false, true, true},
      {S::failed, true, false, false, false, true, true, false},
  };
  for (const auto& row : rows) {
    auto record = record_of("t");
    record.status = row.status;
    if (row.identity_alive) record.process_identity = *alive;
    if (row.identity_gone) record.process_identity = gone;
    if (row.process_id) record.process_id = 4242;
    if (row.run_nonce) record.run_nonce = "nonce";
    // The set already holds another terminal's id, so a predicate that merely asked whether
    // anything is live would fail the rows without a session.
    std::set<std::string> live_ids{"other"};
    if (row.live) live_ids.insert("t");
    SCOPED_TRACE(std::string(to_text(row.status)) + " identity " + (row.identity_alive ? "alive" : "") +
                 (row.identity_gone ? "gone" : "") + " pid " + std::to_string(row.process_id) + " nonce " +
                 std::to_string(row.run_nonce) + " live " + std::to_string(row.live));
    EXPECT_EQ(is_terminal_blocking(record, live_ids), row.blocking);
    EXPECT_EQ(is_stale_record(live_ids, record), row.stale);
  }
}

// The kind follows the flag, so a blocking event is also shaped like a permission request and the
// two can never disagree in a test.
ProviderEventEnvelope event_of(std::string id, std::string terminal_id, bool blocking) {
  ProviderEventEnvelope event;
  event.id = std::move(id);
  event.terminal.id = std::move(terminal_id);
  event.blocking = blocking;
  event.kind = blocking ? "input.permission-requested" : "session.started";
  return event;
}

TEST(TerminalGuards, PurgeEndsTheWaitingQuestionAndHidesOnlyThatTerminalsEvents) {
  auto runtime = runtime_with({record_of("t1"), record_of("t2")});
  auto [sender1, receiver1] = make_oneshot<ProviderDecision>();
  auto [sender2, receiver2] = make_oneshot<ProviderDecision>();
  auto& questions = runtime->questions();
  // A waiting question lives in three places under one id: the pending decision, the open events
  // and the recent ring. All are seeded for both terminals, so the purge has something to remove
  // and something it must leave.
  questions.seed_pending_for_test(
      "q1", PendingDecision{"t1", "owner", "input.permission-requested", std::move(sender1), 1});
  questions.seed_pending_for_test(
      "q2", PendingDecision{"t2", "owner", "input.permission-requested", std::move(sender2), 2});
  for (const auto& event : {event_of("q1", "t1", true), event_of("q2", "t2", true)}) {
    questions.seed_open_for_test(event);
  }
  for (const auto& event : {event_of("e1", "t1", false), event_of("q1", "t1", true),
                            event_of("e2", "t2", false), event_of("q2", "t2", true)}) {
    questions.seed_recent_for_test(event);
  }
  // An id settled before the purge shows that the purge adds to this set instead of replacing it.
  questions.seed_settled_for_test("earlier");

  purge_events_of_terminal(*runtime, "t1");

  // The waiter on q1 has to wake up, or it would wait for a decision that can no longer come. The
  // waiter on q2 must stay asleep.
  EXPECT_TRUE(receiver1.ready());
  EXPECT_EQ(receiver1.try_take(), std::nullopt);  // ended without an answer
  EXPECT_FALSE(receiver2.ready());
  EXPECT_EQ(questions.pending_ids().count("q1"), 0U);
  EXPECT_EQ(questions.pending_ids().count("q2"), 1U);
  EXPECT_EQ(questions.open_event_ids().count("q1"), 0U);
  EXPECT_EQ(questions.open_event_ids().count("q2"), 1U);
  EXPECT_EQ(questions.recent_events().size(), 4U);  // the ring keeps them; they are only hidden
  // Settling is what hides an event, so e1 is listed too although it never asked a question.
  EXPECT_EQ(questions.settled_ids(), (std::set<std::string>{"earlier", "e1", "q1"}));

  // The id absent has no record and no events; it must neither fail the call nor keep t2 from
  // being purged.
  purge_events_of_terminals(*runtime, {"t2", "absent"});
  EXPECT_TRUE(receiver2.ready());
  EXPECT_TRUE(questions.pending_ids().empty());
  EXPECT_TRUE(questions.open_event_ids().empty());
  EXPECT_EQ(questions.settled_ids(), (std::set<std::string>{"earlier", "e1", "q1", "e2", "q2"}));
}

}  // namespace
}  // namespace zentravo::terminals::terminal_guards_test

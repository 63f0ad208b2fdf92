// Reserving, committing, cancelling and finalizing terminal transitions on a runtime: which terminals a
// reservation lists, which reservation may replace which, and what access is left after each step.
#include "commands/terminal_transitions.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "terminals/runtime/terminal_guards.hpp"
#include "terminals/session_fixture.hpp"

namespace zentravo::commands::terminal_transitions_test {
namespace {

using namespace terminals;

using terminals::testing::SessionFixture;

// Calls begin, commit, cancel and finalize directly on a runtime and inspects the principal slot,
// which holds the principal key, the pending reservation and the access flag. Begin returns a
// token and the terminals it would affect; the later steps find the reservation by that token.
// Finalize needs a commit before it, while cancel is used here on uncommitted reservations. Some
// tests overwrite the slot to reach a starting state without going through those steps. The last
// test uses its own runtime with terminals switched off.
class TerminalTransitions : public SessionFixture {
 protected:
  // A running record with a live (empty) session: blocking without any process behind it.
  TerminalRecord live_record(std::string scope, std::string device, std::uint64_t created_at,
                             std::string title) {
    // The scope decides whose terminal this is, and the device which machine it belongs to; the
    // listing test varies both. The record and its session are stored under the same id.
    TerminalRecord record = make_record(TerminalProvider::codex, std::move(scope));
    record.device_id = std::move(device);
    record.created_at = created_at;
    record.title = std::move(title);
    record.status = TerminalStatus::running;
    runtime_->records().put(record);
    runtime_->sessions().insert_for_test(record.id, std::make_shared<TerminalSession>());
    return record;
  }
  // Keeps the order of the reservation, so comparing the result checks the sorting as well as the
  // selection.
  std::vector<std::string> titles(const TransitionReservationResult& reservation) {
    std::vector<std::string> out;
    for (const TerminalRecord& record : reservation.terminals) out.push_back(record.title);
    return out;
  }
  std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().text; }
  void TearDown() override {
    // The empty sessions have nothing to stop; forget them before the fixture settles.
    (void)runtime_->records().take_sessions(runtime_->sessions(), runtime_->sessions().ids());
    // This override replaces the fixture's own, so it has to be called explicitly, and last, once
    // no sessions are left.
    SessionFixture::TearDown();
  }
};

TEST_F(TerminalTransitions, AReservationListsThisDevicesBlockingTerminalsOldestFirst) {
  // Stored out of order on purpose, with created_at 30, 10, 5 and 20. The restart must list 10,
  // 20, 30: the oldest, 5, is on another device. The context change also drops 10, which belongs
  // to another scope, leaving 20, 30.
  live_record("scope-1", "device-1", 30, "mine, newest");
  live_record("scope-2", "device-1", 10, "another principal's");
  live_record("scope-1", "device-2", 5, "another device's");
  live_record("scope-1", "device-1", 20, "mine, older");
  TerminalRecord settled = make_record();
  settled.status = TerminalStatus::stopped;
  runtime_->records().put(settled);  // no identity, no process id, no run nonce: proven stopped

  struct Row {
    TransitionKind kind;
    std::vector<std::string> titles;
  } rows[] = {
      {TransitionKind::app_restart, {"another principal's", "mine, older", "mine, newest"}},
      {TransitionKind::context_change, {"mine, older", "mine, newest"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(transition_kind_text(row.kind)));
    auto reserved = begin_terminal_transition(*runtime_, row.kind);
    ASSERT_TRUE(reserved) << reserved.error().text;
    EXPECT_EQ(titles(*reserved), row.titles);
    // Without the cancel, the next row's begin would be refused because a reservation is still
    // pending.
    ASSERT_TRUE(cancel_terminal_transition(*runtime_, reserved->token));
  }
}

TEST_F(TerminalTransitions, AContextChangeWithoutPrincipalListsNothing) {
  live_record("scope-1", "device-1", 1, "running");
  // Empties the slot: no key, no reservation, access closed. The running record is still in the
  // store, but there is no scope for it to match.
  runtime_->principal().seed_for_test({std::nullopt, std::nullopt, false});
  auto reserved = begin_terminal_transition(*runtime_, TransitionKind::context_change);
  ASSERT_TRUE(reserved) << reserved.error().text;
  EXPECT_TRUE(reserved->terminals.empty());
  // An empty list has to be written as an empty array, not as null or a left-out key. Comparing
  // parsed values makes key order and spacing irrelevant.
  EXPECT_EQ(nlohmann::json::parse(write_transition_reservation_json(*reserved)),
            nlohmann::json({{"token", reserved->token}, {"terminals", nlohmann::json::array()}}));
}

TEST_F(TerminalTransitions, OnlyAQuitReplacesAPendingReservation) {
  auto first = begin_terminal_transition(*runtime_, TransitionKind::context_change);
  ASSERT_TRUE(first);
  // Even a second reservation of the same kind is refused, not merged with the first.
  for (TransitionKind kind : {TransitionKind::app_restart, TransitionKind::context_change}) {
    EXPECT_EQ(error_of(begin_terminal_transition(*runtime_, kind)),
              "another terminal transition is awaiting confirmation");
  }
  // The two refusals must leave the first reservation in place under its own token.
  EXPECT_EQ(runtime_->principal().state().reservation->token, first->token);

  auto quit = begin_terminal_transition(*runtime_, TransitionKind::app_quit);
  ASSERT_TRUE(quit) << quit.error().text;
  EXPECT_NE(quit->token, first->token);
  // Once replaced, the first token is unknown to both commit and cancel, so its holder can no
  // longer affect the quit.
  EXPECT_EQ(error_of(commit_terminal_transition(*runtime_, first->token)),
            "terminal transition reservation was not found");
  EXPECT_EQ(error_of(cancel_terminal_transition(*runtime_, first->token)),
            "terminal transition reservation was not found");
  // The quit inherited the access that was open before the first reservation.
  ASSERT_TRUE(cancel_terminal_transition(*runtime_, quit->token));
  // Access was already paused when the quit began. Had the quit saved that state as the one to
  // restore, cancelling it would leave access closed.
  EXPECT_TRUE(runtime_->principal().state().access_open);
}

TEST_F(TerminalTransitions, AccessIsPausedFromBeginUntilCancel) {
  auto reserved = begin_terminal_transition(*runtime_, TransitionKind::context_change);
  ASSERT_TRUE(reserved);
  // The pause is reported in place of the scope, although the same principal is back as soon as
  // the reservation is cancelled.
  EXPECT_EQ(error_of(require_terminal_principal(*runtime_)),
            "terminal access is paused during the account transition");
  ASSERT_TRUE(cancel_terminal_transition(*runtime_, reserved->token));
  EXPECT_EQ(require_terminal_principal(*runtime_).value(), "scope-1");
  EXPECT_FALSE(runtime_->principal().state().reservation);
}

TEST_F(TerminalTransitions, FinalizeEndsOnlyACommittedContextChange) {
  // A refusal changes nothing: the reservation and the key stay.
  auto quit = begin_terminal_transition(*runtime_, TransitionKind::app_quit);
  ASSERT_TRUE(quit);
  // Committed first, so the refusal below can only be about the kind of transition and not about a
  // missing commit.
  ASSERT_TRUE(commit_terminal_transition(*runtime_, quit->token));
  EXPECT_EQ(error_of(finalize_terminal_transition(*runtime_, quit->token)),
            "only a context transition can be finalized in-process");
  EXPECT_TRUE(runtime_->principal().state().reservation);

  // The refused quit still occupies the slot. Seeding it again removes that reservation and opens
  // access for "scope-1", so a context change can begin.
  runtime_->principal().seed_for_test({"scope-1", std::nullopt, true});
  auto change = begin_terminal_transition(*runtime_, TransitionKind::context_change);
  ASSERT_TRUE(change);
  EXPECT_EQ(error_of(finalize_terminal_transition(*runtime_, change->token)),
            "terminal transition must be committed before it is finalized");
  // The token is compared exactly, so an added space makes it unknown.
  EXPECT_EQ(error_of(finalize_terminal_transition(*runtime_, change->token + " ")),
            "terminal transition reservation was not found");
  // Neither refusal may drop or replace the reservation, since the commit below uses the same
  // token.
  ASSERT_EQ(runtime_->principal().state().reservation->token, change->token);

  ASSERT_TRUE(commit_terminal_transition(*runtime_, change->token));
  ASSERT_TRUE(finalize_terminal_transition(*runtime_, change->token));
  // A copy of the slot, so the three checks read one state. Finalizing clears the key and the
  // reservation but leaves access closed, unlike a cancel, which reopens it.
  const PrincipalSlot::State after = runtime_->principal().state();
  EXPECT_FALSE(after.principal_key);
  EXPECT_FALSE(after.reservation);
  EXPECT_FALSE(after.access_open);
  // The reservation is gone, so repeating the finalize is refused as an unknown token rather than
  // accepted again.
  EXPECT_EQ(error_of(finalize_terminal_transition(*runtime_, change->token)),
            "terminal transition reservation was not found");
}

TEST(TerminalTransitionsOff, EveryStepIsRefusedWhileTerminalsAreOff) {
  // A default configuration leaves terminals off.
  TerminalRuntime off_runtime{TerminalRuntimeConfig{}};
  const std::string off =
      "desktop terminals are disabled for this build; enable the internal terminal prototype explicitly";
  auto error_of = [](const auto& result) { return result ? std::string("<ok>") : result.error().text; };
  EXPECT_EQ(error_of(begin_terminal_transition(off_runtime, TransitionKind::app_quit)), off);
  // "t" was never issued. Getting the disabled text instead of "not found" shows that the switch
  // is checked before the token is looked up.
  EXPECT_EQ(error_of(commit_terminal_transition(off_runtime, "t")), off);
  EXPECT_EQ(error_of(cancel_terminal_transition(off_runtime, "t")), off);
  EXPECT_EQ(error_of(finalize_terminal_transition(off_runtime, "t")), off);
}

}  // namespace
}  // namespace zentravo::commands::terminal_transitions_test

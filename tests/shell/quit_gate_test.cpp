// The quit gate's decisions with a scripted dialog in place of the native one, and the exit path on a
// runtime with a live stand-in agent.
#include "shell/quit_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "commands/principal_binding.hpp"
#include "commands/terminal_create.hpp"
#include "commands/terminal_listing.hpp"
#include "device_link/link_state.hpp"
#include "terminals/runtime/sessions/session_launch.hpp"
#include "terminals/runtime/transitions/transition_executor.hpp"
#include "terminals/session_fixture.hpp"

namespace zentravo::shell {
namespace {

using terminals::PrincipalSlot;
using terminals::TerminalRecord;
using terminals::TerminalStatus;
using terminals::TerminalStopReason;

// One record gives "session" and three give "sessions". The titles c, a, b must come out as given,
// not sorted.
TEST(QuitConfirmation, CountsInWordsAndListsTitlesInOrder) {
  auto named = [](std::vector<std::string> titles) {
    std::vector<TerminalRecord> records;
    for (auto& title : titles) records.push_back(TerminalRecord{.title = std::move(title)});
    return records;
  };
  const std::string sentence =
      " before quitting. Running sessions stay ready to reopen; an uncertain recovery record safely blocks "
      "quit.";
  EXPECT_EQ(
      quit_confirmation_message(named({"Build"})),
      "Zentravo must settle 1 active or recovery-needed terminal session" + sentence + "\n\n\u2022 Build");
  EXPECT_EQ(quit_confirmation_message(named({"c", "a", "b"})),
            "Zentravo must settle 3 active or recovery-needed terminal sessions" + sentence +
                "\n\n\u2022 c\n\u2022 a\n\u2022 b");
}

// Builds gates whose dialogs are answered by the test, on top of a fixture with a real runtime. An
// answer is the index of the pressed button, so 0 is "Stop and quit" and 1 is "Cancel" in the
// first dialog; nullopt means that it was closed without a choice.
class QuitGateTest : public terminals::testing::SessionFixture {
 protected:
  // A gate whose dialogs are answered by `answer` and recorded.
  QuitGate gate(std::function<std::optional<std::size_t>(const platform::MessageDialog&)> answer) {
    // The gate keeps a pointer to the fixture, so it must not outlive the test.
    return QuitGate([this, answer](const platform::MessageDialog& dialog) {
      // Recorded before the answer is worked out, so a dialog counts as shown even when its answer
      // calls back into the gate.
      shown_.push_back(dialog);
      return answer(dialog);
    });
  }

  TerminalRecord running_terminal(std::string title) {
    TerminalRecord record = make_record();
    record.title = std::move(title);
    // Starts a real session, so tests using this can check the session, the stored record and the
    // processes. The launched record is returned, not the one passed in, because the launch may
    // have changed it.
    auto launched = terminals::launch_terminal_session(runtime_, record, std::nullopt, std::nullopt,
                                                       terminals::Resume::no);
    // ASSERT macros return void and cannot be used in a function that returns a record.
    EXPECT_TRUE(launched) << launched.error().text;
    return *launched;
  }

  // A record left running by a crash, with no identity to prove: recovery cannot resolve it.
  TerminalRecord unresolved_record() {
    TerminalRecord record = make_record();
    record.title = "Lost";
    record.status = TerminalStatus::running;
    record.run_nonce = "old-run";
    // Put directly among the records without a launch, so the status says running while no session
    // stands behind it.
    runtime_->records().put(record);
    return record;
  }

  std::vector<platform::MessageDialog> shown_;
};

TEST_F(QuitGateTest, WithNothingToSettleTheQuitIsCommittedWithoutAsking) {
  QuitGate quit = gate([](const auto&) { return std::optional<std::size_t>(0); });
  // False lets the exit go on and true holds it. Here the reservation must stay in place and
  // committed, so that no other transition can begin before the process ends.
  EXPECT_FALSE(quit.hold_exit(runtime_));
  EXPECT_TRUE(shown_.empty());
  const PrincipalSlot::State slot = runtime_->principal().state();
  ASSERT_TRUE(slot.reservation);
  EXPECT_EQ(slot.reservation->kind, terminals::TransitionKind::app_quit);
  EXPECT_TRUE(slot.reservation->committed);
}

TEST_F(QuitGateTest, AnyAnswerButStopAndQuitKeepsEverythingRunning) {
  const TerminalRecord record = running_terminal("Build");
  // Both rounds use the same terminal, so the second also proves that the first left it running.
  // shown_ is cleared to count one dialog per round.
  for (std::optional<std::size_t> answer : {std::optional<std::size_t>(1), std::optional<std::size_t>()}) {
    SCOPED_TRACE(answer ? "Cancel" : "closed");
    shown_.clear();
    QuitGate quit = gate([&](const auto&) { return answer; });
    EXPECT_TRUE(quit.hold_exit(runtime_));
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].title, "Stop terminals and quit?");
    EXPECT_EQ(shown_[0].buttons, (std::vector<std::string>{"Stop and quit", "Cancel"}));
    EXPECT_EQ(shown_[0].message, quit_confirmation_message({record}));
    // Stopping agents is not what a stray Return does.
    EXPECT_EQ(shown_[0].action, platform::DialogAction::destructive);
    EXPECT_TRUE(session_of(record.id));
    EXPECT_EQ(stored(record.id)->status, TerminalStatus::running);
    const PrincipalSlot::State slot = runtime_->principal().state();
    // Holding the exit has to give back what the gate reserved; otherwise terminals would stay
    // locked although the user chose to go on.
    EXPECT_FALSE(slot.reservation);
    EXPECT_TRUE(slot.access_open);
  }
}

TEST_F(QuitGateTest, StopAndQuitSettlesTheTerminalsAndLetsTheExitGo) {
  const TerminalRecord record = running_terminal("Build");
  QuitGate quit = gate([](const auto&) { return std::optional<std::size_t>(0); });
  EXPECT_FALSE(quit.hold_exit(runtime_));
  // Just the question is shown; a commit that succeeds adds no second dialog.
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_FALSE(session_of(record.id));
  EXPECT_EQ(stored(record.id)->status, TerminalStatus::stopped);
  EXPECT_EQ(stored(record.id)->stop_reason, TerminalStopReason::stopped_by_app_quit);
  // Polled, because a process may take a moment to disappear after its session has been settled.
  EXPECT_TRUE(zentravo::testing::eventually([&] { return processes_of_test().empty(); }));
}

TEST_F(QuitGateTest, AFailedCommitIsShownAndHoldsTheExit) {
  unresolved_record();
  // The same answer serves both dialogs: 0 is "Stop and quit" in the question and "OK" in the
  // failure notice.
  QuitGate quit = gate([](const auto&) { return std::optional<std::size_t>(0); });
  EXPECT_TRUE(quit.hold_exit(runtime_));
  // The question comes first and the failure second, since the unresolvable record stops the
  // commit only after the user has agreed.
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_[1].title, "Some terminals are still running");
  EXPECT_EQ(shown_[1].message,
            "cannot change terminal context until these recovery records are inspected and "
            "discarded: Lost");
  EXPECT_EQ(shown_[1].buttons, std::vector<std::string>{"OK"});
  // The failed commit must release its reservation, so that the user can discard the record and
  // try to quit again.
  EXPECT_FALSE(runtime_->principal().state().reservation);
}

TEST_F(QuitGateTest, AFailedReservationIsShownAndHoldsTheExit) {
  unresolved_record();
  // Recovery changes the record and cannot save it: a folder stands where the history goes.
  std::filesystem::create_directories(runtime_->history_path);
  QuitGate quit = gate([](const auto&) { return std::optional<std::size_t>(0); });
  EXPECT_TRUE(quit.hold_exit(runtime_));
  // One dialog only: the reservation fails before there is anything to ask, so the stop question
  // never appears.
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].title, "Terminal transition in progress");
  EXPECT_EQ(shown_[0].buttons, std::vector<std::string>{"OK"});
  // Makes the same attempt without the gate to get the error text, which the dialog must have
  // passed on unchanged. It fails too, so it leaves no reservation behind.
  auto again = terminals::begin_terminal_transition(*runtime_, terminals::TransitionKind::app_quit);
  ASSERT_FALSE(again);
  EXPECT_EQ(shown_[0].message, again.error().text);
  EXPECT_FALSE(runtime_->principal().state().reservation);
  std::filesystem::remove_all(runtime_->history_path);
}

TEST_F(QuitGateTest, ASecondRequestWhileAskingStartsNoSecondGate) {
  const TerminalRecord record = running_terminal("Build");
  // An optional, so that the dialog's callback can name the gate before it has been built.
  std::optional<QuitGate> quit;
  // Starts empty, so the later check tells a nested call that returned true from one that never
  // ran.
  std::optional<bool> second;
  quit.emplace(gate([&](const auto&) {
    // Asks to quit again from inside the open dialog. The nested call must return true without a
    // dialog of its own; a second dialog would run this callback again and recurse.
    second = quit->hold_exit(runtime_);
    return std::optional<std::size_t>(1);
  }));
  EXPECT_TRUE(quit->hold_exit(runtime_));
  EXPECT_EQ(second, true);
  EXPECT_EQ(shown_.size(), 1u);
  // Once the first has ended, a new request asks again.
  shown_.clear();
  QuitGate after = gate([](const auto&) { return std::optional<std::size_t>(1); });
  EXPECT_TRUE(after.hold_exit(runtime_));
  EXPECT_EQ(shown_.size(), 1u);
  EXPECT_TRUE(session_of(record.id));
}

TEST_F(QuitGateTest, TheShutdownSettlesEveryTerminalAsStoppedByTheQuit) {
  const TerminalRecord record = running_terminal("Build");
  ShutdownPlan plan;
  // No gate takes part here: this is the route of an exit that asks nobody, and it must leave the
  // same status and stop reason as "Stop and quit".
  add_terminal_settle_at_exit(plan, runtime_);
  EXPECT_TRUE(plan.run(kShutdownBound).clean());
  EXPECT_FALSE(session_of(record.id));
  EXPECT_EQ(stored(record.id)->status, TerminalStatus::stopped);
  EXPECT_EQ(stored(record.id)->stop_reason, TerminalStopReason::stopped_by_app_quit);
  EXPECT_TRUE(zentravo::testing::eventually([&] { return processes_of_test().empty(); }));
}

// An exit started by a signal settles the terminals while commands the page sent before it still wait on
// the blocking pool, which runs them as it finishes. None of them may act once the settle has run: a
// create would launch a session saved "running" that nothing stops.
TEST_F(QuitGateTest, NoTerminalCommandQueuedBeforeTheExitActsAfterItsSettle) {
  const TerminalRecord record = running_terminal("Build");
  ShutdownPlan plan;
  add_terminal_settle_at_exit(plan, runtime_);
  EXPECT_TRUE(plan.run(kShutdownBound).clean());
  // Counted after the settle, so that the refused create can be shown to have added no record.
  const std::size_t records = runtime_->records().all().size();

  commands::CreateTerminalInput input;
  input.workspace_id = "ws";
  input.provider = terminals::TerminalProvider::codex;
  input.cwd = work_.string();
  const std::string shutting_down(PrincipalSlot::kShuttingDown);
  // The commands run while this list is being built, in the order written, because each lambda is
  // called on the spot. That puts all of them after the settle; the loop below only looks at the
  // results.
  const std::vector<std::pair<std::string, Result<void>>> queued = {
      {"create",
       [&]() -> Result<void> {
         auto created = commands::create_terminal(runtime_, input);
         if (!created) return created.error();
         return {};
       }()},
      {"bind", commands::set_terminal_principal(*runtime_, std::string("scope-2"))},
      {"clear", commands::set_terminal_principal(*runtime_, std::nullopt)},
      {"begin transition",
       [&]() -> Result<void> {
         auto reserved =
             terminals::begin_terminal_transition(*runtime_, terminals::TransitionKind::app_restart);
         if (!reserved) return reserved.error();
         return {};
       }()},
      {"list running",
       [&]() -> Result<void> {
         auto listed = commands::list_running_terminals(*runtime_);
         if (!listed) return listed.error();
         return {};
       }()},
  };
  for (const auto& [name, outcome] : queued) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(outcome);
    // Comparing the text matters: the create could also fail for its input or its folder, and that
    // would prove nothing about the shutdown.
    EXPECT_EQ(outcome.error().text, shutting_down);
  }
  EXPECT_EQ(runtime_->records().all().size(), records);
  // Records alone are not enough: a session launched without a saved record would show up only
  // here.
  EXPECT_TRUE(runtime_->sessions().ids().empty());
  EXPECT_EQ(stored(record.id)->status, TerminalStatus::stopped);
  EXPECT_TRUE(zentravo::testing::eventually([&] { return processes_of_test().empty(); }));
}

// A principal change may hold the link's lock while it waits on the backend; the exit neither waits for
// it nor leaves the link working for the principal.
TEST(QuitGateExit, LetsGoOfTheDeviceLinkWithoutWaitingForItsPrincipalLock) {
  device_link::DeviceLinkConfig config;
  config.installation_id = "install-1";
  config.settings.remote_control = false;
  auto link = std::make_shared<device_link::DeviceLinkShared>(config);
  LateState<device_link::DeviceLinkShared> slot;
  // The release is given this slot and not the link itself, so the slot must be filled before the
  // plan runs.
  slot.fill(link);
  // Gives the link a principal to lose; its key is the last field, "owner".
  device_link::restart_device_link(
      *link, device_link::LinkPrincipal{"https://api.zentravo.com/", "https://api.zentravo.com", "token",
                                        "user-1", "owner"});
  ASSERT_EQ(link->principal_slot().key(), "owner");
  const std::uint64_t generation = link->generation_counter().current();
  // Plays the principal change that is still waiting on the backend. The lock stays held for the
  // whole run of the plan, so a release that needed it could not finish in time.
  ASSERT_TRUE(link->principal_slot().change_lock().try_lock());

  ShutdownPlan plan;
  add_device_link_release(plan, slot);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(plan.run(kShutdownBound).clean());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(link->principal_slot().key(), std::nullopt);
  // The counter has to move as well as the key: work that remembered the earlier generation can
  // then tell that it is out of date.
  EXPECT_GT(link->generation_counter().current(), generation);
  // Nothing else releases the lock taken by try_lock. The checks in between are EXPECTs, which
  // carry on after a failure, so a failed check still reaches this line.
  link->principal_slot().change_lock().unlock();
}

TEST(QuitGateOff, WithTerminalsOffNothingAsksAndTheKeptHistoryIsUntouched) {
  // A fresh id in the name keeps runs that overlap from sharing a folder.
  const auto folder = std::filesystem::temp_directory_path() / ("quit-gate-" + new_uuid_v4());
  std::filesystem::create_directories(folder);
  const auto history = folder / "terminals.json";
  // The words after the closing brace make this invalid as JSON, so a load followed by a save
  // could not reproduce it, and even a harmless rewrite would be noticed.
  const std::string kept = "{\"version\":1,\"terminals\":[]} kept as written";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // runtime is created.
  std::ofstream(history) << kept;
  terminals::TerminalRuntimeConfig config;
  config.history_path = history;
  auto runtime = std::make_shared<terminals::TerminalRuntime>(std::move(config));

  int shown = 0;
  QuitGate quit([&](const auto&) {
    ++shown;
    // Would hold the exit if it were asked for, so the false expected below already speaks against
    // a dialog; the counter confirms it.
    return std::optional<std::size_t>();
  });
  EXPECT_FALSE(quit.hold_exit(runtime));
  ShutdownPlan plan;
  add_terminal_settle_at_exit(plan, runtime);
  (void)plan.run(kShutdownBound);
  EXPECT_EQ(shown, 0);
  // Read after both the gate and the shutdown plan have run, as either could have touched the
  // history.
  EXPECT_EQ(zentravo::testing::read_text_file(history), kept);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zentravo::shell

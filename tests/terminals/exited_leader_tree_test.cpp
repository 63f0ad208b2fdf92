// A terminal's supervisor that has exited while processes it started still run: the tree it left is
// still the terminal's, proven by the group and session its members carry, by their starting no
// earlier than the recorded leader and by the launch's run nonce in their environment, and may be
// stopped; a member older than the leader proves a reused id, and nothing is signalled. A daemon that
// double-forked into the id after the tree had ended carries no nonce: the terminal's tree is gone, and
// the daemon is left alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "terminals/helper_processes.hpp"
#include "terminals/runtime/terminal_guards.hpp"
#include "terminals/runtime/transitions/crash_recovery.hpp"
#include "terminals/runtime/transitions/transition_executor.hpp"
#include "terminals/session_fixture.hpp"
#include "terminals/spawned_process.hpp"
#include "terminals/watchdog/process_identity.hpp"

namespace zentravo::terminals::exited_leader_tree_test {
namespace {

using zentravo::testing::SpawnedProcess;
using zentravo::testing::SpawnGroup;

constexpr std::uint64_t kTicksPerSecond = 10000000;
constexpr const char* kNonce = "launch-nonce";
const std::string kWithNonce = "ZENTRAVO_TERMINAL_RUN_NONCE=" + std::string(kNonce);
constexpr const char* kIdentityChanged =
    "terminal process identity changed; refusing to signal a possibly reused process group";

// A session leader that starts members in its own group and session, then is killed, leaving them
// running: the shape of a crashed supervisor's tree, and also of a daemon that double-forked, whose
// first child made a session and exited. The members are killed with the rest of the session when the
// tree goes.
struct LeftTree {
  explicit LeftTree(std::vector<std::string> env = {kWithNonce}, std::string script = "sleep 60 & wait",
                    std::size_t left = 1)
      : leader({"/bin/sh", "-c", std::move(script)}, SpawnGroup::new_session, std::move(env)), left(left) {}

  SpawnedProcess leader;
  std::size_t left;
  ProcessIdentity identity;

  ~LeftTree() { zentravo::testing::sweep_processes("", leader.pid()); }
  std::size_t members() const { return zentravo::testing::find_processes("", leader.pid()).size(); }
  // Every member has become the program it runs: until its exec, a forked member still carries the
  // environment of the shell that forked it, nonce and all.
  bool members_settled() const {
    for (pid_t pid : zentravo::testing::find_processes("", leader.pid())) {
      if (pid == leader.pid()) continue;
      if (zentravo::testing::read_text_file("/proc/" + std::to_string(pid) + "/comm") != "sleep\n")
        return false;
    }
    return true;
  }

  // `reap`: the leader leaves the process table; otherwise it stays a zombie, as when nobody waits for it.
  bool leave(bool reap) {
    if (!zentravo::testing::eventually([&] { return members() == left + 1 && members_settled(); }))
      return false;
    auto read = wait_for_process_identity(leader.id());
    if (!read) return false;
    identity = *read;
    ::kill(leader.pid(), SIGKILL);
    if (reap) {
      leader.reap();
    } else {
      leader.wait_until_zombie();
    }
    return zentravo::testing::eventually([&] { return members() == left; });
  }
};

TEST(ExitedLeaderTree, MembersLeftByTheRecordedLeaderAreItsTreeAndAreStopped) {
  struct Case {
    const char* name;
    bool reap;
    std::uint64_t recorded_later_by;  // how much later than it was the recorded leader claims to start
    bool proven;
  } cases[] = {
      {"reaped leader", true, 0, true},
      {"zombie leader", false, 0, true},
      {"a member older than the recorded leader", true, 60 * kTicksPerSecond, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeftTree tree;
    ASSERT_TRUE(tree.leave(c.reap));
    ProcessIdentity recorded = tree.identity;
    recorded.started_at += c.recorded_later_by;

    EXPECT_EQ(process_tree_matches(recorded, kNonce), c.proven);
    EXPECT_EQ(process_identity_state(recorded, kNonce),
              c.proven ? ProcessIdentityState::alive : ProcessIdentityState::reused);
    TreeStopLimits limits;
    limits.polite_wait = std::chrono::seconds(2);
    const auto stopped = stop_verified_process_tree(recorded, kNonce, limits);
    if (c.proven) {
      EXPECT_TRUE(stopped) << stopped.error().text;
      EXPECT_EQ(tree.members(), 0u);
    } else {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().text, kIdentityChanged);
      EXPECT_EQ(tree.members(), 1u);
    }
  }
}

// A record left by a crash, from a supervisor that started a minute before whatever now holds its id:
// only members started with the launch's nonce are the terminal's. Without it the terminal's tree is
// gone and the process under the id is never signalled; where only some members carry it, those are
// stopped and the others are left alone, named as left running.
TEST(ExitedLeaderTree, AStaleRecordLeavesADoubleForkedProcessWithoutItsNonceAlone) {
  const std::string without = "env -u ZENTRAVO_TERMINAL_RUN_NONCE sleep 60";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string script;
    std::size_t left;
    RecordedTreeState state;
    std::size_t unproven;  // members left alone
  } cases[] = {
      {"every member carries the launch's nonce",
       {kWithNonce},
       "sleep 60 & sleep 60 & wait",
       2,
       RecordedTreeState::own,
       0},
      {"no nonce", {}, "sleep 60 & wait", 1, RecordedTreeState::gone, 1},
      {"another launch's nonce",
       {"ZENTRAVO_TERMINAL_RUN_NONCE=other-launch"},
       "sleep 60 & wait",
       1,
       RecordedTreeState::gone,
       1},
      {"a nonce that only begins like the launch's",
       {kWithNonce + "-2"},
       "sleep 60 & wait",
       1,
       RecordedTreeState::gone,
       1},
      {"the nonce under another name",
       {"ZENTRAVO_TERMINAL_ID=" + std::string(kNonce)},
       "sleep 60 & wait",
       1,
       RecordedTreeState::gone,
       1},
      {"one member without it",
       {kWithNonce},
       "sleep 60 & " + without + " & wait",
       2,
       RecordedTreeState::own,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeftTree tree(c.env, c.script, c.left);
    ASSERT_TRUE(tree.leave(true));
    ProcessIdentity recorded = tree.identity;
    recorded.started_at -= 60 * kTicksPerSecond;

    const TreeProof proof = prove_recorded_tree(recorded, kNonce);
    EXPECT_EQ(proof.state, c.state);
    EXPECT_FALSE(proof.leader_matches);
    EXPECT_EQ(proof.proven.size(), c.left - c.unproven);
    EXPECT_EQ(proof.unproven.size(), c.unproven);
    for (const UnprovenProcess& process : proof.unproven) {
      EXPECT_TRUE(process.command_line.starts_with("sleep 60")) << process.command_line;
    }
    EXPECT_EQ(process_tree_matches(recorded, kNonce), c.state == RecordedTreeState::own);
    EXPECT_EQ(process_identity_state(recorded, kNonce),
              c.state == RecordedTreeState::own ? ProcessIdentityState::alive : ProcessIdentityState::gone);
    // A record without a nonce proves no member.
    EXPECT_EQ(recorded_tree_state(recorded, ""), RecordedTreeState::gone);
    TreeStopLimits limits;
    limits.polite_wait = std::chrono::seconds(2);
    const auto stopped = stop_verified_process_tree(recorded, kNonce, limits);
    ASSERT_TRUE(stopped) << stopped.error().text;
    EXPECT_EQ(stopped->size(), c.unproven);
    EXPECT_EQ(tree.members(), c.unproven) << "only the proven members were stopped";
  }
}

// A tree that ends while it is being proven is gone, never foreign: a member the crash watchdog (here,
// another thread) kills while the exit path looks at the tree must not turn an exit into a failure.
TEST(ExitedLeaderTree, ATreeThatEndsWhileItIsProvenIsGone) {
  constexpr int kTrees = 10;
  int mismatches = 0;
  for (int round = 0; round < kTrees; ++round) {
    LeftTree tree;
    ASSERT_TRUE(tree.leave(true));
    const auto members = zentravo::testing::find_processes("", tree.leader.pid());
    ASSERT_EQ(members.size(), 1u);
    std::atomic<bool> killed = false;
    std::jthread killer([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 10)));
      ::kill(members.front(), SIGKILL);
      killed = true;
    });
    // Looks at the tree until well after the member has gone.
    int after_kill = 0;
    while (after_kill < 5) {
      if (killed) ++after_kill;
      const RecordedTreeState state = recorded_tree_state(tree.identity, kNonce);
      if (state == RecordedTreeState::foreign) ++mismatches;
    }
    const auto stopped = stop_verified_process_tree(tree.identity, kNonce);
    EXPECT_TRUE(stopped) << stopped.error().text;
  }
  EXPECT_EQ(mismatches, 0) << "a tree that ended while it was looked at was called foreign";
}

class ExitedLeaderRecord : public testing::SessionFixture {
 protected:
  // A record the previous run left "running", whose supervisor has exited while its member still runs.
  TerminalRecord left_running(const LeftTree& tree) {
    TerminalRecord record = make_record();
    record.status = TerminalStatus::running;
    record.launch_guard_version = 1;
    record.process_id = tree.identity.process_id;
    record.process_identity = tree.identity;
    record.run_nonce = kNonce;
    runtime_->records().put(record);
    return record;
  }
};

// Recovery only looks: the tree is the terminal's own and still stopping, not a reused group.
TEST_F(ExitedLeaderRecord, RecoverySaysTheExactTreeIsStillStopping) {
  LeftTree tree;
  ASSERT_TRUE(tree.leave(true));
  const TerminalRecord record = left_running(tree);
  {
    const auto operation = runtime_->begin_operation();
    ASSERT_TRUE(recover_stale_terminals(*runtime_, WaitForTrees::no));
  }
  EXPECT_EQ(stored(record.id)->status, TerminalStatus::unknown);
  EXPECT_EQ(stored(record.id)->last_error,
            "The exact terminal process from the previous app run is still stopping. Reopen, context "
            "changes, and discard stay blocked until its crash watchdog finishes.");
  EXPECT_EQ(tree.members(), 1u);
}

// A context change stops what the terminal left running and settles its record.
TEST_F(ExitedLeaderRecord, AContextChangeStopsTheMembersLeftBehind) {
  LeftTree tree;
  ASSERT_TRUE(tree.leave(true));
  const TerminalRecord record = left_running(tree);
  auto reserved = begin_terminal_transition(*runtime_, TransitionKind::context_change);
  ASSERT_TRUE(reserved) << reserved.error().text;
  ASSERT_EQ(reserved->terminals.size(), 1u);
  const auto committed = commit_terminal_transition(*runtime_, reserved->token);
  ASSERT_TRUE(committed) << committed.error().text;
  EXPECT_EQ(tree.members(), 0u);
  const TerminalRecord after = *stored(record.id);
  EXPECT_EQ(after.status, TerminalStatus::stopped);
  EXPECT_EQ(after.stop_reason, TerminalStopReason::stopped_by_context_change);
  EXPECT_FALSE(after.process_identity);
  EXPECT_FALSE(after.last_error);
}

// The next quit after a crash: the members the terminal left, carrying its nonce, are stopped by the
// quit. What runs under the recorded id without the nonce is never signalled: the terminal's tree is
// gone, so the recovery the quit begins with settles it as stopped after the crash.
TEST_F(ExitedLeaderRecord, AQuitStopsOnlyWhatCarriesTheTerminalsNonce) {
  const struct {
    const char* name;
    std::vector<std::string> env;
    std::string script;
    std::size_t members;
    std::size_t left_running;
    TerminalStopReason reason;
  } cases[] = {
      {"the terminal's members",
       {kWithNonce},
       "sleep 60 & wait",
       1,
       0,
       TerminalStopReason::stopped_by_app_quit},
      {"a double-forked process without the nonce",
       {},
       "sleep 60 & wait",
       1,
       1,
       TerminalStopReason::stopped_after_app_crash},
      // A member started with an emptied environment beside one with the nonce: the one with it is
      // stopped, the other left running; neither holds back the quit.
      {"a member without the nonce beside one with it",
       {kWithNonce},
       "sleep 60 & env -i /bin/sleep 60 & wait",
       2,
       1,
       TerminalStopReason::stopped_by_app_quit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeftTree tree(c.env, c.script, c.members);
    ASSERT_TRUE(tree.leave(true));
    const TerminalRecord record = left_running(tree);
    auto reserved = begin_terminal_transition(*runtime_, TransitionKind::app_quit);
    ASSERT_TRUE(reserved) << reserved.error().text;
    const auto committed = commit_terminal_transition(*runtime_, reserved->token);
    ASSERT_TRUE(committed) << committed.error().text;
    EXPECT_EQ(tree.members(), c.left_running);
    const TerminalRecord after = *stored(record.id);
    EXPECT_EQ(after.status, TerminalStatus::stopped);
    EXPECT_EQ(after.stop_reason, c.reason);
    EXPECT_FALSE(after.process_identity);
    EXPECT_FALSE(after.last_error);
    runtime_->records().remove(record.id);
  }
}

}  // namespace
}  // namespace zentravo::terminals::exited_leader_tree_test

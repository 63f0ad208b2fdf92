// A terminal's supervisor that has exited while processes it started still run: the tree it left is
// still the terminal's, proven by the group and session its members carry and by their starting no
// earlier than the recorded leader, and may be stopped; a member older than the leader proves a reused
// id, and nothing is signalled.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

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

constexpr std::uint64_t kTicksPerSecond = 10000000;

// A session leader that starts a member in its own group and session, then is killed, leaving the member
// running. The member is killed with the rest of the session when the tree goes.
struct LeftTree {
  SpawnedProcess leader{{"/bin/sh", "-c", "sleep 60 & wait"}};
  ProcessIdentity identity;

  ~LeftTree() { zentravo::testing::sweep_processes("", leader.pid()); }
  std::size_t members() const { return zentravo::testing::find_processes("", leader.pid()).size(); }

  // `reap`: the leader leaves the process table; otherwise it stays a zombie, as when nobody waits for it.
  bool leave(bool reap) {
    if (!zentravo::testing::eventually([&] { return members() == 2; })) return false;
    auto read = wait_for_process_identity(leader.id());
    if (!read) return false;
    identity = *read;
    ::kill(leader.pid(), SIGKILL);
    if (reap) {
      leader.reap();
    } else {
      leader.wait_until_zombie();
    }
    return zentravo::testing::eventually([&] { return members() == 1; });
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

    EXPECT_EQ(process_tree_matches(recorded), c.proven);
    EXPECT_EQ(process_identity_state(recorded),
              c.proven ? ProcessIdentityState::alive : ProcessIdentityState::reused);
    TreeStopLimits limits;
    limits.polite_wait = std::chrono::seconds(2);
    const auto stopped = stop_verified_process_tree(recorded, limits);
    if (c.proven) {
      EXPECT_TRUE(stopped) << stopped.error().text;
      EXPECT_EQ(tree.members(), 0u);
    } else {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().text,
                "terminal process identity changed; refusing to signal a possibly reused process group");
      EXPECT_EQ(tree.members(), 1u);
    }
  }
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
    record.run_nonce = "nonce";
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

}  // namespace
}  // namespace zentravo::terminals::exited_leader_tree_test

/*
 * Checks how a process is recognised by its pid, process group, start time and executable path,
 * using real children that sleep, exit or are killed. query_process_identity() takes a reading,
 * process_identity_matches() holds a recorded one against the live process, and the liveness calls
 * tell alive from gone for one process or a whole group. The tests cover a running process, a
 * zombie, a reaped one and a group whose leader died first.
 */
#include "terminals/watchdog/process_identity.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "terminals/runtime/terminal_guards.hpp"
#include "terminals/spawned_process.hpp"

namespace zentravo::terminals::process_identity_test {
namespace {

using zentravo::testing::SpawnedProcess;
using zentravo::testing::SpawnGroup;

// The wall clock in the unit of started_at: ticks of 100 ns counted from the start of year 1. The
// constant is the Unix epoch in that count, so one second after the epoch is the constant plus
// 10,000,000.
std::uint64_t now_in_ticks() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return 621355968000000000ULL +
         static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100);
}

TEST(ProcessIdentity, ReadsAnotherProcessAndStaysTheSameAcrossReads) {
  SpawnedProcess child({"/bin/sleep", "30"}, SpawnGroup::new_session);
  ASSERT_GT(child.pid(), 0);

  const auto first = query_process_identity(child.id());
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->process_id, child.id());
  EXPECT_EQ(first->process_group_id, child.id());  // a session leader leads its own group
  // The child was started as /bin/sleep, but the identity holds the resolved path, so this expects
  // a system where /bin leads to /usr/bin.
  EXPECT_EQ(first->executable, "/usr/bin/sleep");
  // A start time counted from boot, or from the Unix epoch, would fall far below this bound.
  EXPECT_GT(first->started_at, 630000000000000000ULL);
  // btime is whole seconds, so the reading may sit a second or so away from the wall clock; an hour
  // either way is plenty to show the unit and the epoch are right.
  const std::uint64_t hour = 3600ULL * 10000000ULL;
  EXPECT_LT(first->started_at, now_in_ticks() + hour);
  EXPECT_GT(first->started_at, now_in_ticks() - hour);

  const auto second = query_process_identity(child.id());
  ASSERT_TRUE(second) << second.error().text;
  // Start times are compared exactly, so a reading that drifted by one tick would make the same
  // process look like another.
  EXPECT_EQ(*second, *first);

  EXPECT_TRUE(process_identity_matches(*first));
  EXPECT_EQ(process_liveness(child.id()), ProcessLiveness::alive);
  EXPECT_EQ(process_group_liveness(child.id()), ProcessLiveness::alive);
  EXPECT_TRUE(is_process_alive(child.id()));
}

TEST(ProcessIdentity, AnyDifferenceInTheFourMembersIsNoMatch) {
  SpawnedProcess child({"/bin/sleep", "30"});
  const auto live = query_process_identity(child.id());
  ASSERT_TRUE(live) << live.error().text;

  auto later = *live;
  later.started_at += 1;
  auto earlier = *live;
  earlier.started_at -= 1;
  auto other_group = *live;
  // The test's own group does exist, but the child is not in it.
  other_group.process_group_id = static_cast<std::uint32_t>(getpgrp());
  auto other_exe = *live;
  // Linux adds this suffix to the /proc exe link once the file is unlinked; the path is compared
  // as a whole, so it counts as a difference.
  other_exe.executable += " (deleted)";
  auto other_case = *live;
  other_case.executable = "/usr/bin/Sleep";
  for (const auto& recorded : {later, earlier, other_group, other_exe, other_case}) {
    EXPECT_FALSE(process_identity_matches(recorded));
  }
}

// comm is the name the process was started under and may hold ") (" and spaces; the fields after it
// must still be read from the right place.
TEST(ProcessIdentity, ParsesAProcessNameWithParenthesesAndSpaces) {
  // The pid in the name keeps test runs at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("identity-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto odd = dir / "x) (y z";
  std::filesystem::remove(odd);
  // Started through this link, the process gets "x) (y z" as its comm while its executable still
  // resolves to sleep. A parser that stopped at the first closing parenthesis would read the group
  // and start time from the wrong fields.
  std::filesystem::create_symlink("/bin/sleep", odd);

  SpawnedProcess child({odd.string(), "30"}, SpawnGroup::new_group);
  const auto identity = query_process_identity(child.id());
  ASSERT_TRUE(identity) << identity.error().text;
  EXPECT_EQ(identity->process_group_id, child.id());
  EXPECT_EQ(identity->executable, "/usr/bin/sleep");
  EXPECT_GT(identity->started_at, 630000000000000000ULL);
  std::filesystem::remove_all(dir);
}

TEST(ProcessIdentity, AReapedProcessIsGone) {
  SpawnedProcess child({"/bin/true"});
  child.reap();
  EXPECT_EQ(process_liveness(child.id()), ProcessLiveness::gone);
  EXPECT_EQ(process_group_liveness(child.id()), ProcessLiveness::gone);
  EXPECT_FALSE(is_process_alive(child.id()));
  const auto identity = query_process_identity(child.id());
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().text, "terminal process start identity was malformed");
}

TEST(ProcessIdentity, AZombieIsGone) {
  SpawnedProcess child({"/bin/true"});
  child.wait_until_zombie();
  // Signal 0 delivers nothing and only checks that the pid exists, which holds for a zombie too,
  // so this probe alone could not tell that the process has ended.
  ASSERT_EQ(::kill(child.pid(), 0), 0);  // still in the process table

  EXPECT_EQ(process_liveness(child.id()), ProcessLiveness::gone);
  EXPECT_EQ(process_group_liveness(child.id()), ProcessLiveness::gone);
  EXPECT_FALSE(is_process_alive(child.id()));
  const auto identity = query_process_identity(child.id());
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().text, "terminal process start identity was malformed");
}

// The supervisor is gone but a process of its group, started after it, still runs: the tree is not gone,
// and it is still the recorded one, which the leader left behind.
TEST(ProcessIdentity, AGroupOutlivesItsLeader) {
  SpawnedProcess leader({"/bin/sleep", "30"}, SpawnGroup::new_group);
  // The member joins the leader's group and carries in its environment the same nonce that
  // process_identity_state() is given below.
  SpawnedProcess member({"/bin/sleep", "30"}, leader.pid(), {"ZENTRAVO_TERMINAL_RUN_NONCE=launch-nonce"});
  // The identity has to be read while the leader still runs, since a reaped process yields only an
  // error.
  const auto identity = query_process_identity(leader.id());
  ASSERT_TRUE(identity) << identity.error().text;
  ASSERT_EQ(::getpgid(member.pid()), leader.pid());
  ::kill(leader.pid(), SIGKILL);
  // With the leader out of the process table, only the member can keep the group alive.
  leader.reap();

  EXPECT_EQ(process_liveness(leader.id()), ProcessLiveness::gone);
  EXPECT_EQ(process_group_liveness(leader.id()), ProcessLiveness::alive);
  EXPECT_EQ(process_identity_state(*identity, "launch-nonce"), ProcessIdentityState::alive);

  ::kill(member.pid(), SIGKILL);
  member.reap();
  EXPECT_EQ(process_group_liveness(leader.id()), ProcessLiveness::gone);
  EXPECT_EQ(process_identity_state(*identity, "launch-nonce"), ProcessIdentityState::gone);
}

TEST(ProcessIdentity, IdsThatCannotNameAProcessOfOursAreNeverProbed) {
  // To kill(), 0 means the caller's own group and -1 every process it may signal. 4294967295 turns
  // into -1 as a signed pid, 2147483648 does not fit one either, and group 1 negated is -1 again.
  for (const std::uint32_t id : {0U, 1U, 2147483648U, 4294967295U}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(process_liveness(id), ProcessLiveness::gone);
    EXPECT_EQ(process_group_liveness(id), ProcessLiveness::gone);
    EXPECT_FALSE(is_process_alive(id));
    const auto identity = query_process_identity(id);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().text, "terminal process start identity was malformed");

    ProcessIdentity recorded{id, id, 1, "/sbin/init"};
    EXPECT_FALSE(process_identity_matches(recorded));
    // Even for id 1, where a process does run, the answer is gone.
    EXPECT_EQ(process_identity_state(recorded, "nonce"), ProcessIdentityState::gone);
  }
}

}  // namespace
}  // namespace zentravo::terminals::process_identity_test

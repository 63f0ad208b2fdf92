// Stopping a recorded process tree with real processes: only a proven identity is ever signalled.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "terminals/helper_processes.hpp"
#include "terminals/spawned_process.hpp"
#include "terminals/watchdog/process_identity.hpp"

namespace zentravo::terminals {
namespace {

using namespace std::chrono_literals;
using testing::SpawnedProcess;

// A session leader with two children, one of which ignores the polite stop.
struct Tree {
  SpawnedProcess leader{{"/bin/sh", "-c", "(trap '' TERM; exec sleep 60) & sleep 60; :"}};
  ~Tree() { testing::sweep_processes("", leader.pid()); }
  std::size_t members() const { return testing::find_processes("", leader.pid()).size(); }
};

TEST(ProcessTree, IdentityIsReadBackAcrossProcessesAndWaitsForTheSessionToSettle) {
  // The child becomes a session leader only a moment after its parent learns its pid, as a spawned
  // supervisor does; the identity must not be read from before that.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::usleep(200 * 1000);
    ::setsid();
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto identity = wait_for_process_identity(static_cast<std::uint32_t>(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(identity) << identity.error().text;
  EXPECT_EQ(identity->process_group_id, identity->process_id);
  EXPECT_TRUE(is_identity_complete(*identity));
}

TEST(ProcessTree, CompletenessRule) {
  const ProcessIdentity good{4242, 4242, 1, "/usr/bin/sleep"};
  EXPECT_TRUE(is_identity_complete(good));
  auto pid1 = good;
  pid1.process_id = 1;
  EXPECT_FALSE(is_identity_complete(pid1));
  auto group1 = good;
  group1.process_group_id = 1;
  EXPECT_FALSE(is_identity_complete(group1));
  auto unstarted = good;
  unstarted.started_at = 0;
  EXPECT_FALSE(is_identity_complete(unstarted));
  auto empty = good;
  empty.executable.clear();
  EXPECT_FALSE(is_identity_complete(empty));
  auto nul = good;
  nul.executable = std::string("/a\0b", 4);
  EXPECT_FALSE(is_identity_complete(nul));
  auto long_path = good;
  long_path.executable.assign(16385, 'a');
  EXPECT_FALSE(is_identity_complete(long_path));
}

TEST(ProcessTree, AWrongStartTimeIsNeverSignalled) {
  Tree tree;
  ASSERT_TRUE(testing::eventually([&] { return tree.members() >= 3; }));
  auto identity = wait_for_process_identity(tree.leader.id());
  ASSERT_TRUE(identity) << identity.error().text;
  for (const std::int64_t delta : {1, -1}) {
    ProcessIdentity other = *identity;
    other.started_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(other.started_at) + delta);
    const auto refused = stop_verified_process_tree(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "terminal process identity changed; refusing to signal a possibly reused process group");
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(tree.leader.still_running());
  EXPECT_EQ(tree.members(), 3u);
}

TEST(ProcessTree, StopsTheWholeSessionPolitelyThenByForce) {
  Tree tree;
  ASSERT_TRUE(testing::eventually([&] { return tree.members() >= 3; }));
  auto identity = wait_for_process_identity(tree.leader.id());
  ASSERT_TRUE(identity) << identity.error().text;
  TreeStopLimits limits;
  limits.polite_wait = 300ms;  // the child ignores SIGTERM, so only the forced stop ends it
  const auto started = std::chrono::steady_clock::now();
  const auto stopped = stop_verified_process_tree(*identity, limits);
  ASSERT_TRUE(stopped) << stopped.error().text;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(tree.members(), 0u);
  // A tree that is gone is success at once, with nothing to prove.
  tree.leader.reap();
  EXPECT_TRUE(stop_verified_process_tree(*identity));
  EXPECT_TRUE(stop_process_tree(1));
}

}  // namespace
}  // namespace zentravo::terminals

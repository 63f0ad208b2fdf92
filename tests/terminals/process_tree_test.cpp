// Stopping a recorded process tree with real processes: only a proven identity is ever signalled.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/os/pty.hpp"
#include "terminals/helper_processes.hpp"
#include "terminals/runtime/records/terminal_record.hpp"
#include "terminals/spawned_process.hpp"
#include "terminals/watchdog/process_identity.hpp"

extern char** environ;

namespace zentravo::terminals::process_tree_test {
namespace {

using namespace std::chrono_literals;
using zentravo::testing::SpawnedProcess;

// A session leader with two children, one of which ignores the polite stop.
struct Tree {
  SpawnedProcess leader{{"/bin/sh", "-c", "(trap '' TERM; exec sleep 60) & sleep 60; :"}};
  ~Tree() { zentravo::testing::sweep_processes("", leader.pid()); }
  std::size_t members() const { return zentravo::testing::find_processes("", leader.pid()).size(); }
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

// What one process records, another reads back and matches: the start time is computed from the boot
// time and the clock rate by each reader on its own, and must come out the same.
TEST(ProcessTree, IdentityRoundTripsBetweenProcesses) {
  SpawnedProcess victim({"/bin/sleep", "30"});
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    ::close(pipe_fds[0]);
    std::string json;
    if (const auto read = query_process_identity(victim.id())) write_process_identity_json(*read, json);
    (void)!::write(pipe_fds[1], json.data(), json.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string json;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
    json.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  ::waitpid(reader, nullptr, 0);

  const auto recorded = parse_process_identity(json);
  ASSERT_TRUE(recorded) << json;
  const auto here = query_process_identity(victim.id());
  ASSERT_TRUE(here) << here.error().text;
  EXPECT_EQ(*recorded, *here);
  EXPECT_TRUE(process_identity_matches(*recorded));
}

// The desktop reads the supervisor's identity right after the pseudo console's spawn returns. By then the
// program has been executed as a session leader, so the first settled reading is already the final one:
// its own group, and the program's executable rather than the desktop's.
TEST(ProcessTree, APtyChildIsReadAsTheSessionLeaderItBecame) {
  auto pty = platform::Pty::open({});
  ASSERT_TRUE(pty) << pty.error().text;
  platform::PtyCommand command;
  command.program = "/bin/sleep";
  command.args = {"30"};
  for (char** e = environ; *e != nullptr; ++e) command.env.emplace_back(*e);
  auto child = pty->spawn(command);
  ASSERT_TRUE(child) << child.error().text;
  const std::uint32_t pid = *child->pid();

  const auto identity = wait_for_process_identity(pid);
  ASSERT_TRUE(identity) << identity.error().text;
  EXPECT_EQ(identity->process_group_id, pid);
  EXPECT_EQ(identity->executable, "/usr/bin/sleep");
  TreeStopLimits limits;
  limits.polite_wait = 2s;
  const auto stopped = stop_verified_process_tree(*identity, "nonce", limits);
  EXPECT_TRUE(stopped) << stopped.error().text;
  (void)child->kill();
  (void)child->wait();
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
  ASSERT_TRUE(zentravo::testing::eventually([&] { return tree.members() >= 3; }));
  auto identity = wait_for_process_identity(tree.leader.id());
  ASSERT_TRUE(identity) << identity.error().text;
  for (const std::int64_t delta : {1, -1}) {
    ProcessIdentity other = *identity;
    other.started_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(other.started_at) + delta);
    const auto refused = stop_verified_process_tree(other, "nonce");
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
  ASSERT_TRUE(zentravo::testing::eventually([&] { return tree.members() >= 3; }));
  auto identity = wait_for_process_identity(tree.leader.id());
  ASSERT_TRUE(identity) << identity.error().text;
  TreeStopLimits limits;
  limits.polite_wait = 300ms;  // the child ignores SIGTERM, so only the forced stop ends it
  const auto started = std::chrono::steady_clock::now();
  const auto stopped = stop_verified_process_tree(*identity, "nonce", limits);
  ASSERT_TRUE(stopped) << stopped.error().text;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(tree.members(), 0u);
  // A tree that is gone is success at once, with nothing to prove; so is an id that is never ours.
  tree.leader.reap();
  EXPECT_TRUE(stop_verified_process_tree(*identity, "nonce"));
  EXPECT_TRUE(stop_verified_process_tree(ProcessIdentity{1, 1, identity->started_at, "/sbin/init"}, "nonce"));
}

// Collects what went wrong, for a death-test child that reports on standard error and ends with 1 when
// anything failed, 0 when all held.
struct ChildChecks {
  bool ok = true;
  void expect(bool held, const std::string& what) {
    if (!held) {
      std::fprintf(stderr, "failed: %s\n", what.c_str());
      ok = false;
    }
  }
};

// Runs in the death-test child; every process it starts is ended before it returns.
bool check_hidden_process_table() {
  ChildChecks checks;
  SpawnedProcess victim({"/bin/sleep", "30"});
  SpawnedProcess ended({"/bin/true"});
  ended.reap();
  const auto identity = wait_for_process_identity(victim.id());
  checks.expect(static_cast<bool>(identity), "identity read");
  const bool hidden = ::unshare(CLONE_NEWNS) == 0 &&
                      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      ::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) == 0;
  checks.expect(hidden, "/proc hidden");
  if (identity && hidden) {
    checks.expect(process_liveness(victim.id()) == ProcessLiveness::undetermined, "liveness undetermined");
    checks.expect(is_process_alive(victim.id()), "an undetermined process counts as alive");
    checks.expect(process_group_liveness(victim.id()) != ProcessLiveness::gone, "the tree is not gone");
    checks.expect(!is_process_alive(ended.id()), "a reaped process is still proven gone");
    TreeStopLimits limits;
    limits.polite_wait = 200ms;
    limits.forced_wait = 200ms;
    const auto verified = stop_verified_process_tree(*identity, "nonce", limits);
    checks.expect(!verified, "the verified stop reports a failure");
    checks.expect(victim.still_running(), "the victim was not signalled");
  }
  return checks.ok;
}

// Only "no such process" is proof that a process is gone. With the process table hidden (an empty /proc
// in a mount namespace of its own), a live tree can neither be listed nor proven: it must read as alive,
// and a stop must report a failure instead of claiming that nothing is left.
TEST(ProcessTreeDeathTest, ATreeWhoseLivenessCannotBeReadIsNeverReportedStopped) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding /proc needs a mount namespace";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(check_hidden_process_table() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// Takes CAP_KILL from this process, keeping the rest: it may still read every process's identity and
// environment, but signal only its own user's processes.
bool drop_kill_capability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned bit = 1U << (CAP_KILL % 32);
  data[CAP_KILL / 32].effective &= ~bit;
  data[CAP_KILL / 32].permitted &= ~bit;
  return ::syscall(SYS_capset, &header, data) == 0;
}

bool check_refused_polite_stop() {
  ChildChecks checks;
  // A victim of another user: the stopper proves it (it may read its identity) but may not signal it.
  SpawnedProcess victim(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sleep", "30"});
  checks.expect(zentravo::testing::eventually([&] {
                  return zentravo::testing::read_text_file("/proc/" + std::to_string(victim.pid()) +
                                                           "/comm") == "sleep\n";
                }),
                "victim started");
  const auto identity = wait_for_process_identity(victim.id());
  checks.expect(static_cast<bool>(identity), "identity read");
  const pid_t stranger = ::fork();
  if (stranger == 0) {
    ChildChecks inner;
    inner.expect(drop_kill_capability(), "capset");
    const auto started = std::chrono::steady_clock::now();
    const auto stopped = stop_verified_process_tree(identity.value(), "nonce");
    inner.expect(!stopped && stopped.error().text == "could not stop watched process tree",
                 stopped ? std::string("succeeded") : stopped.error().text);
    inner.expect(std::chrono::steady_clock::now() - started < 4s, "returned without waiting");
    std::_Exit(inner.ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(stranger, &status, 0);
  checks.expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the stranger's checks");
  checks.expect(victim.still_running(), "the victim survived");
  return checks.ok;
}

// A member that refuses the polite stop (here: one this process may not signal) ends the stop at once
// with its error; the forced stop is not tried.
TEST(ProcessTreeDeathTest, APoliteStopThatIsRefusedIsReportedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a user to switch to";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(check_refused_polite_stop() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zentravo::terminals::process_tree_test

// The watchdog mode as a black box: this executable guarding a real victim tree, with the test playing
// the supervisor's side of the guard connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/uuid.hpp"
#include "platform/os/socket.hpp"
#include "support/subprocess.hpp"
#include "terminals/helper_processes.hpp"
#include "terminals/spawned_process.hpp"
#include "terminals/supervisor/supervisor_lease.hpp"
#include "terminals/watchdog/process_identity.hpp"
#include "terminals/watchdog/watchdog.hpp"

namespace zentravo::terminals::watchdog_mode_test {
namespace {

using namespace std::chrono_literals;
using zentravo::testing::eventually;
using zentravo::testing::HelperProcess;
using zentravo::testing::SpawnedProcess;
using zentravo::testing::TempDir;

std::string encoded(const ProcessIdentity& identity) {
  std::string json;
  write_process_identity_json(identity, json);
  return encode_base64_url(json);
}

// A victim tree (a session leader with a child of its own, both started with the launch's run nonce, as
// a supervisor and its agent are), a socket pair for the guard, and the watchdog guarding the tree once
// it has sent its token on its inherited end.
struct Guarded {
  TempDir dir;
  std::string nonce = "wd-" + new_uuid_v4();
  std::string token = "guard-" + nonce;
  SpawnedProcess victim;
  ProcessIdentity identity;
  std::unique_ptr<HelperProcess> watchdog;
  platform::UniqueFd connection;
  std::string token_line;

  explicit Guarded(bool connect = true, std::string script = "sleep 60 & sleep 60; :")
      : victim({"/bin/sh", "-c", std::move(script)}, zentravo::testing::SpawnGroup::new_session,
               {"ZENTRAVO_TERMINAL_RUN_NONCE=" + nonce}) {
    auto id = wait_for_process_identity(victim.id());
    if (!id) return;
    identity = *id;
    if (connect) start();
  }
  void start() {
    auto pair = platform::open_socket_pair();
    if (!pair) return;
    watchdog = std::make_unique<HelperProcess>(
        std::vector<std::string>{"--terminal-watchdog", "fd:3", encoded(identity), token},
        dir.path() + "/err", token, /*new_session=*/true, ZENTRAVO_DESKTOP_BIN, std::vector<std::string>{},
        pair->theirs.get());
    connection = std::move(pair->ours);
    if (!platform::set_receive_timeout(connection.get(), 5s)) return;
    auto line = read_supervisor_line(connection.get());
    if (line) token_line = *line;
  }
  ~Guarded() { zentravo::testing::sweep_processes("", victim.pid()); }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  bool tree_gone() const { return zentravo::testing::find_processes("", victim.pid()).empty(); }
  bool victim_child_alive() const { return zentravo::testing::find_processes("", victim.pid()).size() >= 2; }
};

TEST(WatchdogMode, EachGuardOutcome) {
  enum class Then { nothing, close, owner_dies };
  struct Case {
    const char* what;
    std::vector<std::string> sends;  // written one by one with a pause between
    Then then;
    bool stops_tree;
    bool owner_given_grace = false;
  };
  const std::vector<Case> cases = {
      {"DONE", {"DONE\n"}, Then::nothing, false},
      {"DONE after other bytes, split", {"xy", "DO", "NE\n"}, Then::nothing, false},
      {"end of stream", {}, Then::close, true},
      {"40 bytes of other text", {std::string(40, 'z')}, Then::nothing, true},
      {"OWNER_EXITING split 8 and 6, owner still alive after the grace",
       {"OWNER_EX", "ITING\n"},
       Then::nothing,
       true,
       true},
      // The supervisor ends within the grace, but its agent left a child in the session.
      {"OWNER_EXITING, owner gone within the grace", {"OWNER_EXITING\n"}, Then::owner_dies, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Guarded g;
    ASSERT_TRUE(g.connection);
    EXPECT_EQ(g.token_line, g.token);
    ASSERT_TRUE(eventually([&] { return g.victim_child_alive(); }));
    for (const auto& part : c.sends) {
      ASSERT_TRUE(platform::send_all(g.connection.get(), part));
      std::this_thread::sleep_for(150ms);
    }
    if (c.owner_given_grace) {
      // Well inside the 2 s grace the owner is given the time to go.
      EXPECT_FALSE(g.tree_gone());
      EXPECT_EQ(g.watchdog->wait_exit(0ms), -1);
    }
    switch (c.then) {
      case Then::nothing:
        break;
      case Then::close:
        g.connection.reset();
        break;
      case Then::owner_dies:
        ::kill(g.victim.pid(), SIGKILL);
        g.victim.reap();
        break;
    }
    EXPECT_EQ(g.watchdog->wait_exit(), 0);
    EXPECT_EQ(g.watchdog->err(), "");
    if (c.stops_tree) {
      EXPECT_TRUE(eventually([&] { return g.tree_gone(); }));
    } else {
      EXPECT_FALSE(g.tree_gone());
      EXPECT_TRUE(g.victim.still_running());
    }
  }
}

// The crash the watchdog exists for: the supervisor dies first, and only its session still holds the
// agent. The watch goes on, and the end of the stream stops what is left.
TEST(WatchdogMode, GuardsTheSessionAfterItsLeaderDied) {
  Guarded g;
  ASSERT_TRUE(g.connection);
  ASSERT_TRUE(eventually([&] { return g.victim_child_alive(); }));
  ::kill(g.victim.pid(), SIGKILL);
  g.victim.reap();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(g.tree_gone());
  EXPECT_EQ(g.watchdog->wait_exit(200ms), -1) << "the watch ended while the agent still ran";
  g.connection.reset();
  EXPECT_EQ(g.watchdog->wait_exit(), 0);
  EXPECT_TRUE(eventually([&] { return g.tree_gone(); }));
}

// With the supervisor gone, the watchdog stops only what carries the launch's nonce: a process started
// with an emptied environment (or another launch's) cannot be proven the terminal's and runs on.
TEST(WatchdogMode, LeavesWhatCannotBeProvenAfterItsLeaderDied) {
  Guarded g(true, "sleep 60 & env -i /bin/sleep 60 & sleep 60; :");
  ASSERT_TRUE(g.connection);
  pid_t stranger = 0;  // the member started with an emptied environment
  ASSERT_TRUE(eventually([&] {
    const auto members = zentravo::testing::find_processes("", g.victim.pid());
    stranger = 0;
    for (pid_t pid : members) {
      if (pid == g.victim.pid()) continue;
      const std::string dir = "/proc/" + std::to_string(pid);
      if (zentravo::testing::read_text_file(dir + "/comm") != "sleep\n") return false;
      if (zentravo::testing::read_text_file(dir + "/environ").empty()) stranger = pid;
    }
    return members.size() == 4 && stranger != 0;
  }));
  ::kill(g.victim.pid(), SIGKILL);
  g.victim.reap();
  g.connection.reset();
  EXPECT_EQ(g.watchdog->wait_exit(), 0);
  // What carries the nonce is stopped; the stranger, in the tree's session but unproven, is not.
  EXPECT_TRUE(eventually(
      [&] { return zentravo::testing::find_processes("", g.victim.pid()) == std::vector<pid_t>{stranger}; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(zentravo::testing::is_live(stranger));
}

TEST(WatchdogMode, EndsQuietlyWhenTheTreeIsGone) {
  Guarded g;
  ASSERT_TRUE(g.connection);
  ::kill(-g.victim.pid(), SIGKILL);
  g.victim.reap();
  EXPECT_EQ(g.watchdog->wait_exit(), 0);
}

// A watchdog that refuses its arguments ends without a word on its guard and signals nothing.
TEST(WatchdogMode, RefusesBeforeGuarding) {
  Guarded g(false);
  ProcessIdentity later = g.identity;
  later.started_at += 1;
  ProcessIdentity other_executable = g.identity;
  other_executable.executable = "/usr/bin/sleep";
  enum class Held { guard_end, a_file, nothing };
  struct Case {
    const char* what;
    std::string address;
    ProcessIdentity identity;
    std::string token;
    Held held = Held::guard_end;
  };
  const std::vector<Case> cases = {
      // The guard is only ever an inherited descriptor: an address, even a loopback one, is none.
      {"loopback address", "127.0.0.1:40000", g.identity, g.token},
      {"a standard descriptor", "fd:2", g.identity, g.token},
      {"identity one tick off", "fd:3", later, g.token},
      {"another executable under the pid", "fd:3", other_executable, g.token},
      {"a file where the guard should be", "fd:3", g.identity, g.token, Held::a_file},
      {"token with LF", "fd:3", g.identity, "guard-a\nb"},
      {"token of 201 bytes", "fd:3", g.identity, std::string(201, 'g')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto pair = platform::open_socket_pair();
    ASSERT_TRUE(pair);
    const platform::UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int held = c.held == Held::guard_end ? pair->theirs.get() : file.get();
    HelperProcess watchdog({"--terminal-watchdog", c.address, encoded(c.identity), c.token},
                           dir.path() + "/err", g.token, /*new_session=*/true, ZENTRAVO_DESKTOP_BIN, {},
                           held);
    pair->theirs.reset();
    EXPECT_EQ(watchdog.wait_exit(), 0);
    EXPECT_EQ(watchdog.err(), "");
    char byte = 0;
    EXPECT_EQ(platform::receive_now(pair->ours.get(), &byte, 1).status,
              platform::ReceiveStatus::end_of_stream)
        << "it said something";
    EXPECT_TRUE(g.victim.still_running());
  }
}

// The supervisor's side, started in this process with a stand-in watchdog program (a script that
// answers with a token of its choice), so the real watchdog never guards the test runner.
TEST(CrashWatchdogStart, AuthenticatesTheWatchdogOrGivesUpAfterItsDeadline) {
  TempDir dir;
  const std::string script = dir.path() + "/watchdog.sh";
  {
    std::ofstream out(script);
    out << "#!/bin/bash\n"
           "[ \"$2\" = fd:3 ] || exit 0\n"
           "[ -n \"$STANDIN_QUIT\" ] && exit 0\n"
           "[ -n \"$STANDIN_MUTE\" ] && exec sleep 20\n"
           "[ -n \"$STANDIN_FLOOD\" ] && exec timeout 15 cat /dev/zero >&3\n"
           "echo \"${STANDIN_LINE-$4}\" >&3\n"
           "read -r -t 20 line <&3\n";
  }
  ::chmod(script.c_str(), 0755);
  auto self = query_process_identity(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self) << self.error().text;
  WatchdogStart options;
  options.executable = script;

  auto guard = start_crash_watchdog(*self, "guard-abc", options);
  ASSERT_TRUE(guard) << guard.error().text;
  ASSERT_TRUE((*guard)->child);
  const auto child = static_cast<pid_t>(*(*guard)->child->pid());
  release_watchdog_guard(**guard);
  EXPECT_FALSE((*guard)->child);
  // The stand-in reads the end of the stream and ends; the reaper thread reaps it.
  EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0; }));

  // A wrong token, and a line that only starts with the (200-byte) token, never authenticate.
  options.ready_deadline = 300ms;
  const std::string long_token = "guard-" + std::string(194, 't');
  for (const auto& [token, line] : {std::pair<std::string, std::string>{"guard-abc", "wrong-token"},
                                    std::pair<std::string, std::string>{long_token, long_token + "x"}}) {
    ::setenv("STANDIN_LINE", line.c_str(), 1);
    const auto refused = start_crash_watchdog(*self, token, options);
    ::unsetenv("STANDIN_LINE");
    ASSERT_FALSE(refused) << line.size();
    EXPECT_EQ(refused.error().text, "terminal crash watchdog did not become ready");
  }
  // A watchdog that writes without end, ends without a word, or says nothing is refused, and only the
  // silent one takes the deadline.
  for (const char* behaviour : {"STANDIN_FLOOD", "STANDIN_QUIT", "STANDIN_MUTE"}) {
    SCOPED_TRACE(behaviour);
    ::setenv(behaviour, "1", 1);
    const auto started = std::chrono::steady_clock::now();
    const auto refused = start_crash_watchdog(*self, "guard-abc", options);
    ::unsetenv(behaviour);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "terminal crash watchdog did not become ready");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }

  options.ready_deadline = 2s;
  auto exact = start_crash_watchdog(*self, long_token, options);
  ASSERT_TRUE(exact) << exact.error().text;
  release_watchdog_guard(**exact);

  ProcessIdentity other = *self;
  other.started_at += 1;
  EXPECT_EQ(start_crash_watchdog(other, "guard-abc", options).error().text,
            "terminal process identity changed before its watchdog started");
  EXPECT_EQ(start_crash_watchdog(*self, "guard-\r", options).error().text,
            "terminal watchdog nonce was invalid");
  other = *self;
  other.executable.clear();
  EXPECT_EQ(start_crash_watchdog(other, "guard-abc", options).error().text,
            "terminal watchdog process identity was invalid");
}

}  // namespace
}  // namespace zentravo::terminals::watchdog_mode_test

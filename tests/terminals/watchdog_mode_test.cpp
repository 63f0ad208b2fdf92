// The watchdog mode as a black box: this executable guarding a real victim tree, with the test playing
// the supervisor's side of the guard connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/uuid.hpp"
#include "platform/os/socket.hpp"
#include "platform/os/tcp_listener.hpp"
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

// Accepts one connection within `limit`.
platform::UniqueFd accept_within(int listener, std::chrono::milliseconds limit) {
  platform::UniqueFd out;
  eventually(
      [&] {
        auto accepted = platform::try_accept(listener);
        if (accepted && accepted->has_value()) out = std::move((*accepted)->connection);
        return static_cast<bool>(out);
      },
      limit);
  return out;
}

// A victim tree (a session leader with a child of its own, both started with the launch's run nonce, as
// a supervisor and its agent are), a listener for the guard connection, and the watchdog guarding the
// tree once it has sent its token.
struct Guarded {
  TempDir dir;
  std::string nonce = "wd-" + new_uuid_v4();
  std::string token = "guard-" + nonce;
  SpawnedProcess victim;
  ProcessIdentity identity;
  platform::UniqueFd listener;
  std::string address;
  std::unique_ptr<HelperProcess> watchdog;
  platform::UniqueFd connection;
  std::string token_line;

  explicit Guarded(bool connect = true, std::string script = "sleep 60 & sleep 60; :")
      : victim({"/bin/sh", "-c", std::move(script)}, zentravo::testing::SpawnGroup::new_session,
               {"ZENTRAVO_TERMINAL_RUN_NONCE=" + nonce}) {
    auto id = wait_for_process_identity(victim.id());
    if (!id) return;
    identity = *id;
    auto bound = platform::bind_loopback_listener();
    if (!platform::set_nonblocking(bound->get())) return;
    address = *platform::local_address(bound->get());
    listener = std::move(*bound);
    if (connect) start(address, identity, token);
  }
  void start(const std::string& guard_address, const ProcessIdentity& guarded,
             const std::string& guard_token) {
    watchdog = std::make_unique<HelperProcess>(
        std::vector<std::string>{"--terminal-watchdog", guard_address, encoded(guarded), guard_token},
        dir.path() + "/err", token);
    connection = accept_within(listener.get(), 10s);
    if (!connection) return;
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
  enum class Then { nothing, close, reset, owner_dies };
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
      {"connection reset", {}, Then::reset, true},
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
      case Then::reset: {
        const linger abort{1, 0};  // close with a reset instead of an orderly end
        ASSERT_EQ(::setsockopt(g.connection.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
        g.connection.reset();
        break;
      }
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

TEST(WatchdogMode, RefusesBeforeConnecting) {
  Guarded g(false);
  ProcessIdentity later = g.identity;
  later.started_at += 1;
  const std::string port = g.address.substr(g.address.find(':') + 1);
  std::string closed_address;
  {
    auto closed = platform::bind_loopback_listener();
    ASSERT_TRUE(closed);
    closed_address = *platform::local_address(closed->get());
  }
  ProcessIdentity other_executable = g.identity;
  other_executable.executable = "/usr/bin/sleep";
  struct Case {
    const char* what;
    std::string address;
    ProcessIdentity identity;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"non-loopback address", "10.9.8.7:" + port, g.identity, g.token},
      {"host name", "localhost:" + port, g.identity, g.token},
      {"identity one tick off", g.address, later, g.token},
      {"another executable under the pid", g.address, other_executable, g.token},
      {"nobody listening", closed_address, g.identity, g.token},
      {"token with LF", g.address, g.identity, "guard-a\nb"},
      {"token of 201 bytes", g.address, g.identity, std::string(201, 'g')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    HelperProcess watchdog({"--terminal-watchdog", c.address, encoded(c.identity), c.token},
                           dir.path() + "/err", g.token);
    EXPECT_EQ(watchdog.wait_exit(), 0);
    EXPECT_EQ(watchdog.err(), "");
    auto accepted = platform::try_accept(g.listener.get());
    ASSERT_TRUE(accepted);
    EXPECT_FALSE(accepted->has_value()) << "it connected";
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
           "exec 3<>/dev/tcp/${2%:*}/${2##*:} || exit 0\n"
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
  // A peer that writes without end is dropped, not read until it stops.
  ::setenv("STANDIN_FLOOD", "1", 1);
  const auto flood_started = std::chrono::steady_clock::now();
  const auto flooded = start_crash_watchdog(*self, "guard-abc", options);
  ::unsetenv("STANDIN_FLOOD");
  ASSERT_FALSE(flooded);
  EXPECT_EQ(flooded.error().text, "terminal crash watchdog did not become ready");
  EXPECT_LT(std::chrono::steady_clock::now() - flood_started, 10s);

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

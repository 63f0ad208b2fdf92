// The supervisor mode as a black box: this executable started in a new session, as the pseudo console
// starts it, with a stand-in desktop on loopback that uses the desktop's own lease operations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/uuid.hpp"
#include "platform/os/pty.hpp"
#include "platform/os/socket.hpp"
#include "support/subprocess.hpp"
#include "terminals/helper_processes.hpp"
#include "terminals/supervisor/launch_contract.hpp"
#include "terminals/supervisor/supervisor_lease.hpp"
#include "terminals/watchdog/process_identity.hpp"

extern char** environ;

namespace zentravo::terminals::supervisor_mode_test {
namespace {

using namespace std::chrono_literals;
using zentravo::testing::eventually;
using zentravo::testing::find_processes;
using zentravo::testing::HelperProcess;
using zentravo::testing::is_live;
using zentravo::testing::TempDir;

std::string fresh_nonce() {
  return "sv-" + new_uuid_v4();
}

SupervisorLaunch shell_launch(const std::string& nonce, const std::string& script) {
  SupervisorLaunch launch;
  launch.terminal_id = new_uuid_v4();
  launch.scope_id = "scope";
  launch.run_nonce = nonce;
  launch.program = "/bin/sh";
  // The trailing ":" keeps the shell from replacing itself with the script's last command.
  launch.args = {"-c", script + "; :", "agent-" + nonce};
  return launch;
}

bool exists(const std::string& path) {
  return std::filesystem::exists(path);
}

TEST(SupervisorMode, RefusesBadArgumentsWithItsTexts) {
  TempDir home;
  const std::string nonce = "n1";
  SupervisorLaunch launch = shell_launch(nonce, "exit 0");
  SupervisorLaunch version2 = launch;
  version2.version = 2;
  SupervisorLaunch other_nonce = launch;
  other_nonce.run_nonce = "n2";
  SupervisorLaunch many_args = launch;
  many_args.args.assign(257, "x");
  std::string version300 = write_supervisor_launch_json(launch);
  version300.replace(version300.find("\"version\":1"), 11, "\"version\":300");
  const std::string good = encode_launch_argument(launch);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      // The lease is only ever an inherited descriptor: an address, even a loopback one, is none.
      {{"localhost:40000", good, nonce}, "terminal supervisor address was invalid"},
      {{"127.0.0.1:40000", good, nonce}, "terminal supervisor address was invalid"},
      {{"fd:2", good, nonce}, "terminal supervisor address was invalid"},
      {{"fd:", good, nonce}, "terminal supervisor address was invalid"},
      {{"fd:3x", good, nonce}, "terminal supervisor address was invalid"},
      {{"fd:3", good, std::string(201, 'n')}, "terminal supervisor authorization was invalid"},
      {{"fd:3", good + "=", nonce}, "terminal supervisor launch was not valid base64"},
      {{"fd:3", "e30", nonce}, "terminal supervisor launch was malformed"},
      {{"fd:3", encode_base64_url(version300), nonce}, "terminal supervisor launch was malformed"},
      {{"fd:3", encode_launch_argument(version2), nonce}, "terminal supervisor launch contract was invalid"},
      {{"fd:3", encode_launch_argument(many_args), nonce}, "terminal supervisor launch contract was invalid"},
      {{"fd:3", encode_launch_argument(other_nonce), nonce},
       "terminal supervisor launch nonce did not match"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {ZENTRAVO_DESKTOP_BIN, "--terminal-supervisor"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = zentravo::testing::run_process(argv);
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_EQ(r.err, "Zentravo terminal supervisor: " + c.error + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(SupervisorMode, RefusesToRunOutsideItsOwnProcessGroup) {
  TempDir dir;
  const std::string nonce = fresh_nonce();
  HelperProcess supervisor(
      {"--terminal-supervisor", "fd:3", encode_launch_argument(shell_launch(nonce, "exit 0")), nonce},
      dir.path() + "/err", nonce, /*new_session=*/false);
  EXPECT_EQ(supervisor.wait_exit(), 1);
  EXPECT_EQ(supervisor.err(),
            "Zentravo terminal supervisor: terminal supervisor did not own its process group\n");
}

// A supervisor for `script` ("{dir}" in it names the test's folder), connected to a stand-in desktop that
// has accepted its READY line. The agent writes its pid to `marker` first thing.
struct LeasedSupervisor {
  TempDir dir;
  std::string nonce = fresh_nonce();
  std::string marker = dir.path() + "/started";
  SupervisorListener listener;
  std::unique_ptr<HelperProcess> process;
  platform::UniqueFd lease;

  explicit LeasedSupervisor(const std::string& script,
                            const std::function<void(SupervisorLaunch&)>& change = nullptr,
                            const std::string& program = ZENTRAVO_DESKTOP_BIN) {
    std::string text = script;
    for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
      text.replace(at, 5, dir.path());
    }
    SupervisorLaunch launch = shell_launch(nonce, "echo $$ > " + marker + "; " + text);
    if (change) change(launch);
    auto opened = open_supervisor_listener(launch.terminal_id, nonce);
    if (!opened) return;
    listener = std::move(*opened);
    process = std::make_unique<HelperProcess>(
        std::vector<std::string>{"--terminal-supervisor", listener.address, encode_launch_argument(launch),
                                 nonce},
        dir.path() + "/err", nonce, /*new_session=*/true, program,
        // As the desktop starts it: the whole tree carries the launch's nonce.
        std::vector<std::string>{"ZENTRAVO_TERMINAL_RUN_NONCE=" + nonce}, listener.supervisor_end.get());
    auto accepted = accept_supervisor_lease(listener);
    if (accepted) lease = std::move(*accepted);
    release_supervisor_listener(listener);
  }

  pid_t pid_in(const std::string& path) const {
    const std::string text = zentravo::testing::read_text_file(path);
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }
  pid_t agent_pid() const { return pid_in(marker); }
  // Every process of the supervisor's session except the supervisor itself.
  bool session_empty() const {
    return find_processes("", process->pid()).size() <= (is_live(process->pid()) ? 1u : 0u);
  }
  bool watchdog_gone() const { return find_processes("guard-" + nonce).empty(); }
};

// The agent runs only once START has arrived, and the supervisor ends with the agent's own code. What
// the agent left running in the session is stopped by the watchdog once the supervisor is gone.
TEST(SupervisorMode, StartsTheAgentOnlyAfterStartAndExitsWithItsCode) {
  struct Case {
    const char* script;
    int code;
  };
  const std::vector<Case> cases = {
      {"exit 7", 7},
      {"kill -9 $$", 128 + SIGKILL},
      {"sleep 60 & exit 5", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    LeasedSupervisor s(c.script);
    ASSERT_TRUE(s.lease) << s.process->err();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(exists(s.marker)) << "the agent ran before it was authorised";
    ASSERT_TRUE(authorize_provider_launch(s.lease.get(), s.nonce));
    EXPECT_EQ(s.process->wait_exit(), c.code);
    EXPECT_TRUE(exists(s.marker));
    EXPECT_EQ(s.process->err(), "");
    EXPECT_TRUE(eventually([&] { return s.session_empty(); })) << "the agent's leftovers survived";
    // Its watchdog saw OWNER_EXITING and ended.
    EXPECT_TRUE(eventually([&] { return s.watchdog_gone(); }));
  }
}

TEST(SupervisorMode, AStartLineEndingInCrLfIsNotAnAuthorization) {
  LeasedSupervisor s("exit 0");
  ASSERT_TRUE(s.lease) << s.process->err();
  ASSERT_TRUE(platform::send_all(s.lease.get(), "START " + s.nonce + "\r\n"));
  EXPECT_EQ(s.process->wait_exit(), 1);
  EXPECT_EQ(s.process->err(), "Zentravo terminal supervisor: terminal provider launch was not authorized\n");
  EXPECT_FALSE(exists(s.marker));
}

// Failures once the watchdog guards the supervisor: the guard is released (the watchdog stops the tree,
// the supervisor included), and the supervisor still reports why before it ends with 1.
TEST(SupervisorMode, ReportsFailuresAfterItsWatchdogStarted) {
  enum class Step { no_lease, lease_closed, missing_program, no_start };
  struct Case {
    Step step;
    std::string error;  // a prefix for the timeout, whose system text follows
  };
  const std::vector<Case> cases = {
      {Step::no_lease,
       "could not connect the terminal supervisor: the inherited descriptor was not a local stream socket"},
      {Step::lease_closed, "terminal supervisor handshake was incomplete or too large"},
      {Step::missing_program, "could not start terminal provider: No such file or directory (os error 2)"},
      {Step::no_start, "could not read terminal supervisor handshake: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::unique_ptr<LeasedSupervisor> leased;
    std::unique_ptr<HelperProcess> lone;
    TempDir dir;
    const std::string nonce = fresh_nonce();
    HelperProcess* process = nullptr;
    if (c.step == Step::no_lease) {
      // Descriptor 3 holds something, but no lease: a file.
      const platform::UniqueFd not_a_socket(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      lone = std::make_unique<HelperProcess>(
          std::vector<std::string>{"--terminal-supervisor", "fd:3",
                                   encode_launch_argument(shell_launch(nonce, "exit 0")), nonce},
          dir.path() + "/err", nonce, /*new_session=*/true, ZENTRAVO_DESKTOP_BIN, std::vector<std::string>{},
          not_a_socket.get());
      process = lone.get();
    } else {
      leased = std::make_unique<LeasedSupervisor>("exit 0", [&](SupervisorLaunch& launch) {
        if (c.step == Step::missing_program) launch.program = dir.path() + "/no-such-agent";
      });
      ASSERT_TRUE(leased->lease) << leased->process->err();
      process = leased->process.get();
      if (c.step == Step::lease_closed) leased->lease.reset();
      if (c.step == Step::missing_program) {
        ASSERT_TRUE(authorize_provider_launch(leased->lease.get(), leased->nonce));
      }
    }
    EXPECT_EQ(process->wait_exit(), 1);
    const std::string err = process->err();
    EXPECT_EQ(err.rfind("Zentravo terminal supervisor: " + c.error, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    const std::string guard = "guard-" + (leased ? leased->nonce : nonce);
    EXPECT_TRUE(eventually([&] { return find_processes(guard).empty(); }));
    if (leased) {
      EXPECT_FALSE(exists(leased->marker));
    }
  }
}

// An interrupt typed into the terminal goes to its foreground group: the agent decides what it means,
// and the supervisor carries on.
TEST(SupervisorMode, AnInterruptFromTheTerminalIsTheAgents) {
  LeasedSupervisor s("trap 'echo got > {dir}/interrupted' INT; : > {dir}/ready; while :; do sleep 0.1; done");
  ASSERT_TRUE(s.lease) << s.process->err();
  ASSERT_TRUE(authorize_provider_launch(s.lease.get(), s.nonce));
  ASSERT_TRUE(eventually([&] { return exists(s.dir.path() + "/ready"); }));
  const pid_t agent = s.agent_pid();

  ASSERT_EQ(::kill(-s.process->pid(), SIGINT), 0);  // what the terminal does for Ctrl-C
  EXPECT_TRUE(eventually([&] { return exists(s.dir.path() + "/interrupted"); }));
  EXPECT_EQ(s.process->wait_exit(300ms), -1) << "the supervisor ended on the interrupt";
  EXPECT_TRUE(is_live(agent));

  s.lease.reset();
  EXPECT_EQ(s.process->wait_exit(), 1);
  EXPECT_TRUE(eventually([&] { return s.session_empty(); }));
}

std::vector<std::string> open_descriptors(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    targets.push_back(std::filesystem::read_symlink(entry.path(), error).string());
  }
  return targets;
}

// The watchdog runs in a session of its own with nothing but /dev/null and its guard connection open;
// the agent holds neither the lease nor the guard.
void expect_clean_descriptors(const LeasedSupervisor& s, pid_t agent) {
  const auto watchdogs = find_processes("guard-" + s.nonce);
  ASSERT_EQ(watchdogs.size(), 1u);
  const pid_t watchdog = watchdogs.front();
  EXPECT_EQ(zentravo::testing::live_session_of(watchdog), watchdog);
  const auto watchdog_fds = open_descriptors(watchdog);
  EXPECT_EQ(std::count(watchdog_fds.begin(), watchdog_fds.end(), "/dev/null"), 3);
  EXPECT_EQ(watchdog_fds.size(), 4u);
  for (const auto& target : open_descriptors(agent)) EXPECT_EQ(target.rfind("socket:", 0), std::string::npos);
}

// Each way the desktop lets go, and the supervisor's own crash, stop the agent and its children.
TEST(SupervisorMode, TheAgentTreeStopsWhenTheLeaseEndsOrTheSupervisorDies) {
  enum class End { split_done, closed, overlong, supervisor_killed };
  for (const End end : {End::split_done, End::closed, End::overlong, End::supervisor_killed}) {
    SCOPED_TRACE(static_cast<int>(end));
    LeasedSupervisor s("sleep 60 & sleep 60");
    ASSERT_TRUE(s.lease) << s.process->err();
    ASSERT_TRUE(authorize_provider_launch(s.lease.get(), s.nonce));
    ASSERT_TRUE(eventually([&] { return s.agent_pid() > 0; }));
    const pid_t agent = s.agent_pid();
    ASSERT_TRUE(is_live(agent));
    expect_clean_descriptors(s, agent);
    switch (end) {
      case End::split_done:
        for (const char* part : {"DO", "NE", "\n"}) {
          ASSERT_TRUE(platform::send_all(s.lease.get(), part));
          std::this_thread::sleep_for(150ms);
        }
        break;
      case End::closed:
        s.lease.reset();
        break;
      case End::overlong:
        ASSERT_TRUE(platform::send_all(s.lease.get(), std::string(33, 'x')));
        break;
      case End::supervisor_killed:
        ::kill(s.process->pid(), SIGKILL);
        break;
    }
    EXPECT_EQ(s.process->wait_exit(), end == End::supervisor_killed ? 128 + SIGKILL : 1) << s.process->err();
    EXPECT_TRUE(eventually([&] { return !is_live(agent); })) << "agent survived";
    EXPECT_TRUE(eventually([&] { return s.session_empty(); })) << "the agent's children survived";
    EXPECT_TRUE(eventually([&] { return s.watchdog_gone(); }));
  }
}

// The agent here ignores the polite stop, so only a forced stop by a watchdog or the supervisor ends it.
constexpr const char* kStubbornAgent = "trap '' HUP TERM; : > {dir}/ready; while :; do sleep 0.1; done";

// A supervisor whose stubborn agent runs, with the one watchdog it started first.
struct GuardedAgent {
  std::unique_ptr<LeasedSupervisor> s;
  pid_t agent = 0;
  pid_t first_watchdog = 0;

  explicit GuardedAgent(const std::string& program = ZENTRAVO_DESKTOP_BIN) {
    s = std::make_unique<LeasedSupervisor>(kStubbornAgent, nullptr, program);
    if (!s->lease || !authorize_provider_launch(s->lease.get(), s->nonce)) return;
    if (!eventually([&] { return exists(s->dir.path() + "/ready"); })) return;
    agent = s->agent_pid();
    const auto watchdogs = find_processes("guard-" + s->nonce);
    if (watchdogs.size() == 1) first_watchdog = watchdogs.front();
  }

  std::vector<pid_t> watchdogs() const { return find_processes("guard-" + s->nonce); }
};

const std::string kWatchdogEndedLine =
    "Zentravo terminal supervisor: the terminal crash watchdog ended; starting a new one\n";

// A killed watchdog is noticed and replaced, so the supervisor's later death still takes the agent with it.
TEST(SupervisorMode, AKilledWatchdogIsReplacedAndStillStopsTheTree) {
  GuardedAgent g;
  ASSERT_GT(g.first_watchdog, 0) << g.s->process->err();
  ASSERT_EQ(::kill(g.first_watchdog, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    const auto now = g.watchdogs();
    return now.size() == 1 && now.front() != g.first_watchdog;
  })) << "no new watchdog; stderr: "
      << g.s->process->err();
  EXPECT_EQ(g.s->process->err(), kWatchdogEndedLine);
  EXPECT_TRUE(is_live(g.agent));
  EXPECT_EQ(g.s->process->wait_exit(300ms), -1) << "the supervisor ended with its watchdog";

  ::kill(g.s->process->pid(), SIGKILL);
  EXPECT_EQ(g.s->process->wait_exit(), 128 + SIGKILL);
  EXPECT_TRUE(eventually([&] { return !is_live(g.agent); })) << "the agent was orphaned";
  EXPECT_TRUE(eventually([&] { return g.s->session_empty(); }));
  EXPECT_TRUE(eventually([&] { return g.s->watchdog_gone(); }));
}

// When no new watchdog can start, the supervisor stops the tree itself rather than leave the agent
// unguarded. Here its executable is gone from under it, as after an update replaced the file: the
// supervisor no longer matches the identity it proved, and a watchdog would guard the wrong process.
TEST(SupervisorMode, WithoutAReplacementWatchdogTheSupervisorStopsTheTree) {
  TempDir copy_dir;
  const std::string copy = copy_dir.path() + "/zentravo-copy";
  std::filesystem::copy_file(ZENTRAVO_DESKTOP_BIN, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  GuardedAgent g(copy);
  ASSERT_GT(g.first_watchdog, 0) << g.s->process->err();
  std::filesystem::remove(copy);
  ASSERT_EQ(::kill(g.first_watchdog, SIGKILL), 0);

  EXPECT_EQ(g.s->process->wait_exit(20s), 1);
  EXPECT_EQ(
      g.s->process->err(),
      kWatchdogEndedLine +
          "Zentravo terminal supervisor: the terminal was stopped because its crash watchdog could not be "
          "started again: terminal process identity changed before its watchdog started\n");
  EXPECT_FALSE(is_live(g.agent));
  EXPECT_TRUE(eventually([&] { return g.s->session_empty(); }));
  EXPECT_TRUE(g.s->watchdog_gone());
}

// The supervisor as the desktop starts it: inside a pseudo console, its identity read right after the
// spawn returned, then the lease. That identity is the one the supervisor handed its watchdog, and it is
// what the desktop stops the tree by; when the desktop dies instead, the terminal hangs up and the lease
// ends, and the tree goes all the same.
TEST(SupervisorMode, InAPseudoConsoleTheDesktopsRecordedIdentityStopsTheTree) {
  enum class End { stopped_by_identity, desktop_died };
  for (const End end : {End::stopped_by_identity, End::desktop_died}) {
    SCOPED_TRACE(static_cast<int>(end));
    TempDir dir;
    const std::string nonce = fresh_nonce();
    const std::string marker = dir.path() + "/started";
    const SupervisorLaunch launch = shell_launch(nonce, "echo $$ > " + marker + "; sleep 60 & sleep 60");
    auto listener = open_supervisor_listener(launch.terminal_id, nonce);
    ASSERT_TRUE(listener) << listener.error().text;
    auto pty = platform::Pty::open({});
    ASSERT_TRUE(pty) << pty.error().text;
    platform::PtyCommand command;
    command.program = ZENTRAVO_DESKTOP_BIN;
    command.args = {"--terminal-supervisor", listener->address, encode_launch_argument(launch), nonce};
    command.inherited_socket = listener->supervisor_end.get();
    for (char** e = environ; *e != nullptr; ++e) command.env.emplace_back(*e);
    command.env.push_back("ZENTRAVO_TERMINAL_RUN_NONCE=" + nonce);
    auto child = pty->spawn(command);
    hand_over_supervisor_end(*listener);
    ASSERT_TRUE(child) << child.error().text;
    const auto pid = static_cast<pid_t>(*child->pid());
    struct Cleanup {
      platform::ChildProcess child;
      std::string nonce;
      pid_t pid;
      ~Cleanup() {
        zentravo::testing::sweep_processes(nonce, pid);
        (void)child.kill();
        (void)child.wait();
      }
    } cleanup{*child, nonce, pid};

    const auto identity = wait_for_process_identity(static_cast<std::uint32_t>(pid));
    ASSERT_TRUE(identity) << identity.error().text;
    EXPECT_EQ(identity->process_group_id, static_cast<std::uint32_t>(pid));
    EXPECT_EQ(identity->executable, std::filesystem::canonical(ZENTRAVO_DESKTOP_BIN).string());
    auto lease = accept_supervisor_lease(*listener);
    ASSERT_TRUE(lease) << lease.error().text;
    release_supervisor_listener(*listener);
    ASSERT_TRUE(authorize_provider_launch(lease->get(), nonce));
    ASSERT_TRUE(eventually([&] { return exists(marker); }));

    // The watchdog's third argument is the identity the supervisor proved of itself.
    const auto watchdogs = find_processes("guard-" + nonce);
    ASSERT_EQ(watchdogs.size(), 1u);
    std::string cmdline =
        zentravo::testing::read_text_file("/proc/" + std::to_string(watchdogs.front()) + "/cmdline");
    std::vector<std::string> args;
    for (std::size_t at = 0; at < cmdline.size();) {
      const auto nul = cmdline.find('\0', at);
      args.push_back(cmdline.substr(at, nul - at));
      at = nul == std::string::npos ? cmdline.size() : nul + 1;
    }
    ASSERT_EQ(args.size(), 5u);
    const auto json = decode_base64_url(args[3]);
    ASSERT_TRUE(json);
    const auto handed = parse_process_identity(*json);
    ASSERT_TRUE(handed) << *json;
    EXPECT_EQ(*handed, *identity);

    if (end == End::stopped_by_identity) {
      TreeStopLimits limits;
      limits.polite_wait = 3s;
      const auto stopped = stop_verified_process_tree(*identity, nonce, limits);
      EXPECT_TRUE(stopped) << stopped.error().text;
      EXPECT_TRUE(find_processes("", pid).empty());
    } else {
      lease->reset();
      pty = Result<platform::Pty>(fail("closed"));  // the master goes with the desktop
      EXPECT_TRUE(eventually([&] { return find_processes("", pid).empty(); }));
    }
    EXPECT_TRUE(eventually([&] { return find_processes("guard-" + nonce).empty(); }));
  }
}

}  // namespace
}  // namespace zentravo::terminals::supervisor_mode_test

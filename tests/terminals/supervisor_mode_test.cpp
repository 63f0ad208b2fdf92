// The supervisor mode as a black box: this executable started in a new session, as the pseudo console
// starts it, with a stand-in desktop on loopback that uses the desktop's own lease operations.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/uuid.hpp"
#include "platform/socket.hpp"
#include "support/subprocess.hpp"
#include "terminals/helper_processes.hpp"
#include "terminals/supervisor/launch_contract.hpp"
#include "terminals/supervisor/supervisor_lease.hpp"

namespace zentravo::terminals {
namespace {

using namespace std::chrono_literals;
using testing::HelperProcess;
using testing::TempDir;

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
      {{"localhost:40000", good, nonce}, "terminal supervisor address was invalid"},
      {{"127.0.0.1", good, nonce}, "terminal supervisor address was invalid"},
      {{"10.1.2.3:40000", good, nonce}, "terminal supervisor authorization was invalid"},
      {{"[::2]:40000", good, nonce}, "terminal supervisor authorization was invalid"},
      {{"127.0.0.1:40000", good, std::string(201, 'n')}, "terminal supervisor authorization was invalid"},
      {{"127.0.0.1:40000", good + "=", nonce}, "terminal supervisor launch was not valid base64"},
      {{"127.0.0.1:40000", "e30", nonce}, "terminal supervisor launch was malformed"},
      {{"127.0.0.1:40000", encode_base64_url(version300), nonce}, "terminal supervisor launch was malformed"},
      {{"127.0.0.1:40000", encode_launch_argument(version2), nonce}, "terminal supervisor launch contract was invalid"},
      {{"127.0.0.1:40000", encode_launch_argument(many_args), nonce}, "terminal supervisor launch contract was invalid"},
      {{"[::1]:40000", encode_launch_argument(other_nonce), nonce}, "terminal supervisor launch nonce did not match"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {ZENTRAVO_DESKTOP_BIN, "--terminal-supervisor"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = testing::run_process(argv);
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_EQ(r.err, "Zentravo terminal supervisor: " + c.error + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(SupervisorMode, RefusesToRunOutsideItsOwnProcessGroup) {
  TempDir dir;
  const std::string nonce = fresh_nonce();
  HelperProcess supervisor(
      {"--terminal-supervisor", "127.0.0.1:1", encode_launch_argument(shell_launch(nonce, "exit 0")), nonce},
      dir.path() + "/err", nonce, /*new_session=*/false);
  EXPECT_EQ(supervisor.wait_exit(), 1);
  EXPECT_EQ(supervisor.err(), "Zentravo terminal supervisor: terminal supervisor did not own its process group\n");
}

// A supervisor for `script`, connected to a stand-in desktop that has accepted its READY line.
struct LeasedSupervisor {
  TempDir dir;
  std::string nonce = fresh_nonce();
  std::string marker = dir.path() + "/started";
  SupervisorListener listener;
  std::unique_ptr<HelperProcess> process;
  platform::UniqueFd lease;

  explicit LeasedSupervisor(const std::string& script) {
    const SupervisorLaunch launch = shell_launch(nonce, "echo $$ > " + marker + "; " + script);
    auto bound = bind_supervisor_listener(launch.terminal_id, nonce);
    if (!bound) return;
    listener = std::move(*bound);
    process = std::make_unique<HelperProcess>(
        std::vector<std::string>{"--terminal-supervisor", listener.address, encode_launch_argument(launch), nonce},
        dir.path() + "/err", nonce);
    auto accepted = accept_supervisor_lease(listener);
    if (accepted) lease = std::move(*accepted);
    release_supervisor_listener(listener);
  }

  pid_t agent_pid() const {
    const std::string text = testing::read_text_file(marker);
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }
  // Every process of the supervisor's session except the supervisor itself.
  bool session_empty() const { return testing::find_processes("", process->pid()).size() <= (testing::is_live(process->pid()) ? 1u : 0u); }
};

TEST(SupervisorMode, StartsTheAgentOnlyAfterStartAndExitsWithItsCode) {
  LeasedSupervisor s("exit 7");
  ASSERT_TRUE(s.lease) << s.process->err();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(exists(s.marker)) << "the agent ran before it was authorised";
  ASSERT_TRUE(authorize_provider_launch(s.lease.get(), s.nonce));
  EXPECT_EQ(s.process->wait_exit(), 7);
  EXPECT_TRUE(exists(s.marker));
  EXPECT_EQ(s.process->err(), "");
  // Its watchdog saw OWNER_EXITING, found nothing left to stop and ended.
  EXPECT_TRUE(testing::eventually([&] { return testing::find_processes("guard-" + s.nonce).empty(); }));
}

TEST(SupervisorMode, AStartLineEndingInCrLfIsNotAnAuthorization) {
  LeasedSupervisor s("exit 0");
  ASSERT_TRUE(s.lease) << s.process->err();
  ASSERT_TRUE(platform::send_all(s.lease.get(), "START " + s.nonce + "\r\n"));
  EXPECT_EQ(s.process->wait_exit(), 1);
  EXPECT_EQ(s.process->err(), "Zentravo terminal supervisor: terminal provider launch was not authorized\n");
  EXPECT_FALSE(exists(s.marker));
}

// Each way the desktop lets go, and the supervisor's own crash, stop the agent and its children.
TEST(SupervisorMode, TheAgentTreeStopsWhenTheLeaseEndsOrTheSupervisorDies) {
  enum class End { split_done, closed, overlong, supervisor_killed };
  for (const End end : {End::split_done, End::closed, End::overlong, End::supervisor_killed}) {
    SCOPED_TRACE(static_cast<int>(end));
    LeasedSupervisor s("sleep 60 & sleep 60");
    ASSERT_TRUE(s.lease) << s.process->err();
    ASSERT_TRUE(authorize_provider_launch(s.lease.get(), s.nonce));
    ASSERT_TRUE(testing::eventually([&] { return s.agent_pid() > 0; }));
    const pid_t agent = s.agent_pid();
    ASSERT_TRUE(testing::is_live(agent));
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
    EXPECT_TRUE(testing::eventually([&] { return !testing::is_live(agent); })) << "agent survived";
    EXPECT_TRUE(testing::eventually([&] { return s.session_empty(); })) << "the agent's children survived";
    EXPECT_TRUE(testing::eventually([&] { return testing::find_processes("guard-" + s.nonce).empty(); }));
  }
}

}  // namespace
}  // namespace zentravo::terminals

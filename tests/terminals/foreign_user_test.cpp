// Another local user against this user's terminals: the supervisor's lease and the watchdog's guard are
// socket pairs their helpers inherit, so there is nothing to connect to, and launches go on while the
// other user tries.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "terminals/runtime/sessions/session_launch.hpp"
#include "terminals/session_fixture.hpp"
#include "terminals/spawned_process.hpp"

namespace zentravo::terminals::foreign_user_test {
namespace {

using testing::SessionFixture;

// As user `nobody`: finds every process running this executable (by either path it may be started
// under) and connects to each loopback address on its command line, closing at once, round after round.
// It prints each address it reached. A lease that listens on loopback names its port there, and one such
// connection used to end the launch's wait with a broken handshake.
constexpr const char* kScanner = R"(
while :; do
  for cmdline in /proc/[0-9]*/cmdline; do
    IFS= read -r -d '' program < "$cmdline" 2>/dev/null || continue
    [ "$program" = "$1" ] || [ "$program" = "$2" ] || continue
    while IFS= read -r -d '' arg; do
      case $arg in
        127.*:*) (exec 3<>"/dev/tcp/${arg%:*}/${arg##*:}") 2>/dev/null && echo "$arg" ;;
      esac
    done < "$cmdline" 2>/dev/null
  done
done
)";

std::vector<std::string> command_line(pid_t pid) {
  const std::string text = zentravo::testing::read_text_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::istringstream in(text);
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

// The inodes of every TCP socket on the machine, listening or connected, IPv4 and IPv6.
std::set<std::string> tcp_socket_inodes() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 10 && fields >> field; ++i) {
      }
      inodes.insert(field);  // the tenth field
    }
  }
  return inodes;
}

// The socket inodes a process holds ("socket:[N]" links under /proc/PID/fd).
std::vector<std::string> socket_inodes_of(pid_t pid) {
  std::vector<std::string> inodes;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
  }
  return inodes;
}

TEST_F(SessionFixture, AnotherUserFindsNothingToReachAndLaunchesGoOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a second user with setpriv";
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
  const std::string reached = (root_ / "reached").string();
  zentravo::testing::SpawnedProcess scanner(
      {"/bin/sh", "-c",
       // The script's own name comes first, so that it finds the two paths as $1 and $2.
       "exec /usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups "
       "/bin/bash -c \"$0\" scanner \"$1\" \"$2\" > \"$3\" 2>/dev/null",
       kScanner, ZENTRAVO_DESKTOP_BIN, std::filesystem::canonical(ZENTRAVO_DESKTOP_BIN).string(), reached});
  ASSERT_GT(scanner.pid(), 0);
  struct StopScanner {
    pid_t pid;
    ~StopScanner() { ::kill(-pid, SIGKILL); }  // its whole session: the shell and any connection it forked
  } stop_scanner{scanner.pid()};
  ASSERT_TRUE(zentravo::testing::eventually([&] {
    const auto args = command_line(scanner.pid());
    return !args.empty() && args.front() == "/bin/bash";
  })) << "the other user's scanner did not start";
  const std::string status =
      zentravo::testing::read_text_file("/proc/" + std::to_string(scanner.pid()) + "/status");
  ASSERT_NE(status.find("Uid:\t65534"), std::string::npos) << status;

  for (int launch = 0; launch < 6; ++launch) {
    SCOPED_TRACE(launch);
    TerminalRecord record = make_record();
    auto launched = launch_terminal_session(runtime_, record, std::nullopt, std::nullopt, Resume::no);
    ASSERT_TRUE(launched) << launched.error().text;
    EXPECT_EQ(launched->status, TerminalStatus::running);

    // Neither helper names an address or holds a TCP socket: the lease and the guard are their
    // inherited descriptor 3.
    const auto supervisor = static_cast<pid_t>(*launched->process_id);
    const auto watchdogs = zentravo::testing::find_processes("guard-" + *launched->run_nonce);
    ASSERT_EQ(watchdogs.size(), 1u);
    const auto tcp = tcp_socket_inodes();
    for (const pid_t helper : {supervisor, watchdogs.front()}) {
      const auto args = command_line(helper);
      ASSERT_EQ(args.size(), 5u);
      EXPECT_EQ(args[2], "fd:3");
      for (const auto& inode : socket_inodes_of(helper)) {
        EXPECT_EQ(tcp.count(inode), 0u) << "helper " << helper << " holds TCP socket " << inode;
      }
    }
  }
  EXPECT_EQ(zentravo::testing::read_text_file(reached), "") << "the other user reached a helper's address";
  EXPECT_TRUE(zentravo::testing::is_live(scanner.pid())) << "the scanner stopped early";
}

}  // namespace
}  // namespace zentravo::terminals::foreign_user_test

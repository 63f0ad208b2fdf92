// Live sessions whose trees change under the desktop's and the watchdog's feet: a supervisor's pid taken
// by an unrelated process while the watchdog is slow to wake, and agents that leave behind processes
// that cannot be proven the terminal's. Real supervisor, watchdog and agent processes throughout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "terminals/runtime/records/stored_output.hpp"
#include "terminals/runtime/sessions/output_pump.hpp"
#include "terminals/runtime/sessions/session_launch.hpp"
#include "terminals/session_fixture.hpp"
#include "terminals/watchdog/process_identity.hpp"

namespace zentravo::terminals::signal_proof_session_test {
namespace {

using namespace std::chrono_literals;
using testing::SessionFixture;
using zentravo::testing::eventually;
using zentravo::testing::find_processes;
using zentravo::testing::is_live;
using zentravo::testing::read_text_file;

// The crash watchdog of the launch with `run_nonce`: the one process that carries the nonce and runs
// the watchdog mode.
pid_t find_watchdog(const std::string& run_nonce) {
  for (pid_t pid : testing::processes_with_environment("ZENTRAVO_TERMINAL_RUN_NONCE=" + run_nonce)) {
    if (read_text_file("/proc/" + std::to_string(pid) + "/cmdline").find("--terminal-watchdog") !=
        std::string::npos) {
      return pid;
    }
  }
  return 0;
}

// A new process with the pid `target` that makes itself a session leader and sleeps: an unrelated
// process that took a dead supervisor's pid, forced through ns_last_pid. Other processes of the machine
// may take the pid first, so it is tried a number of times; -1 when it could not be had.
pid_t take_pid_as_session_leader(pid_t target) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const std::string last = std::to_string(target - 1);
    const bool written = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    ::close(fd);
    if (!written) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
      // The child leaves by the system call itself: the thread sanitizer's exit checks would take the
      // copies of the runtime's threads it inherited, never run here, for threads nobody joined.
      if (::getpid() != target) ::syscall(SYS_exit_group, 0);
      ::setsid();
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::syscall(SYS_exit_group, 127);
    }
    if (child == target) return child;
    if (child > 0) ::waitpid(child, nullptr, 0);
  }
  return -1;
}

bool can_force_pids() {
  return ::geteuid() == 0 && ::access("/proc/sys/kernel/ns_last_pid", W_OK) == 0;
}

// The supervisor and its agent die while the watchdog is stopped; an unrelated process takes the
// supervisor's pid as its session. When the watchdog wakes to the end of its stream, what holds the
// group id is not the terminal's tree, and it must receive nothing.
TEST_F(SessionFixture, TheWatchdogLeavesAProcessThatTookTheSupervisorsPidAlone) {
  if (!can_force_pids()) GTEST_SKIP() << "forcing a pid needs root and ns_last_pid";
  TerminalRecord record = make_record();
  auto launched = launch_terminal_session(runtime_, record, std::nullopt, std::nullopt, Resume::no);
  ASSERT_TRUE(launched) << launched.error().text;
  const auto group = static_cast<pid_t>(launched->process_identity->process_group_id);
  ASSERT_TRUE(eventually([&] { return find_processes("", group).size() >= 2; }));
  const pid_t watchdog = find_watchdog(*launched->run_nonce);
  ASSERT_GT(watchdog, 1);

  ASSERT_EQ(::kill(watchdog, SIGSTOP), 0);
  zentravo::testing::sweep_processes("", group);
  // The exit watcher reaps the supervisor; the system reaps the agent. Then the pid is free.
  ASSERT_TRUE(eventually([&] {
    return find_processes("", group).empty() &&
           ::access(("/proc/" + std::to_string(group)).c_str(), F_OK) != 0;
  }));
  const pid_t impostor = take_pid_as_session_leader(group);
  ASSERT_EQ(impostor, group) << "could not take the supervisor's pid";
  ASSERT_TRUE(
      eventually([&] { return read_text_file("/proc/" + std::to_string(impostor) + "/comm") == "sleep\n"; }));

  ASSERT_EQ(::kill(watchdog, SIGCONT), 0);
  EXPECT_TRUE(eventually([&] { return !is_live(watchdog); })) << "the watchdog did not end";
  std::this_thread::sleep_for(300ms);
  int status = 0;
  EXPECT_EQ(::waitpid(impostor, &status, WNOHANG), 0)
      << "the process under the supervisor's pid was signalled";
  ::kill(impostor, SIGKILL);
  ::waitpid(impostor, nullptr, 0);
}

// An agent that exits leaving a process started with an emptied environment: it cannot be proven the
// terminal's, so nothing signals it, and it does not make the exit a failure. The exit is recorded as it
// was, the session goes, its output is kept, windows hear of the exit, and the log names what was left
// running. Beside it, a child that carries the nonce is stopped.
TEST_F(SessionFixture, AnExitThatLeavesUnprovenProcessesIsRecordedAsTheExitItWas) {
  const struct {
    const char* name;
    bool nonce_child;
  } cases[] = {{"left alone", false}, {"beside a child with the nonce", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Its standard descriptors are not the terminal's, so the terminal's output still ends.
    std::string script =
        "#!/bin/sh\n"
        "env -i /bin/sh -c 'trap \"\" HUP; exec /bin/sleep 300' </dev/null >/dev/null 2>&1 &\n";
    if (c.nonce_child) script += "(trap '' HUP; exec sleep 300) &\n";
    script += "sleep 0.3\necho \"leaving processes behind\"\nexit 3\n";
    testing::write_executable(bin_ / "codex", script);

    TerminalRecord record = make_record(TerminalProvider::codex);
    ::testing::internal::CaptureStderr();
    auto launched = launch_terminal_session(runtime_, record, 24, 80, Resume::no);
    ASSERT_TRUE(launched) << launched.error().text;
    const auto group = static_cast<pid_t>(launched->process_identity->process_group_id);
    if (auto session = session_of(record.id))
      (void)subscribe_session_output(*session, record.id, "sub", channel());

    const bool exited = eventually([&] { return stored(record.id)->status == TerminalStatus::exited; });
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(exited) << "status " << to_text(stored(record.id)->status) << ": "
                        << stored(record.id)->last_error.value_or("");
    const TerminalRecord after = *stored(record.id);
    EXPECT_EQ(after.exit_code, 3u);
    EXPECT_FALSE(after.last_error) << *after.last_error;
    EXPECT_FALSE(after.process_identity);
    EXPECT_FALSE(session_of(record.id));
    EXPECT_NE(snapshot_terminal_output(*runtime_, record.id).output.find("leaving processes behind"),
              std::string::npos);
    const auto raw = collected().raw();
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.back(),
              "{\"event\":\"exited\",\"data\":{\"terminalId\":\"" + record.id + "\",\"exitCode\":3}}");

    // The one process left in the session is the unproven one, still running after the watchdog's grace.
    std::this_thread::sleep_for(2500ms);
    const auto left = find_processes("", group);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(read_text_file("/proc/" + std::to_string(left.front()) + "/environ")
                  .find("ZENTRAVO_TERMINAL_RUN_NONCE"),
              std::string::npos);
    EXPECT_NE(log.find("terminal " + record.id + " left processes running that cannot be proven its own"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("pid " + std::to_string(left.front()) + " (/bin/sleep 300)"), std::string::npos)
        << log;
    ::kill(left.front(), SIGKILL);
  }
}

}  // namespace
}  // namespace zentravo::terminals::signal_proof_session_test

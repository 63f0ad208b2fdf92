// The helper modes run on every tool call of an agent and beside every terminal: each must map nothing
// beyond the C and C++ runtimes and the crypto library, never the window's libraries nor the desktop
// module. Checked on live processes, each caught while it waits: a supervisor holding its lease, its
// watchdog guarding it, and a hook waiting for the answer to a question.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "platform/os/socket.hpp"
#include "platform/os/tcp_listener.hpp"
#include "support/subprocess.hpp"
#include "terminals/helper_processes.hpp"
#include "terminals/spawned_process.hpp"
#include "terminals/supervisor/launch_contract.hpp"
#include "terminals/supervisor/supervisor_lease.hpp"

namespace zentravo::terminals::helper_footprint_test {
namespace {

using namespace std::chrono_literals;

// The sanitizer runtimes this test itself maps: in an instrumented build every process of ours maps them,
// the helpers included, and they are no part of what a helper brings in.
std::set<std::string> own_sanitizer_runtimes() {
  std::set<std::string> names;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const std::string name = line.substr(line.rfind('/') + 1);
    for (const char* runtime : {"libasan.so", "libubsan.so", "libtsan.so"}) {
      if (name.rfind(runtime, 0) == 0) names.insert(name);
    }
  }
  return names;
}

// The runtimes a helper may map; the name resolver's own modules come with the C library.
bool allowed_library(const std::string& name) {
  for (const char* prefix : {"ld-linux", "libc.so", "libm.so", "libstdc++.so", "libgcc_s.so", "libcrypto.so",
                             "libnss_", "libresolv"}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  static const std::set<std::string> sanitizer_runtimes = own_sanitizer_runtimes();
  return sanitizer_runtimes.contains(name);
}

struct Mappings {
  bool saw_executable = false;
  std::set<std::string> foreign;  // libraries and memory files a helper must not map
};

Mappings mappings_of(pid_t pid) {
  Mappings out;
  const std::string executable = std::filesystem::canonical(ZENTRAVO_DESKTOP_BIN).string();
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    if (path == executable) out.saw_executable = true;
    const std::string name = path.substr(path.rfind('/') + 1);
    const bool library = path.rfind('/', 0) == 0 && name.find(".so") != std::string::npos;
    if ((library && !allowed_library(name)) || path.rfind("/memfd:", 0) == 0 ||
        path.rfind("/proc/", 0) == 0) {
      out.foreign.insert(path);
    }
  }
  return out;
}

std::string joined(const std::set<std::string>& paths) {
  std::string text;
  for (const auto& p : paths) text += "\n  " + p;
  return text;
}

TEST(HelperFootprint, WaitingHelpersMapOnlyTheRuntimes) {
  zentravo::testing::TempDir dir;

  // A supervisor whose lease the stand-in desktop holds, before any START: it and its watchdog wait.
  const std::string nonce = "fp-" + new_uuid_v4();
  SupervisorLaunch launch;
  launch.terminal_id = new_uuid_v4();
  launch.scope_id = "scope";
  launch.run_nonce = nonce;
  launch.program = "/bin/sh";
  launch.args = {"-c", "exit 0"};
  auto supervisor_listener = open_supervisor_listener(launch.terminal_id, nonce);
  ASSERT_TRUE(supervisor_listener);
  zentravo::testing::HelperProcess supervisor(
      {"--terminal-supervisor", supervisor_listener->address, encode_launch_argument(launch), nonce},
      dir.path() + "/supervisor-err", nonce, /*new_session=*/true, ZENTRAVO_DESKTOP_BIN,
      std::vector<std::string>{}, supervisor_listener->supervisor_end.get());
  auto lease = accept_supervisor_lease(*supervisor_listener);
  ASSERT_TRUE(lease) << supervisor.err();
  std::vector<pid_t> watchdogs;
  ASSERT_TRUE(zentravo::testing::eventually([&] {
    watchdogs = zentravo::testing::find_processes("guard-" + nonce);
    return !watchdogs.empty();
  }));

  // A hook posting a question to an endpoint that accepts it and never answers.
  auto endpoint = platform::bind_loopback_listener();
  ASSERT_TRUE(endpoint);
  ASSERT_TRUE(platform::set_nonblocking(endpoint->get()));
  const std::string event_file = dir.path() + "/event.json";
  std::ofstream(event_file) << R"({"hook_event_name":"PermissionRequest","tool_name":"Bash"})";
  zentravo::testing::SpawnedProcess hook(
      {"/usr/bin/env",
       "ZENTRAVO_TERMINAL_EVENTS_URL=http://" + *platform::local_address(endpoint->get()) +
           "/v1/terminal-events",
       "ZENTRAVO_TERMINAL_EVENTS_TOKEN=token", "ZENTRAVO_TERMINAL_ID=" + launch.terminal_id, "/bin/sh", "-c",
       "exec \"$0\" --terminal-hook --provider claude-code "
       "--delivery blocking < \"$1\"",
       ZENTRAVO_DESKTOP_BIN, event_file});
  platform::UniqueFd question;
  ASSERT_TRUE(zentravo::testing::eventually([&] {
    auto accepted = platform::try_accept(endpoint->get());
    if (accepted && accepted->has_value()) question = std::move((*accepted)->connection);
    return static_cast<bool>(question);
  })) << "the hook never posted its question";

  struct Case {
    const char* helper;
    pid_t pid;
  };
  const std::vector<Case> cases = {
      {"supervisor", supervisor.pid()}, {"watchdog", watchdogs.front()}, {"hook", hook.pid()}};
  for (const auto& c : cases) {
    const Mappings seen = mappings_of(c.pid);
    EXPECT_TRUE(seen.saw_executable) << c.helper << " was not found running the executable";
    EXPECT_TRUE(seen.foreign.empty()) << c.helper << " maps:" << joined(seen.foreign);
  }
}

}  // namespace
}  // namespace zentravo::terminals::helper_footprint_test

// Open descriptors under pressure, through `zentravo-harness`: a local program opens 1,100 connections
// to the terminal-event endpoint and sends nothing on them, while a terminal runs and its agent's hook
// posts an event. The desktop must go on answering hooks and starting terminals, and the agents it
// starts must get the open-file limit the desktop itself was given, not the one it raised itself to.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/os/file_limit.hpp"
#include "platform/os/socket.hpp"
#include "support/harness_session.hpp"
#include "support/stand_in_backend.hpp"
#include "terminals/stand_in_desktop.hpp"

namespace zentravo::terminals::descriptor_limits_harness_test {
namespace {

using nlohmann::json;
using zentravo::testing::eventually;
using zentravo::testing::HarnessSession;
using zentravo::testing::read_text_file;
using zentravo::testing::StandInBackend;

// Records the endpoint's address and its own open-file limit, then waits for $STANDIN_GO and posts one
// event that needs no answer through the hook, whose own failures go to a file.
constexpr const char* kAgent = R"SH(#!/bin/sh
case " $* " in *" --help "*) echo "usage: resume"; exit 0 ;; esac
grep 'Max open files' /proc/self/limits > "$STANDIN_RECORD.limits.$$"
printf '%s' "$ZENTRAVO_TERMINAL_EVENTS_URL" > "$STANDIN_RECORD.url.$$"
mv "$STANDIN_RECORD.limits.$$" "$STANDIN_RECORD.limits"
mv "$STANDIN_RECORD.url.$$" "$STANDIN_RECORD.url"
echo ready
while [ ! -e "$STANDIN_GO" ]; do sleep 0.05; done
printf '%s' '{"hook_event_name":"Stop","session_id":"s-1"}' \
  | ZENTRAVO_TERMINAL_EVENTS_DEBUG=1 "$STANDIN_HOOK_BIN" --terminal-hook --provider codex 2> "$STANDIN_RECORD.hook"
echo posted > "$STANDIN_RECORD.posted"
exec sleep 300
)SH";

// The soft limit in a "Max open files" line of /proc/PID/limits.
long soft_limit_in(const std::string& line) {
  std::istringstream words(line);
  std::string max, open, files;
  long soft = -1;
  words >> max >> open >> files >> soft;
  return soft;
}

long hard_limit_in(const std::string& line) {
  std::istringstream words(line);
  std::string max, open, files, soft;
  long hard = -1;
  words >> max >> open >> files >> soft >> hard;
  return hard;
}

std::string open_files_line(pid_t pid) {
  std::istringstream lines(read_text_file("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Max open files", 0) == 0) return line;
  }
  return {};
}

struct Limits {
  long soft;
  long hard;
};

class DescriptorLimitsHarness : public testing::StandInDesktopTest<::testing::TestWithParam<Limits>> {
 protected:
  void SetUp() override {
    // This test holds 1,100 connections of its own.
    (void)platform::raise_open_file_limit();
    install_agents(kAgent, {projects_ / "first", projects_ / "second"});
  }

  testing::DesktopEnvironment environment() const {
    return StandInDesktopTest::environment({{"STANDIN_RECORD", record_.string()},
                                            {"STANDIN_GO", go_.string()},
                                            {"STANDIN_HOOK_BIN", ZENTRAVO_HARNESS_BIN}});
  }

  StandInBackend backend_{[](const std::string& head) { return testing::session_for_good_token(head); }};
  std::filesystem::path record_ = root_ / "agent";
  std::filesystem::path go_ = root_ / "go";
};

TEST_P(DescriptorLimitsHarness, SilentConnectionsLeaveRoomForHooksAndTerminals) {
  const Limits given = GetParam();
  const std::string nofile = "--nofile=" + std::to_string(given.soft) + ":" + std::to_string(given.hard);
  HarnessSession harness("/usr/bin/prlimit", environment(), {nofile, ZENTRAVO_HARNESS_BIN});
  ASSERT_TRUE(harness.started());
  ASSERT_TRUE(harness.wait_for([](const json& j) { return j.contains("ready"); }));
  const std::string desktop_limits = open_files_line(harness.pid());
  EXPECT_EQ(soft_limit_in(desktop_limits), given.hard) << desktop_limits;

  ASSERT_TRUE(
      harness
          .call("terminal_bind_principal", {{"apiBaseUrl", backend_.origin() + "/"}, {"accessToken", "good"}})
          .contains("ok"));
  auto create = [&](const char* folder) {
    return harness.call(
        "terminal_create",
        {{"input",
          {{"workspaceId", "ws-1"}, {"provider", "codex"}, {"cwd", (projects_ / folder).string()}}}});
  };
  const json first = create("first");
  ASSERT_TRUE(first.contains("ok")) << first;
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record_.string() + ".url"); }));
  const std::string agent_limits = read_text_file(record_.string() + ".limits");
  EXPECT_EQ(soft_limit_in(agent_limits), given.soft) << agent_limits;
  EXPECT_EQ(hard_limit_in(agent_limits), given.hard) << agent_limits;

  std::string url = read_text_file(record_.string() + ".url");
  const auto authority_start = url.find("//") + 2;
  const auto address = platform::parse_socket_address(
      url.substr(authority_start, url.find('/', authority_start) - authority_start));
  ASSERT_TRUE(address) << url;
  std::vector<platform::UniqueFd> silent;
  for (int i = 0; i < 1100; ++i) {
    auto connected = platform::connect_with_timeout(*address, std::chrono::seconds(5));
    ASSERT_TRUE(connected) << "connection " << i << ": " << connected.error().text;
    silent.push_back(std::move(*connected));
  }

  std::ofstream(go_) << "go";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record_.string() + ".posted"); }));
  EXPECT_EQ(read_text_file(record_.string() + ".hook"), "");
  EXPECT_TRUE(harness.wait_for(
      [](const json& j) {
        return j.value("event", "") == "zentravo-terminal-provider-event" && j["payload"].is_object() &&
               j["payload"].value("kind", "") == "turn.completed";
      },
      std::chrono::seconds(20)))
      << "the hook's post was not answered";

  const json second = create("second");
  EXPECT_TRUE(second.contains("ok")) << second;
  silent.clear();
}

INSTANTIATE_TEST_SUITE_P(OpenFileLimits, DescriptorLimitsHarness,
                         ::testing::Values(Limits{1024, 1024}, Limits{512, 4096}),
                         [](const ::testing::TestParamInfo<Limits>& info) {
                           return "soft" + std::to_string(info.param.soft) + "_hard" +
                                  std::to_string(info.param.hard);
                         });

}  // namespace
}  // namespace zentravo::terminals::descriptor_limits_harness_test

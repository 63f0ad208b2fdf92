// A setup terminal through `zentravo-harness`, the way the window opens one: Kimi Code started in the
// home folder with only the first step of its recipe typed in, and the Codex recipe run by the command
// interpreter until it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/harness_session.hpp"
#include "support/stand_in_backend.hpp"
#include "terminals/session_fixture.hpp"

namespace zentravo::commands::setup_terminal_harness_test {
namespace {

using namespace terminals;

using nlohmann::json;
using zentravo::testing::eventually;
using zentravo::testing::HarnessSession;
using zentravo::testing::http_reply;
using zentravo::testing::read_text_file;
using zentravo::testing::StandInBackend;

// Records the lines typed into it, in the terminal's ordinary line mode.
constexpr const char* kTypedInto = R"SH(#!/bin/sh
IFS= read -r line
printf '%s|%s\n' "$PWD" "$line" > "$STANDIN_RECORD.kimi"
exec cat >> "$STANDIN_RECORD.kimi"
)SH";

// Records the arguments of each step it is run for.
constexpr const char* kStepRecorder = R"SH(#!/bin/sh
echo "$*" >> "$STANDIN_RECORD.codex"
)SH";

TEST(SetupTerminalHarness, KimiGetsOnlyItsFirstStepTypedAndCodexRunsItsRecipe) {
  StandInBackend backend(
      [](const std::string&) { return http_reply(200, R"({"session":{"userId":"user-1"}})"); });
  ::zentravo::testing::TempDir dir;
  const std::filesystem::path root = dir.path();
  const std::filesystem::path bin = root / "bin", home = root / "home", record = root / "received";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(home);
  terminals::testing::write_executable(bin / "kimi", kTypedInto);
  terminals::testing::write_executable(bin / "codex", kStepRecorder);
  const std::string marker = new_uuid_v4();
  const char* path = std::getenv("PATH");
  {
    HarnessSession harness(ZENTRAVO_HARNESS_BIN,
                           {{"XDG_CONFIG_HOME", (root / "config").string()},
                            {"HOME", home.string()},
                            {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                            {"ZENTRAVO_ENABLE_DESKTOP_TERMINALS", "1"},
                            {"ZENTRAVO_TEST_MARKER", marker},
                            {"STANDIN_RECORD", record.string()}});
    ASSERT_TRUE(harness.wait_for([](const json& j) { return j.contains("ready"); }));
    ASSERT_TRUE(
        harness.call("terminal_bind_principal", {{"apiBaseUrl", backend.origin()}, {"accessToken", "t"}})
            .contains("ok"));
    EXPECT_EQ(harness.call("terminal_create_setup",
                           {{"input", {{"workspaceId", ""}, {"provider", "shell"}}}})["err"],
              "generic shell setup is not supported");

    const json kimi = harness.call(
        "terminal_create_setup",
        {{"input", {{"workspaceId", "ws-1"}, {"provider", "kimi-code"}, {"title", "not this one"}}}});
    ASSERT_TRUE(kimi.contains("ok")) << kimi;
    EXPECT_EQ(kimi["ok"]["title"], "Set up Kimi Code");
    EXPECT_EQ(kimi["ok"]["purpose"], "plugin_setup");
    EXPECT_EQ(kimi["ok"]["status"], "running");
    const std::string typed = home.string() + "|/plugins install https://github.com/zen-travo/plugin\n";
    EXPECT_TRUE(eventually([&] { return read_text_file(record.string() + ".kimi") == typed; }))
        << read_text_file(record.string() + ".kimi");

    const json codex =
        harness.call("terminal_create_setup", {{"input", {{"workspaceId", "ws-1"}, {"provider", "codex"}}}});
    ASSERT_TRUE(codex.contains("ok")) << codex;
    EXPECT_TRUE(harness.wait_for([&](const json& j) {
      return j.value("event", "") == "zentravo-terminal-changed" && j["payload"]["id"] == codex["ok"]["id"] &&
             j["payload"]["status"] != "running" && j["payload"]["status"] != "starting";
    }));
    EXPECT_EQ(read_text_file(record.string() + ".codex"),
              "plugin marketplace add zen-travo/plugin\nplugin add zentravo@zentravo\nmcp login zentravo\n"
              "plugin list\n");
    // The later steps of the typed recipe are the user's to take: the agent received nothing more.
    EXPECT_EQ(read_text_file(record.string() + ".kimi"), typed);
    EXPECT_EQ(harness.finish(std::chrono::seconds(15)), 0);
  }
  const std::string entry = "ZENTRAVO_TEST_MARKER=" + marker;
  eventually([&] { return terminals::testing::processes_with_environment(entry).empty(); },
             std::chrono::seconds(10));
  for (pid_t pid : terminals::testing::processes_with_environment(entry)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace zentravo::commands::setup_terminal_harness_test

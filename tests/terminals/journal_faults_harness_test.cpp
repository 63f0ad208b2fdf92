// The scrollback journal under a fault of the data folder, through `zentravo-harness` with a stand-in
// agent that floods its terminal: history saves that keep failing while the output pours in, then a crash
// of the desktop, then a start once the fault is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/harness_session.hpp"
#include "support/stand_in_backend.hpp"
#include "terminals/runtime/scrollback_journal.hpp"
#include "terminals/runtime/terminal_history.hpp"
#include "terminals/session_fixture.hpp"

namespace zentravo::terminals {
namespace {

using nlohmann::json;
using zentravo::testing::eventually;
using zentravo::testing::HarnessSession;
using zentravo::testing::http_reply;
using zentravo::testing::StandInBackend;

// Waits for $STANDIN_GO, prints 20 MiB of "y" lines, says so in $STANDIN_RECORD and idles.
constexpr const char* kFloodingAgent = R"SH(#!/bin/sh
case " $* " in *" --help "*) echo "usage: resume"; exit 0 ;; esac
while [ ! -e "$STANDIN_GO" ]; do sleep 0.05; done
yes | head -c 20971520
echo done > "$STANDIN_RECORD"
exec sleep 300
)SH";

class JournalFaultsHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& dir : {bin_, home_, data_, projects_ / "flood"})
      std::filesystem::create_directories(dir);
    for (const char* name : {"claude", "codex", "cursor-agent", "kimi"}) {
      testing::write_executable(bin_ / name, kFloodingAgent);
    }
  }
  void TearDown() override {
    const std::string entry = "ZENTRAVO_TEST_MARKER=" + marker_;
    eventually([&] { return testing::processes_with_environment(entry).empty(); }, std::chrono::seconds(10));
    for (pid_t pid : testing::processes_with_environment(entry)) ::kill(pid, SIGKILL);
  }

  std::map<std::string, std::optional<std::string>> environment() const {
    const char* path = std::getenv("PATH");
    return {{"XDG_CONFIG_HOME", config_.string()},
            {"HOME", home_.string()},
            {"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"ZENTRAVO_ENABLE_DESKTOP_TERMINALS", "1"},
            {"ZENTRAVO_TEST_MARKER", marker_},
            {"STANDIN_RECORD", record_.string()},
            {"STANDIN_GO", go_.string()}};
  }

  StandInBackend backend_{[](const std::string& head) {
    if (head.find("Authorization: Bearer good\r\n") != std::string::npos) {
      return http_reply(200, R"({"session":{"userId":"user-1","email":"u@example.com"}})");
    }
    return http_reply(200, R"({"session":null})");
  }};
  ::zentravo::testing::TempDir dir_;
  std::filesystem::path root_{dir_.path()};
  std::filesystem::path bin_ = root_ / "bin";
  std::filesystem::path home_ = root_ / "home";
  std::filesystem::path config_ = root_ / "config";
  std::filesystem::path data_ = config_ / "com.zentravo.desktop.beta";
  std::filesystem::path projects_ = home_ / "projects";
  std::filesystem::path record_ = root_ / "flooded";
  std::filesystem::path go_ = root_ / "go";
  std::string marker_ = new_uuid_v4();
};

TEST_F(JournalFaultsHarness, AFloodWhileHistorySavesFailLeavesAJournalTheNextStartReads) {
  std::string id;
  std::filesystem::path journal;
  {
    HarnessSession harness(ZENTRAVO_HARNESS_BIN, environment());
    ASSERT_TRUE(harness.started());
    ASSERT_TRUE(harness.wait_for([](const json& j) { return j.contains("ready"); }));
    ASSERT_TRUE(harness
                    .call("terminal_bind_principal",
                          {{"apiBaseUrl", backend_.origin() + "/"}, {"accessToken", "good"}})
                    .contains("ok"));
    const json created = harness.call(
        "terminal_create",
        {{"input",
          {{"workspaceId", "ws-1"}, {"provider", "codex"}, {"cwd", (projects_ / "flood").string()}}}});
    ASSERT_TRUE(created.contains("ok")) << created;
    id = created["ok"]["id"];
    journal = data_ / "terminal-scrollback" / (id + ".journal");

    // From here on every history save fails: its temporary file cannot be created.
    std::filesystem::create_directories(data_ / "terminals.json.tmp" / "inside");
    std::ofstream(go_) << "go";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record_); }, std::chrono::seconds(90)));
    std::uint64_t settled = 0;
    ASSERT_TRUE(eventually([&] {
      const std::uint64_t before = std::filesystem::exists(journal) ? std::filesystem::file_size(journal) : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      settled = std::filesystem::exists(journal) ? std::filesystem::file_size(journal) : 0;
      return settled == before;
    }));
    // The checkpoints failed, so the journal grew past their size, but never past what a start reads.
    EXPECT_GT(settled, 2u * 1024 * 1024);
    EXPECT_LE(settled, kJournalRecoveryLimit);

    // The desktop crashes.
    harness.send_signal(SIGKILL);
    EXPECT_EQ(harness.finish(std::chrono::seconds(15)), -1);
  }
  std::filesystem::remove_all(data_ / "terminals.json.tmp");

  zentravo::testing::ProcessOptions options;
  options.env = environment();
  options.limit = std::chrono::seconds(90);  // crash recovery waits for the old tree first
  auto next = zentravo::testing::run_process({ZENTRAVO_HARNESS_BIN}, options);
  ASSERT_EQ(next.exit_code, 0) << next.err;
  EXPECT_NE(next.out.find("{\"ready\":true}\n"), std::string::npos) << next.out;
  EXPECT_EQ(next.err.find("scrollback journal"), std::string::npos) << next.err;

  // The output the journal held is in the history now: whole "y" lines, newest last.
  auto history = load_terminal_history(data_ / "terminals.json");
  ASSERT_TRUE(history) << history.error().text;
  const OutputState& output = history->outputs.at(id);
  EXPECT_GT(output.output_sequence, 0u);
  const std::string bytes = output.ring.contents();
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find_first_not_of("y\r\n"), std::string::npos);
}

}  // namespace
}  // namespace zentravo::terminals

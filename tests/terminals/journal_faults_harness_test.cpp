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
#include "terminals/runtime/records/terminal_history.hpp"
#include "terminals/runtime/scrollback/scrollback_journal.hpp"
#include "terminals/stand_in_desktop.hpp"

namespace zentravo::terminals::journal_faults_harness_test {
namespace {

using nlohmann::json;
using zentravo::testing::eventually;
using zentravo::testing::HarnessSession;
using zentravo::testing::StandInBackend;

// Waits for $STANDIN_GO, prints 20 MiB of "y" lines, says so in $STANDIN_RECORD and idles.
constexpr const char* kFloodingAgent = R"SH(#!/bin/sh
case " $* " in *" --help "*) echo "usage: resume"; exit 0 ;; esac
while [ ! -e "$STANDIN_GO" ]; do sleep 0.05; done
yes | head -c 20971520
echo done > "$STANDIN_RECORD"
exec sleep 300
)SH";

class JournalFaultsHarness : public testing::StandInDesktopTest<> {
 protected:
  void SetUp() override { install_agents(kFloodingAgent, {projects_ / "flood"}); }

  testing::DesktopEnvironment environment() const {
    return StandInDesktopTest::environment(
        {{"STANDIN_RECORD", record_.string()}, {"STANDIN_GO", go_.string()}});
  }

  StandInBackend backend_{[](const std::string& head) { return testing::session_for_good_token(head); }};
  std::filesystem::path record_ = root_ / "flooded";
  std::filesystem::path go_ = root_ / "go";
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
}  // namespace zentravo::terminals::journal_faults_harness_test

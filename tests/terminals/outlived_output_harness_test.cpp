// The output of a session that ended while something it started still holds its terminal, through
// `zentravo-harness`: a stand-in agent leaves a process of its own session printing into the terminal and
// exits, the terminal is reopened and prints, and the desktop crashes. The journal must hold only the
// reopened session's frames, one unbroken series, and the next start must keep every line it printed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/harness_session.hpp"
#include "support/stand_in_backend.hpp"
#include "terminals/runtime/records/terminal_history.hpp"
#include "terminals/runtime/scrollback/scrollback_journal.hpp"
#include "terminals/stand_in_desktop.hpp"

namespace zentravo::terminals::outlived_output_harness_test {
namespace {

using nlohmann::json;
using zentravo::testing::eventually;
using zentravo::testing::HarnessSession;
using zentravo::testing::read_text_file;
using zentravo::testing::StandInBackend;

// The first run leaves a process of a session of its own printing into the terminal and exits; the next
// run (the reopened terminal) prints numbered lines and idles.
constexpr const char* kAgent = R"SH(#!/bin/sh
case " $* " in *" --help "*) echo "usage: resume"; exit 0 ;; esac
if [ ! -e "$STANDIN_RECORD" ]; then
  echo first > "$STANDIN_RECORD"
  setsid sh -c 'i=1; while [ $i -le 6000 ]; do echo "left behind $i"; i=$((i+1)); sleep 0.02; done' &
  echo "first session done"
  exit 0
fi
i=1
while [ "$i" -le 200 ]; do echo "reopened line $i"; i=$((i+1)); done
echo "REOPENED-END"
exec sleep 300
)SH";

// The sequences of a journal's frames, in file order.
std::vector<std::uint64_t> journal_sequences(const std::string& bytes) {
  std::vector<std::uint64_t> sequences;
  std::size_t at = kJournalMagic.size();
  while (at + kJournalFrameHeaderSize <= bytes.size()) {
    std::uint64_t sequence = 0;
    std::uint32_t length = 0;
    std::memcpy(&sequence, bytes.data() + at, sizeof sequence);
    std::memcpy(&length, bytes.data() + at + sizeof sequence, sizeof length);
    sequences.push_back(sequence);
    at += kJournalFrameHeaderSize + length;
  }
  return sequences;
}

class OutlivedOutputHarness : public testing::StandInDesktopTest<> {
 protected:
  void SetUp() override {
    install_agents(kAgent, {work_});
    // The left-behind printer never ends by itself; it is killed as soon as the run is over.
    linger_ = std::chrono::milliseconds(0);
  }

  testing::DesktopEnvironment environment() const {
    return StandInDesktopTest::environment({{"STANDIN_RECORD", record_.string()}});
  }

  StandInBackend backend_{[](const std::string& head) { return testing::session_for_good_token(head); }};
  std::filesystem::path work_ = home_ / "project";
  std::filesystem::path record_ = root_ / "first-run";
};

TEST_F(OutlivedOutputHarness, AReopenedTerminalKeepsItsOutputThroughACrashWhileTheOldSessionsOutputGoesOn) {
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
    const json created =
        harness.call("terminal_create",
                     {{"input", {{"workspaceId", "ws-1"}, {"provider", "codex"}, {"cwd", work_.string()}}}});
    ASSERT_TRUE(created.contains("ok")) << created;
    id = created["ok"]["id"];
    journal = data_ / "terminal-scrollback" / (id + ".journal");

    // The agent exits while the printer it left behind keeps the terminal's output open.
    const auto exited = harness.wait_for(
        [&](const json& j) {
          return j.value("event", "") == "zentravo-terminal-changed" && j["payload"]["id"] == id &&
                 j["payload"]["status"] == "exited";
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(exited);
    EXPECT_EQ((*exited)["payload"]["lastError"],
              "terminal exited, but its final output did not finish draining");
    // The printer goes on after the exit was recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const json reopened = harness.call("terminal_reopen", {{"terminalId", id}});
    ASSERT_EQ(reopened["ok"]["status"], "running") << reopened;
    ASSERT_TRUE(
        eventually([&] { return read_text_file(journal.string()).find("REOPENED-END") != std::string::npos; },
                   std::chrono::seconds(30)));
    // Long enough for the printer to have written into the terminal again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const std::string bytes = read_text_file(journal.string());
    EXPECT_EQ(bytes.find("left behind"), std::string::npos) << "the ended session's output was journaled";
    const std::vector<std::uint64_t> sequences = journal_sequences(bytes);
    ASSERT_FALSE(sequences.empty());
    std::size_t breaks = 0;
    for (std::size_t i = 1; i < sequences.size(); ++i) breaks += sequences[i] == sequences[i - 1] + 1 ? 0 : 1;
    EXPECT_EQ(breaks, 0u) << "the journal's frames are not one series";

    // The desktop crashes.
    harness.send_signal(SIGKILL);
    EXPECT_EQ(harness.finish(std::chrono::seconds(15)), -1);
  }

  zentravo::testing::ProcessOptions options;
  options.env = environment();
  options.limit = std::chrono::seconds(90);  // crash recovery waits for the old tree first
  auto next = zentravo::testing::run_process({ZENTRAVO_HARNESS_BIN}, options);
  ASSERT_EQ(next.exit_code, 0) << next.err;
  EXPECT_NE(next.out.find("{\"ready\":true}\n"), std::string::npos) << next.out;
  EXPECT_EQ(next.err.find("scrollback journal"), std::string::npos) << next.err;
  for (const auto& entry : std::filesystem::directory_iterator(data_ / "terminal-scrollback")) {
    EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
  }

  // Every line the reopened session printed is in the history, after what the first session kept.
  auto history = load_terminal_history(data_ / "terminals.json");
  ASSERT_TRUE(history) << history.error().text;
  const std::string output = history->outputs.at(id).ring.contents();
  const auto first = output.find("first session done");
  const auto reopened = output.find("reopened line 1\r\n");
  ASSERT_NE(first, std::string::npos) << output;
  ASSERT_NE(reopened, std::string::npos) << output;
  EXPECT_LT(first, reopened);
  EXPECT_NE(output.find("reopened line 200\r\nREOPENED-END", reopened), std::string::npos) << output;
  EXPECT_EQ(output.find("left behind", reopened), std::string::npos) << output;
}

}  // namespace
}  // namespace zentravo::terminals::outlived_output_harness_test

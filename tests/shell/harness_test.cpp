// The harness drives the same dispatcher the window uses; these tests run whole starts through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/subprocess.hpp"
#include "terminals/runtime/records/terminal_history.hpp"
#include "terminals/runtime/terminal_runtime.hpp"
#include "terminals/spawned_process.hpp"
#include "terminals/watchdog/process_identity.hpp"

namespace zentravo {
namespace {

// The parser throws on a line that is not JSON, so stray text on the harness's standard output
// fails the test that reads it.
std::vector<nlohmann::json> lines_of(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// The ready line and the events carry no id and are passed over. When no answer has the id, the
// result is a JSON null, which callers can test with is_null.
nlohmann::json answer_for(const std::vector<nlohmann::json>& lines, int id) {
  for (const auto& l : lines) {
    if (l.contains("id") && l["id"] == id) return l;
  }
  return nullptr;
}

// The whole input is handed over at once and the call returns after the harness has exited, so
// every run here includes a full start and shutdown. A nullopt for terminals leaves the switch
// unset.
testing::ProcessResult run_harness(const std::string& config_home, const std::string& input,
                                   std::optional<std::string> terminals) {
  testing::ProcessOptions options;
  options.env = {{"XDG_CONFIG_HOME", config_home}, {"ZENTRAVO_ENABLE_DESKTOP_TERMINALS", terminals}};
  options.input = input;
  return testing::run_process({ZENTRAVO_HARNESS_BIN}, options);
}

TEST(Harness, AnswersThroughTheDispatcherAfterSetup) {
  testing::TempDir home;
  // Request 2 leaves out args, which is allowed. Request 3 differs from a real command only in
  // case, and the last line is no JSON at all; neither may stop the requests around it from being
  // answered.
  const std::string input = R"({"id":1,"cmd":"app_identity","args":{}})"
                            "\n"
                            R"({"id":2,"cmd":"terminal_runtime_enabled"})"
                            "\n"
                            R"({"id":3,"cmd":"App_identity","args":{}})"
                            "\n"
                            R"({"id":4,"cmd":"device_link_status","args":{}})"
                            "\n"
                            "not json\n";
  auto r = run_harness(home.path(), input, std::nullopt);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], nlohmann::json({{"ready", true}}));
  EXPECT_EQ(answer_for(lines, 1)["ok"]["productName"], "Zentravo Beta");
  EXPECT_EQ(answer_for(lines, 2)["ok"], false);
  EXPECT_EQ(answer_for(lines, 3)["err"], "Command App_identity not found");
  // An id in UUID form has 36 characters: 32 hex digits and 4 hyphens. The home is new, so setup
  // must have made this one.
  EXPECT_EQ(answer_for(lines, 4)["ok"]["installationId"].get<std::string>().size(), 36u);
  EXPECT_TRUE(answer_for(lines, 5).is_null());
  // The bad line is answered last; the exit then announces the device link's let-go.
  auto last_answer =
      std::find_if(lines.rbegin(), lines.rend(), [](const nlohmann::json& j) { return j.contains("id"); });
  ASSERT_NE(last_answer, lines.rend());
  EXPECT_EQ((*last_answer)["err"], "invalid request line");
  EXPECT_EQ(lines.back()["event"], "device-link://status");
  // Setup created the data folder, even with terminals off.
  EXPECT_TRUE(
      std::filesystem::is_directory(std::filesystem::path(home.path()) / "com.zentravo.desktop.beta"));
}

TEST(Harness, TerminalSwitchIsTrimmedAndLowerCased) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Only "1" and "true" switch terminals on, after white space is stripped from both ends,
  // including the no-break space (C2 A0) and the ideographic space (E3 80 80). White space inside
  // the word or another letter in front keeps them off. The literal is split before the 1 because
  // a hex escape would otherwise take it in as a further digit.
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {"1", true},
      {"true", true},
      {" TRUE\t", true},
      {"\xC2\xA0"
       "1\xE3\x80\x80",
       true},
      {"yes", false},
      {"0", false},
      {"", false},
      {"tru e", false},
      {"\xC3\x9FTRUE", false},
  };
  for (const auto& c : cases) {
    // Each value gets a new home, so nothing stored by one run can affect the next.
    testing::TempDir home;
    auto r = run_harness(home.path(),
                         R"({"id":1,"cmd":"terminal_runtime_enabled"})"
                         "\n",
                         c.value);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(answer_for(lines_of(r.out), 1)["ok"], c.on) << (c.value ? *c.value : "<unset>");
  }
}

TEST(Harness, SetupFailureIsReportedAndExitsNonZero) {
  testing::TempDir home;
  // The data folder's place is taken by a file.
  const std::string blocker = home.path() + "/com.zentravo.desktop.beta";
  // Opening for writing creates an empty file, and a directory cannot be made where a file already
  // has the name.
  std::FILE* f = std::fopen(blocker.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  auto r = run_harness(home.path(), "", std::nullopt);
  EXPECT_NE(r.exit_code, 0);
  // Setup fails before the ready line, so a reader of standard output sees nothing at all.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Failed to setup app: could not create the desktop data directory: ", 0), 0u)
      << r.err;
}

// End of input stops the desktop through its shutdown routine: answers first, then a prompt, clean exit
// even while crash recovery is still waiting for the tree of a terminal that a crash left behind. That
// pass is stopped and joined, not cut off: it settles the record once more and announces it last.
TEST(Harness, EndOfInputStopsPromptlyWithItsAnswersPrinted) {
  // A live process plays the terminal left by the crash. Its 60 seconds far outlast the 4 allowed
  // for the harness, so it cannot end by itself and let recovery finish early.
  testing::SpawnedProcess old_tree({"/bin/sleep", "60"});
  auto identity = terminals::query_process_identity(old_tree.id());
  // The identity is read from the running process and stored in the record, so recovery finds the
  // recorded process alive.
  ASSERT_TRUE(identity);
  testing::TempDir home;
  const auto data = std::filesystem::path(home.path()) / "com.zentravo.desktop.beta";
  std::filesystem::create_directories(data);
  terminals::TerminalRecord record;
  record.id = "left-behind";
  record.scope_id = "owner";
  record.device_id = "device-a";
  record.title = "agent";
  record.status = terminals::TerminalStatus::running;
  record.launch_guard_version = 1;
  record.created_at = 1000;
  record.updated_at = 2000;
  record.process_identity = *identity;
  // The record is written by the product's own save function through a runtime built just for
  // that, so the file has the format the harness loads. It must be on disk before the harness
  // starts.
  terminals::TerminalRuntimeConfig config;
  config.history_path = data / "terminals.json";
  config.records.emplace(record.id, record);
  terminals::TerminalRuntime writer(std::move(config));
  ASSERT_TRUE(terminals::save_terminal_history(writer));

  const auto started = std::chrono::steady_clock::now();
  auto r = run_harness(home.path(), "{\"id\":1,\"cmd\":\"terminal_runtime_enabled\"}\n", "1");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto lines = lines_of(r.out);
  std::vector<std::string> kinds;
  // Each line is reduced to its kind, so the order of the whole run can be compared in one step.
  for (const auto& line : lines) {
    kinds.push_back(line.contains("ready") ? "ready"
                    : line.contains("id")  ? "answer"
                                           : line.value("event", ""));
  }
  // The order is exact. The first terminal change comes before ready, so recovery announces the
  // record during setup; the second comes after the device link's event, when the stopped pass
  // settles it again.
  EXPECT_EQ(kinds, (std::vector<std::string>{"zentravo-terminal-changed", "ready", "answer",
                                             "device-link://status", "zentravo-terminal-changed"}));
  EXPECT_EQ(answer_for(lines, 1)["ok"], true);
  EXPECT_EQ(lines.back()["payload"]["id"], "left-behind");
  EXPECT_EQ(lines.back()["payload"]["status"], "unknown");
  // The status ends as unknown because the process is still there, and neither recovery nor the
  // shutdown may have killed it.
  EXPECT_TRUE(old_tree.still_running());
}

}  // namespace
}  // namespace zentravo

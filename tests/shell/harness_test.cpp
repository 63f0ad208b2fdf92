// The harness drives the same dispatcher the window uses; these tests run whole starts through it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>

#include "support/subprocess.hpp"

namespace zentravo {
namespace {

std::vector<nlohmann::json> lines_of(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

nlohmann::json answer_for(const std::vector<nlohmann::json>& lines, int id) {
  for (const auto& l : lines) {
    if (l.contains("id") && l["id"] == id) return l;
  }
  return nullptr;
}

testing::ProcessResult run_harness(const std::string& config_home, const std::string& input,
                                   std::optional<std::string> terminals) {
  testing::ProcessOptions options;
  options.env = {{"XDG_CONFIG_HOME", config_home}, {"ZENTRAVO_ENABLE_DESKTOP_TERMINALS", terminals}};
  options.input = input;
  return testing::run_process({ZENTRAVO_HARNESS_BIN}, options);
}

TEST(Harness, AnswersThroughTheDispatcherAfterSetup) {
  testing::TempDir home;
  const std::string input =
      R"({"id":1,"cmd":"app_identity","args":{}})" "\n"
      R"({"id":2,"cmd":"terminal_runtime_enabled"})" "\n"
      R"({"id":3,"cmd":"App_identity","args":{}})" "\n"
      R"({"id":4,"cmd":"device_link_status","args":{}})" "\n"
      "not json\n";
  auto r = run_harness(home.path(), input, std::nullopt);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], nlohmann::json({{"ready", true}}));
  EXPECT_EQ(answer_for(lines, 1)["ok"]["productName"], "Zentravo Beta");
  EXPECT_EQ(answer_for(lines, 2)["ok"], false);
  EXPECT_EQ(answer_for(lines, 3)["err"], "Command App_identity not found");
  EXPECT_EQ(answer_for(lines, 4)["ok"]["installationId"].get<std::string>().size(), 36u);
  EXPECT_TRUE(answer_for(lines, 5).is_null());
  EXPECT_EQ(lines.back()["err"], "invalid request line");
  // Setup created the data folder, even with terminals off.
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(home.path()) / "com.zentravo.desktop.beta"));
}

TEST(Harness, TerminalSwitchIsTrimmedAndLowerCased) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"1", true},     {"true", true},  {" TRUE\t", true}, {"\xC2\xA0" "1\xE3\x80\x80", true},
      {"yes", false},        {"0", false},    {"", false},     {"tru e", false},  {"\xC3\x9FTRUE", false},
  };
  for (const auto& c : cases) {
    testing::TempDir home;
    auto r = run_harness(home.path(), R"({"id":1,"cmd":"terminal_runtime_enabled"})" "\n", c.value);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(answer_for(lines_of(r.out), 1)["ok"], c.on) << (c.value ? *c.value : "<unset>");
  }
}

TEST(Harness, SetupFailureIsReportedAndExitsNonZero) {
  testing::TempDir home;
  // The data folder's place is taken by a file.
  const std::string blocker = home.path() + "/com.zentravo.desktop.beta";
  std::FILE* f = std::fopen(blocker.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  auto r = run_harness(home.path(), "", std::nullopt);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Failed to setup app: could not create the desktop data directory: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace zentravo

#pragma once
// One desktop run through `zentravo-harness` against stand-ins, the way the window drives it: a folder of
// its own with the stand-in agents first on PATH, a home, the settings folder holding the desktop's data
// folder, and a marker in the environment of every process the run starts, so that whatever outlives the
// run is found and ended.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "support/harness_session.hpp"
#include "support/stand_in_backend.hpp"
#include "terminals/session_fixture.hpp"

namespace zentravo::terminals::testing {

using DesktopEnvironment = std::map<std::string, std::optional<std::string>>;

// The backend's session check: `session` (a JSON object) for the token "good", nobody for any other.
inline zentravo::testing::BackendReply session_for_good_token(
    const std::string& head, const char* session = R"({"userId":"user-1","email":"u@example.com"})") {
  if (head.find("Authorization: Bearer good\r\n") != std::string::npos) {
    return zentravo::testing::http_reply(200, std::string(R"({"session":)") + session + "}");
  }
  return zentravo::testing::http_reply(200, R"({"session":null})");
}

template <class Base = ::testing::Test>
class StandInDesktopTest : public Base {
 protected:
  // Makes the run's folders and `folders`, and writes `agent` as every provider's command.
  void install_agents(const char* agent, std::initializer_list<std::filesystem::path> folders = {}) {
    for (const auto& dir : {bin_, home_, data_}) std::filesystem::create_directories(dir);
    for (const auto& dir : folders) std::filesystem::create_directories(dir);
    for (const char* name : {"claude", "codex", "cursor-agent", "kimi"}) write_executable(bin_ / name, agent);
  }

  // The desktop's environment: its folders, the stand-ins first on PATH, terminals on, the marker; then
  // `extra`.
  DesktopEnvironment environment(const DesktopEnvironment& extra = {}) const {
    const char* path = std::getenv("PATH");
    DesktopEnvironment env = {{"XDG_CONFIG_HOME", config_.string()},
                              {"HOME", home_.string()},
                              {"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")},
                              {"ZENTRAVO_ENABLE_DESKTOP_TERMINALS", "1"},
                              {"ZENTRAVO_TEST_MARKER", marker_}};
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
  }

  // Starts the harness in that environment and waits until it is ready.
  void start_harness(const DesktopEnvironment& extra = {}) {
    harness_.emplace(ZENTRAVO_HARNESS_BIN, environment(extra));
    ASSERT_TRUE(harness_->started());
    ASSERT_TRUE(harness_->wait_for([](const nlohmann::json& j) { return j.contains("ready"); }));
  }

  // Live processes this run started: each inherits its marker.
  std::vector<pid_t> marked_processes() const {
    return processes_with_environment("ZENTRAVO_TEST_MARKER=" + marker_);
  }

  // The harness must end cleanly; what the run started gets `linger_` to end by itself, then is killed.
  void TearDown() override {
    if (harness_) {
      EXPECT_EQ(harness_->finish(std::chrono::seconds(15)), 0);
    }
    if (linger_.count() > 0) {
      zentravo::testing::eventually([&] { return marked_processes().empty(); }, linger_);
    }
    for (pid_t pid : marked_processes()) ::kill(pid, SIGKILL);
  }

  ::zentravo::testing::TempDir dir_;
  std::filesystem::path root_{dir_.path()};
  std::filesystem::path bin_ = root_ / "bin";
  std::filesystem::path home_ = root_ / "home";
  std::filesystem::path config_ = root_ / "config";
  std::filesystem::path data_ = config_ / "com.zentravo.desktop.beta";
  std::filesystem::path projects_ = home_ / "projects";
  std::string marker_ = new_uuid_v4();
  std::chrono::milliseconds linger_ = std::chrono::seconds(10);
  std::optional<zentravo::testing::HarnessSession> harness_;
};

}  // namespace zentravo::terminals::testing

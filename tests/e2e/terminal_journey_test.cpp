// A signed-in person's terminal in the real desktop window, driven through WebKitWebDriver against the
// stand-in backend program with a stand-in `codex` first on PATH: a workspace is opened, a terminal is
// launched through the page's bridge and listed in its sidebar, and signing out with it running asks
// first. The native dialog is answered with real key presses under Xvfb.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/journey_window.hpp"
#include "support/native_dialog.hpp"
#include "terminals/session_fixture.hpp"

namespace zentravo::terminal_journey_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::alive;
using testing::eventually;
using testing::read_json;
using testing::read_text;
using testing::WebDriverReply;

constexpr const char* kJamId = "jam-journey";
constexpr const char* kDialogTitle = "Stop running terminals?";

class TerminalJourney : public testing::JourneyWindow {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare_terminal_journey("HOME/project", testing::kStandInAgent));
    if (IsSkipped()) return;
    env_["STANDIN_PID"] = pid_file().string();
    ASSERT_NO_FATAL_FAILURE(start_driver());
  }

  std::filesystem::path pid_file() const { return root_ / "agent.pid"; }

  // Starts signing out from the workspace page's profile menu and answers the dialog with `keys`.
  void sign_out_answering(const std::vector<std::string>& keys) {
    click("profile-menu-button");
    click("menu-sign-out");
    ASSERT_EQ(testing::answer_dialog(kDialogTitle, keys), "") << driver_->log_text();
  }

  // Signs `email` in, opens the seeded workspace and launches a terminal through the page's bridge; the
  // terminal's id and its agent's process, once listed in the sidebar.
  void open_workspace_with_terminal(const std::string& email, std::string& terminal, pid_t& agent) {
    ASSERT_NO_FATAL_FAILURE(open_seeded_workspace(email, kJamId));
    ASSERT_TRUE(shows("sidebar-terminals", 15s)) << "the sidebar offers no terminals";

    const json created =
        invoke("terminal_create",
               {{"input", {{"workspaceId", kJamId}, {"provider", "codex"}, {"cwd", project_.string()}}}});
    ASSERT_EQ(created["ok"]["status"], "running") << created;
    terminal = created["ok"]["id"].get<std::string>();
    EXPECT_TRUE(shows("sidebar-terminal-" + terminal, 15s)) << "the new terminal is not listed";
    ASSERT_TRUE(eventually([&] { return !read_text(pid_file()).empty(); }, 20s)) << driver_->log_text();
    agent = static_cast<pid_t>(std::stol(read_text(pid_file())));
    ASSERT_TRUE(alive(agent));
  }

  json stored_terminal() const {
    const json stored = read_json(data_folder() / "terminals.json");
    if (!stored.is_object() || !stored.contains("terminals") || stored["terminals"].size() != 1)
      return stored;
    return stored["terminals"][0];
  }
};

// Ways of declining the sign-out's dialog: neither may stop the terminal or sign out.
struct Decline {
  const char* name;
  std::vector<std::string> keys;
};

TEST_F(TerminalJourney, SigningOutStopsARunningTerminalOnlyOnceTheDialogAgrees) {
  const std::string email = "terminal-" + std::to_string(::getpid()) + "@example.com";
  std::string terminal;
  pid_t agent = 0;
  ASSERT_NO_FATAL_FAILURE(open_workspace_with_terminal(email, terminal, agent));
  const std::string listed = "sidebar-terminal-" + terminal;

  // Cancel is the focused button: stopping agents is never what a stray Return does.
  const Decline declines[] = {{"Escape", {"Escape"}}, {"Cancel", {"Return"}}};
  for (const Decline& decline : declines) {
    SCOPED_TRACE(decline.name);
    ASSERT_NO_FATAL_FAILURE(sign_out_answering(decline.keys));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(shows("workspace-screen", 0ms));
    EXPECT_TRUE(shows(listed, 0ms));
    EXPECT_TRUE(alive(agent));
    EXPECT_EQ(stored_terminal()["status"], "running") << stored_terminal();
    EXPECT_NE(stored_token(), "") << "a declined sign-out dropped the session";
  }

  // "Stop and continue" is the button after Cancel.
  ASSERT_NO_FATAL_FAILURE(sign_out_answering({"Tab", "Return"}));
  EXPECT_TRUE(shows("login-screen", 15s)) << driver_->log_text();
  EXPECT_TRUE(eventually([&] { return !alive(agent); }, 10s)) << "the agent outlived the sign-out";
  EXPECT_TRUE(eventually([&] { return stored_terminal()["status"] == "stopped"; }, 5s)) << stored_terminal();
  EXPECT_EQ(stored_terminal()["id"], terminal);
  EXPECT_EQ(stored_terminal()["stopReason"], "stopped_by_context_change") << stored_terminal();
}

// Switching backends from the environment sheet asks the same way: declined, the sheet's choice is not
// applied; agreed, the other backend's sign-in screen shows and the agent is gone.
TEST_F(TerminalJourney, SwitchingEnvironmentsStopsARunningTerminalOnlyOnceTheDialogAgrees) {
  const std::string email = "switch-" + std::to_string(::getpid()) + "@example.com";
  std::string terminal;
  pid_t agent = 0;
  ASSERT_NO_FATAL_FAILURE(open_workspace_with_terminal(email, terminal, agent));
  const std::string other = "127.0.0.1:" + std::to_string(port_);
  const auto choose_other = [&](const std::vector<std::string>& keys) {
    click("profile-menu-button");
    click("menu-environment");
    click("environment-option-custom");
    ASSERT_EQ(driver_->clear(session_, testing::test_id("environment-custom-origin"), 10s).status, 200);
    type("environment-custom-origin", "http://" + other);
    click("environment-apply");
    ASSERT_EQ(testing::answer_dialog(kDialogTitle, keys), "") << driver_->log_text();
  };

  ASSERT_NO_FATAL_FAILURE(choose_other({"Escape"}));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(alive(agent));
  EXPECT_EQ(stored_terminal()["status"], "running") << stored_terminal();
  EXPECT_TRUE(shows("sidebar-terminal-" + terminal, 0ms)) << "a declined switch left the workspace";

  // A declined change may leave the sheet open; close it as a person would and choose again.
  if (shows("environment-sheet", 0ms)) click("environment-cancel");
  ASSERT_NO_FATAL_FAILURE(choose_other({"Tab", "Return"}));
  EXPECT_TRUE(shows("login-screen", 15s)) << driver_->log_text();
  EXPECT_EQ(text_of("environment-pill", testing::equals(other)), other);
  EXPECT_TRUE(eventually([&] { return !alive(agent); }, 10s)) << "the agent outlived the switch";
  EXPECT_TRUE(eventually([&] { return stored_terminal()["status"] == "stopped"; }, 5s)) << stored_terminal();
  EXPECT_EQ(stored_terminal()["stopReason"], "stopped_by_context_change") << stored_terminal();
}

}  // namespace
}  // namespace zentravo::terminal_journey_test

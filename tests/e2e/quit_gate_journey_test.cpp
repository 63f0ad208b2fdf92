// Closing the real desktop window while a terminal runs, driven through WebKitWebDriver: the window's
// close request meets the quit gate, whose native dialog is answered with real key presses under Xvfb.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/uuid.hpp"
#include "e2e/journey_window.hpp"
#include "shell/app_config.hpp"
#include "shell/quit_gate.hpp"
#include "support/native_dialog.hpp"
#include "support/stand_in_backend.hpp"
#include "support/webdriver.hpp"
#include "terminals/session_fixture.hpp"

namespace zentravo::quit_gate_journey_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::alive;
using testing::kDesktopCommand;
using testing::WebDriver;
using testing::WebDriverReply;

constexpr const char* kBridgeReadyScript = R"JS(
arguments[arguments.length - 1](typeof window.__ZENTRAVO_IPC__?.invoke === 'function');
)JS";

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    if (condition()) return true;
  }
  return condition();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();  // a read error, such as a process leaving /proc, ends the text
  return out.str();
}

// The desktop with terminals on, its own data folder and a stand-in `codex` first on PATH, started by
// the driver with a principal already bound against a stand-in backend.
class QuitGateWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string driver_program = testing::find_webdriver();
    if (driver_program.empty())
      GTEST_SKIP() << "WebKitWebDriver is not installed (Debian: webkit2gtk-driver)";
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    for (const char* var : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
      std::filesystem::create_directories(root_ / var);
      std::filesystem::permissions(root_ / var, std::filesystem::perms::owner_all);
      env_[var] = (root_ / var).string();
    }
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::create_directories(project_);
    terminals::testing::write_executable(root_ / "bin" / "codex", testing::kStandInAgent);
    const char* path = std::getenv("PATH");
    env_["PATH"] = (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
    env_["HOME"] = (root_ / "home").string();
    env_["ZENTRAVO_ENABLE_DESKTOP_TERMINALS"] = "1";
    env_["ZENTRAVO_ALLOW_AUTOMATION"] = "1";
    env_["ZENTRAVO_TEST_MARKER"] = marker_;
    env_["STANDIN_PID"] = pid_file_.string();
    env_["GDK_BACKEND"] = "x11";
    env_["NO_AT_BRIDGE"] = "1";
    env_["MESA_SHADER_CACHE_DISABLE"] = "true";

    driver_ = std::make_unique<WebDriver>(driver_program, env_, root_ / "driver.log");
    ASSERT_EQ(driver_->error(), "");
    const WebDriverReply created = driver_->new_session(ZENTRAVO_DESKTOP_BIN, {"--automation"}, 60s);
    ASSERT_EQ(created.status, 200) << created.failure << created.value.dump() << driver_->log_text();
    session_ = created.value.at("sessionId").get<std::string>();
    base_ = "/session/" + session_;
    ASSERT_TRUE(eventually(
        [&] {
          const WebDriverReply ready =
              driver_->send("POST", base_ + "/execute/async",
                            json{{"script", kBridgeReadyScript}, {"args", json::array()}}, 10s);
          return ready.status == 200 && ready.value == true;
        },
        30s))
        << driver_->log_text();
  }

  // Binds the terminal owner through the page's bridge, as a sign-in would. Nobody is signed in to the
  // window, so once the page has read its session it clears the owner itself; a bind that lands before
  // that clear is undone. Wait for the sign-in screen, bind, and bind once more if the clear still came.
  json bind() {
    const auto bind_once = [&] {
      return invoke("terminal_bind_principal",
                    {{"apiBaseUrl", backend_.origin() + "/"}, {"accessToken", "good"}});
    };
    if (driver_->wait_for_element(session_, "[data-testid=login-email]", 30s).empty()) {
      return json{{"err", "the sign-in screen never showed"}};
    }
    json bound = bind_once();
    if (!bound.contains("ok")) return bound;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (invoke("terminal_list", {{"workspaceId", "ws-1"}}).contains("err")) return bind_once();
      std::this_thread::sleep_for(100ms);
    }
    return bound;
  }

  json invoke(const std::string& command, const json& args) {
    const WebDriverReply reply =
        driver_->send("POST", base_ + "/execute/async",
                      json{{"script", testing::kInvokeScript}, {"args", {command, args}}}, 30s);
    EXPECT_EQ(reply.status, 200) << reply.failure << reply.value.dump();
    return reply.value;
  }

  // Asks the driver to close the window, as a person's close would; the answer comes once the window
  // is gone or the close was refused, so it is awaited apart from the dialog.
  std::future<WebDriverReply> close_window() {
    return std::async(std::launch::async,
                      [this] { return driver_->send("DELETE", base_ + "/window", std::nullopt, 60s); });
  }

  bool desktop_runs() const { return driver_->session_runs(kDesktopCommand); }

  std::filesystem::path data_folder() const {
    return root_ / "XDG_CONFIG_HOME" / shell::build_app_context().identifier;
  }

  testing::StandInBackend backend_{[](const std::string& head) {
    if (head.find("Authorization: Bearer good\r\n") != std::string::npos) {
      return testing::http_reply(200, R"({"session":{"userId":"user-1","email":"u@example.com"}})");
    }
    return testing::http_reply(200, R"({"session":null})");
  }};
  testing::TempDir dir_;
  std::filesystem::path root_{dir_.path()};
  std::filesystem::path project_ = root_ / "home" / "project";
  std::filesystem::path pid_file_ = root_ / "agent.pid";
  std::string marker_ = new_uuid_v4();
  std::map<std::string, std::optional<std::string>> env_;
  std::unique_ptr<WebDriver> driver_;
  std::string session_;
  std::string base_;
};

TEST_F(QuitGateWindow, WithNoTerminalTheCloseExitsWithoutAsking) {
  ASSERT_TRUE(desktop_runs());
  auto closed = close_window();
  // Nobody answers a dialog here: a desktop that asked would still be running at the bound.
  EXPECT_TRUE(eventually([&] { return !desktop_runs(); }, 20s)) << driver_->log_text();
  EXPECT_EQ(closed.wait_for(60s), std::future_status::ready);
}

// The dialog's answer as keys: only "Stop and quit" lets the close go ahead. Cancel, on its left, is
// focused, so a stray Return keeps the agents running; Tab reaches "Stop and quit".
struct Answer {
  const char* name;
  std::vector<std::string> keys;
  bool quits;
};

class QuitGateAnswer : public QuitGateWindow, public ::testing::WithParamInterface<Answer> {};

TEST_P(QuitGateAnswer, OnlyStopAndQuitEndsTheDesktopAndItsAgent) {
  const json bound = bind();
  ASSERT_TRUE(bound.contains("ok")) << bound;
  const json created =
      invoke("terminal_create",
             {{"input", {{"workspaceId", "ws-1"}, {"provider", "codex"}, {"cwd", project_.string()}}}});
  ASSERT_EQ(created["ok"]["status"], "running") << created;
  const std::string id = created["ok"]["id"].get<std::string>();
  ASSERT_TRUE(eventually([&] { return !read_file(pid_file_).empty(); }, 20s)) << driver_->log_text();
  const pid_t agent = static_cast<pid_t>(std::stol(read_file(pid_file_)));
  ASSERT_TRUE(alive(agent));

  auto closed = close_window();
  ASSERT_EQ(testing::answer_dialog(std::string(shell::kQuitConfirmTitle), GetParam().keys), "")
      << driver_->log_text();
  ASSERT_EQ(closed.wait_for(60s), std::future_status::ready);
  const WebDriverReply left = closed.get();
  if (!GetParam().quits) {
    // The driver answers a close with the windows still open: the refused one is.
    EXPECT_TRUE(left.value.is_array() && left.value.size() == 1) << left.value.dump();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(desktop_runs()) << driver_->log_text();
    EXPECT_TRUE(alive(agent));
    const json kept = json::parse(read_file(data_folder() / "terminals.json"), nullptr, false);
    EXPECT_EQ(kept["terminals"][0]["status"], "running") << kept;
    return;
  }
  EXPECT_TRUE(eventually([&] { return !desktop_runs(); }, 30s)) << driver_->log_text();
  EXPECT_TRUE(eventually([&] { return !alive(agent); }, 10s));
  const json stored = json::parse(read_file(data_folder() / "terminals.json"), nullptr, false);
  ASSERT_TRUE(stored.is_object()) << read_file(data_folder() / "terminals.json");
  ASSERT_EQ(stored["terminals"].size(), 1u) << stored;
  EXPECT_EQ(stored["terminals"][0]["id"], id);
  EXPECT_EQ(stored["terminals"][0]["status"], "stopped") << stored;
  EXPECT_EQ(stored["terminals"][0]["stopReason"], "stopped_by_app_quit") << stored;
}

INSTANTIATE_TEST_SUITE_P(Keys, QuitGateAnswer,
                         ::testing::Values(Answer{"Escape", {"Escape"}, false},
                                           Answer{"Cancel", {"Return"}, false},
                                           Answer{"StopAndQuit", {"Tab", "Return"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentravo::quit_gate_journey_test

#pragma once
// The real desktop window for whole journeys of a person, driven through WebKitWebDriver against the
// stand-in backend program: a desktop with data, settings and home folders of its own, started and
// restarted by the driver, and a stand-in backend on the "Local" port when that port is free (else on
// any port, reached as a custom origin on "localhost").
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "shell/app_config.hpp"
#include "support/real_input.hpp"
#include "support/stand_in_program.hpp"
#include "support/webdriver.hpp"
#include "terminals/helper_processes.hpp"
#include "terminals/session_fixture.hpp"

namespace zentravo::testing {

inline constexpr const char* kDesktopCommand = "zentravo-deskto";
// The port of the "Local" environment.
inline constexpr unsigned kLocalPort = 3000;

// The stand-in agent: answers a help probe, otherwise says where it runs and waits to be stopped.
inline constexpr const char* kStandInAgent = R"SH(#!/bin/sh
case " $* " in *" --help "*) echo "usage: resume"; exit 0 ;; esac
echo $$ > "$STANDIN_PID.tmp" && mv "$STANDIN_PID.tmp" "$STANDIN_PID"
echo ready
exec sleep 300
)SH";

// One bridge call as the front end makes it, answered as {ok} or {err}.
inline constexpr const char* kInvokeScript = R"JS(
const [command, args, done] = arguments;
window.__ZENTRAVO_IPC__.invoke(command, args).then((v) => done({ ok: v }), (e) => done({ err: String(e) }));
)JS";

inline std::string test_id(const char* id) {
  return std::string("[data-testid=\"") + id + "\"]";
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();  // a read error, such as a process leaving /proc, ends the text
  return out.str();
}

inline nlohmann::json read_json(const std::filesystem::path& path) {
  return nlohmann::json::parse(read_text(path), nullptr, false);
}

// Whether `pid` is a live process (a zombie, waiting for its parent, is not).
inline bool alive(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

inline auto equals(const std::string& expected) {
  return [expected](const std::string& text) { return text == expected; };
}

// Where an element is in the window, in the window's coordinates; all -1 when there is none.
struct ScreenBox {
  int left = -1, top = -1, right = -1, bottom = -1;
  bool holds(std::pair<int, int> point) const {
    return point.first >= left && point.first < right && point.second >= top && point.second < bottom;
  }
  bool operator==(const ScreenBox&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ScreenBox& box) {
  return out << "(" << box.left << ", " << box.top << ")-(" << box.right << ", " << box.bottom << ")";
}

class JourneyWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start_driver());
  }

  // The folders, the environment and the stand-in backend; a fixture that needs more in the desktop's
  // environment adds it to `env_` before `start_driver()`.
  void prepare() {
    driver_program_ = find_webdriver();
    if (driver_program_.empty())
      GTEST_SKIP() << "WebKitWebDriver is not installed (Debian: webkit2gtk-driver)";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    char root_template[] = "/tmp/zentravo-journey-XXXXXX";
    ASSERT_NE(::mkdtemp(root_template), nullptr);
    root_ = root_template;
    for (const char* var :
         {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "HOME"}) {
      std::filesystem::create_directories(root_ / var);
      std::filesystem::permissions(root_ / var, std::filesystem::perms::owner_all);
      env_[var] = (root_ / var).string();
    }
    env_["ZENTRAVO_ALLOW_AUTOMATION"] = "1";
    env_["GDK_BACKEND"] = "x11";
    env_["NO_AT_BRIDGE"] = "1";
    env_["MESA_SHADER_CACHE_DISABLE"] = "true";
    // Nothing the desktop does at start may reach the person's own session bus.
    env_["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";

    backend_ = std::make_unique<StandInProgram>(kLocalPort);
    on_local_port_ = backend_->started();
    if (!on_local_port_) backend_ = std::make_unique<StandInProgram>();
    ASSERT_TRUE(backend_->started());
    port_ = backend_->port();
  }

  void start_driver() {
    driver_ = std::make_unique<WebDriver>(driver_program_, env_, root_ / "driver.log");
    ASSERT_EQ(driver_->error(), "");
  }

  void TearDown() override {
    driver_.reset();
    backend_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  std::filesystem::path data_folder() const {
    return root_ / "XDG_CONFIG_HOME" / shell::build_app_context().identifier;
  }

  // Starts the desktop and waits until its page has drawn the screen `screen_id`.
  void open_window(const char* screen_id) {
    using namespace std::chrono_literals;
    const WebDriverReply created = driver_->new_session(desktop_program_, {"--automation"}, 60s);
    ASSERT_EQ(created.status, 200) << created.failure << created.value.dump() << driver_->log_text();
    session_ = created.value.at("sessionId").get<std::string>();
    ASSERT_NE(driver_->wait_for_element(session_, test_id(screen_id), 30s), "") << driver_->log_text();
  }

  // Closes the window as a person would and waits for the desktop to end.
  void close_window() {
    using namespace std::chrono_literals;
    const WebDriverReply ended = driver_->send("DELETE", "/session/" + session_, std::nullopt, 30s);
    ASSERT_EQ(ended.status, 200) << ended.value.dump() << driver_->log_text();
    ASSERT_TRUE(eventually([&] { return !driver_->session_runs(desktop_command()); }, 15s))
        << driver_->log_text();
  }

  void click(const char* id) {
    const WebDriverReply reply = driver_->click(session_, test_id(id), std::chrono::seconds(10));
    ASSERT_EQ(reply.status, 200) << id << ": " << reply.failure << reply.value.dump();
  }

  // Clicks `id` until `shown` appears: a click lands where the element was, and a sidebar still filling
  // in moves it away between the driver's look and its click.
  void click_until_shown(const char* id, const char* shown) {
    using namespace std::chrono_literals;
    for (int attempt = 0; attempt < 5; ++attempt) {
      click(id);
      if (shows(shown, 2s)) return;
    }
    FAIL() << "clicking " << id << " never showed " << shown;
  }

  void type(const char* id, const std::string& text) {
    const WebDriverReply reply = driver_->type(session_, test_id(id), text, std::chrono::seconds(10));
    ASSERT_EQ(reply.status, 200) << id << ": " << reply.failure << reply.value.dump();
  }

  // Calls the desktop through the page's own bridge: {ok: result} or {err: text}.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args) {
    const WebDriverReply reply = driver_->send(
        "POST", "/session/" + session_ + "/execute/async",
        nlohmann::json{{"script", kInvokeScript}, {"args", {command, args}}}, std::chrono::seconds(60));
    EXPECT_EQ(reply.status, 200) << reply.failure << reply.value.dump();
    return reply.value;
  }

  // The value of the form field `id`, "<none>" when there is no such field.
  std::string field_value(const char* id) {
    const WebDriverReply reply = driver_->send(
        "POST", "/session/" + session_ + "/execute/sync",
        nlohmann::json{
            {"script", "const e = document.querySelector(arguments[0]); return e ? e.value : null;"},
            {"args", {test_id(id)}}},
        std::chrono::seconds(10));
    return reply.value.is_string() ? reply.value.get<std::string>() : "<none>";
  }

  // Where what `css` selects is, waiting up to `limit` for it (a page busy with output answers late).
  ScreenBox box_of(const std::string& css, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const std::string element = driver_->wait_for_element(session_, css, limit);
    if (element.empty()) return {};
    const WebDriverReply rect =
        driver_->send("GET", "/session/" + session_ + "/element/" + element + "/rect", std::nullopt, limit);
    if (rect.status != 200) return {};
    const int left = int(rect.value["x"].get<double>());
    const int top = int(rect.value["y"].get<double>());
    return {left, top, left + int(rect.value["width"].get<double>()),
            top + int(rect.value["height"].get<double>())};
  }

  // The middle of what `css` selects, in the window's coordinates; (-1, -1) when nothing is selected.
  std::pair<int, int> middle_of(const std::string& css) {
    const ScreenBox found = box_of(css);
    if (found.left < 0) return {-1, -1};
    return {(found.left + found.right) / 2, (found.top + found.bottom) / 2};
  }

  // Clicks the middle of what `css` selects with the pointer, as a person does (xdotool, not the driver).
  void click_with_pointer(const std::string& css) {
    const auto [x, y] = middle_of(css);
    ASSERT_GE(x, 0) << "no " << css;
    ASSERT_EQ(click_window_at(std::string(shell::kProductName), x, y), "");
  }

  std::string text_of(const char* id, const std::function<bool(const std::string&)>& accept) {
    return driver_->wait_for_text(session_, test_id(id), accept, std::chrono::seconds(15));
  }

  bool shows(const std::string& id, std::chrono::milliseconds limit) {
    return !driver_->wait_for_element(session_, test_id(id.c_str()), limit).empty();
  }

  // Picks a backend in the environment sheet (already open): a preset by name, or "custom" with `origin`.
  void apply_environment(const std::string& option, const std::string& origin = "") {
    using namespace std::chrono_literals;
    const std::string radio = "environment-option-" + option;
    click(radio.c_str());
    if (!origin.empty()) {
      // The field starts with the current custom origin, if any.
      const WebDriverReply cleared = driver_->clear(session_, test_id("environment-custom-origin"), 10s);
      ASSERT_EQ(cleared.status, 200) << cleared.failure << cleared.value.dump();
      type("environment-custom-origin", origin);
    }
    click("environment-apply");
    ASSERT_TRUE(eventually([&] { return !shows("environment-sheet", 0ms); }, 10s))
        << "the sheet stayed open: " << text_of("environment-sheet", [](const std::string&) { return true; });
  }

  // "Local" when the stand-in has its port, else the same stand-in as a custom origin on "localhost".
  void choose_local_backend() {
    if (on_local_port_) {
      apply_environment("local");
    } else {
      apply_environment("custom", "http://localhost:" + std::to_string(port_));
    }
  }
  // The access token auth.json keeps for the local backend, empty when none.
  std::string stored_token() const {
    const std::string scope = on_local_port_ ? "local" : "localhost_" + std::to_string(port_);
    const nlohmann::json stored = read_json(data_folder() / "auth.json");
    if (!stored.is_object() || !stored.contains("zentravo.session." + scope)) return "";
    const nlohmann::json& text = stored["zentravo.session." + scope];
    const nlohmann::json session =
        text.is_string() ? nlohmann::json::parse(text.get<std::string>(), nullptr, false) : nlohmann::json();
    return session.is_object() ? session.value("accessToken", "") : "";
  }
  // The command name the system gives the desktop's process: its program's file name, cut to 15 bytes.
  std::string desktop_command() const {
    return std::filesystem::path(desktop_program_).filename().string().substr(0, 15);
  }

  std::string local_label() const { return on_local_port_ ? "Local" : "localhost:" + std::to_string(port_); }

  // Signs `email` in from the e-mail screen with the code the stand-in printed, typed digit by digit.
  void sign_in_with_code(const std::string& email) {
    using namespace std::chrono_literals;
    type("login-email", email);
    click("login-continue-email");
    ASSERT_EQ(text_of("otp-email", equals(email)), email);
    const std::string code = backend_->printed_code(email);
    ASSERT_EQ(code.size(), 6u) << "no code was printed for " << email;
    for (std::size_t i = 0; i < code.size(); ++i) {
      const std::string cell = "otp-digit-" + std::to_string(i);
      type(cell.c_str(), code.substr(i, 1));
    }
    ASSERT_TRUE(shows("workspaces-screen", 15s))
        << text_of("login-error", [](const std::string&) { return true; }) << driver_->log_text();
    EXPECT_EQ(text_of("top-bar-account", equals(email)), email);
  }

  // Puts `script` first on the desktop's PATH as the agent `program` and lets the desktop run terminals;
  // call before `start_driver()`.
  void use_stand_in_agent(const std::string& program, const char* script) {
    std::filesystem::create_directories(root_ / "bin");
    terminals::testing::write_executable(root_ / "bin" / program, script);
    const char* path = std::getenv("PATH");
    env_["PATH"] = (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
    env_["ZENTRAVO_ENABLE_DESKTOP_TERMINALS"] = "1";
  }

  // The start of a journey with terminals: the folders and the stand-in backend, the journey skipped without
  // xdotool, the project folder `project` (below the journey's own root) and `script` first on PATH as each
  // of `programs`. Add to `env_`, then call `start_driver()`.
  void prepare_terminal_journey(const std::filesystem::path& project, const char* script,
                                std::initializer_list<const char*> programs = {"codex"}) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    if (IsSkipped()) return;
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
    project_ = root_ / project;
    std::filesystem::create_directories(project_);
    for (const char* program : programs) use_stand_in_agent(program, script);
  }

  // Seeds a workspace `jam_id` for `email` in the stand-in, signs in from a new window and opens it.
  void open_seeded_workspace(const std::string& email, const std::string& jam_id) {
    using namespace std::chrono_literals;
    const nlohmann::json seeded = {
        {"email", email},
        {"jams", nlohmann::json::array({{{"id", jam_id}, {"name", "Journey"}, {"createdAt", 1}}})}};
    ASSERT_EQ(backend_->call("POST", "/__stand-in/workspaces", seeded).status, 200);
    ASSERT_NO_FATAL_FAILURE(open_window("login-screen"));
    click("environment-pill");
    ASSERT_NO_FATAL_FAILURE(choose_local_backend());
    ASSERT_NO_FATAL_FAILURE(sign_in_with_code(email));
    click(("workspace-card-" + jam_id).c_str());
    ASSERT_TRUE(shows("workspace-screen", 15s)) << driver_->log_text();
  }

  std::string driver_program_;
  // The program the driver starts as the desktop; a fixture that needs the test switches runs the window
  // test program instead.
  std::string desktop_program_ = ZENTRAVO_DESKTOP_BIN;
  std::filesystem::path root_;
  std::filesystem::path project_;  // a terminal journey's project folder
  std::map<std::string, std::optional<std::string>> env_;
  std::unique_ptr<StandInProgram> backend_;
  bool on_local_port_ = false;
  unsigned port_ = 0;
  std::unique_ptr<WebDriver> driver_;
  std::string session_;
};

}  // namespace zentravo::testing

// Whole journeys of a person in the real desktop window, driven through WebKitWebDriver against the
// stand-in backend program: signing in with an e-mailed code, staying signed in across a restart,
// switching backends through the environment sheet, signing out, and this device's link coming online.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "shell/app_config.hpp"
#include "support/stand_in_program.hpp"
#include "support/webdriver.hpp"

namespace zentravo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::StandInProgram;
using testing::WebDriver;
using testing::WebDriverReply;

constexpr const char* kDesktopCommand = "zentravo-deskto";
// The port of the "Local" environment.
constexpr unsigned kLocalPort = 3000;
// WebDriver's key codes for the modifiers, held until the end of the typed text.
constexpr const char* kControl = "\xEE\x80\x89";  // U+E009
constexpr const char* kShift = "\xEE\x80\x88";    // U+E008

std::string id(const char* test_id) {
  return std::string("[data-testid=\"") + test_id + "\"]";
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    if (condition()) return true;
  }
  return condition();
}

json read_json(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
}

auto equals(const std::string& expected) {
  return [expected](const std::string& text) { return text == expected; };
}

// A desktop with data, settings and home folders of its own, started and restarted by the driver, and a
// stand-in backend on the "Local" port when that port is free (else on any port, reached as a custom
// origin on "localhost").
class SignInJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_program_ = testing::find_webdriver();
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
    const WebDriverReply created = driver_->new_session(ZENTRAVO_DESKTOP_BIN, {"--automation"}, 60s);
    ASSERT_EQ(created.status, 200) << created.failure << created.value.dump() << driver_->log_text();
    session_ = created.value.at("sessionId").get<std::string>();
    ASSERT_NE(driver_->wait_for_element(session_, id(screen_id), 30s), "") << driver_->log_text();
  }

  // Closes the window as a person would and waits for the desktop to end.
  void close_window() {
    const WebDriverReply ended = driver_->send("DELETE", "/session/" + session_, std::nullopt, 30s);
    ASSERT_EQ(ended.status, 200) << ended.value.dump() << driver_->log_text();
    ASSERT_TRUE(eventually([&] { return !driver_->session_runs(kDesktopCommand); }, 15s))
        << driver_->log_text();
  }

  void click(const char* test_id) {
    const WebDriverReply reply = driver_->click(session_, id(test_id), 10s);
    ASSERT_EQ(reply.status, 200) << test_id << ": " << reply.failure << reply.value.dump();
  }

  void type(const char* test_id, const std::string& text) {
    const WebDriverReply reply = driver_->type(session_, id(test_id), text, 10s);
    ASSERT_EQ(reply.status, 200) << test_id << ": " << reply.failure << reply.value.dump();
  }

  std::string text_of(const char* test_id, const std::function<bool(const std::string&)>& accept) {
    return driver_->wait_for_text(session_, id(test_id), accept, 15s);
  }

  // Picks a backend in the environment sheet (already open): a preset by name, or "custom" with `origin`.
  void apply_environment(const std::string& option, const std::string& origin = "") {
    const std::string radio = "environment-option-" + option;
    click(radio.c_str());
    if (!origin.empty()) {
      // The field starts with the current custom origin, if any.
      const WebDriverReply cleared = driver_->clear(session_, id("environment-custom-origin"), 10s);
      ASSERT_EQ(cleared.status, 200) << cleared.failure << cleared.value.dump();
      type("environment-custom-origin", origin);
    }
    click("environment-apply");
    ASSERT_TRUE(eventually(
        [&] { return driver_->wait_for_element(session_, id("environment-sheet"), 0ms).empty(); }, 10s))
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
    const json stored = read_json(data_folder() / "auth.json");
    if (!stored.is_object() || !stored.contains("zentravo.session." + scope)) return "";
    const json& text = stored["zentravo.session." + scope];
    const json session = text.is_string() ? json::parse(text.get<std::string>(), nullptr, false) : json();
    return session.is_object() ? session.value("accessToken", "") : "";
  }
  std::string local_label() const { return on_local_port_ ? "Local" : "localhost:" + std::to_string(port_); }

  // Signs `email` in from the e-mail screen with the code the stand-in printed, typed digit by digit.
  void sign_in_with_code(const std::string& email) {
    type("login-email", email);
    click("login-continue-email");
    ASSERT_EQ(text_of("otp-email", equals(email)), email);
    const std::string code = backend_->printed_code(email);
    ASSERT_EQ(code.size(), 6u) << "no code was printed for " << email;
    for (std::size_t i = 0; i < code.size(); ++i) {
      const std::string cell = "otp-digit-" + std::to_string(i);
      type(cell.c_str(), code.substr(i, 1));
    }
    ASSERT_NE(driver_->wait_for_element(session_, id("workspaces-screen"), 15s), "")
        << text_of("login-error", [](const std::string&) { return true; }) << driver_->log_text();
    EXPECT_EQ(text_of("top-bar-account", equals(email)), email);
  }

  std::string driver_program_;
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> env_;
  std::unique_ptr<StandInProgram> backend_;
  bool on_local_port_ = false;
  unsigned port_ = 0;
  std::unique_ptr<WebDriver> driver_;
  std::string session_;
};

// First start, sign-in with an e-mailed code, a restart that keeps the session, a switch to another
// backend and back (each keeps its own sign-in), and a sign-out the backend hears about.
TEST_F(SignInJourney, SignInSurvivesARestartAndEachBackendKeepsItsOwnSession) {
  const std::string email = "journey-" + std::to_string(::getpid()) + "@example.com";
  ASSERT_NO_FATAL_FAILURE(open_window("login-screen"));
  click("environment-pill");
  ASSERT_NO_FATAL_FAILURE(choose_local_backend());
  EXPECT_EQ(text_of("environment-pill", equals(local_label())), local_label());
  ASSERT_NO_FATAL_FAILURE(sign_in_with_code(email));

  // The session is kept per backend in the data folder (saved a moment after it changes), never in the
  // person's own home.
  std::string token;
  ASSERT_TRUE(eventually([&] { return !(token = stored_token()).empty(); }, 5s))
      << read_json(data_folder() / "auth.json").dump();
  EXPECT_EQ(backend_->call("GET", "/api/auth/session", std::nullopt, token).body["session"]["email"], email);
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "HOME"));

  ASSERT_NO_FATAL_FAILURE(close_window());
  ASSERT_NO_FATAL_FAILURE(open_window("workspaces-screen"));
  EXPECT_EQ(text_of("top-bar-account", equals(email)), email);
  EXPECT_EQ(text_of("environment-pill", equals(local_label())), local_label());

  // Another backend (the same stand-in under another origin) has no session of its own yet; the shortcut
  // opens the sheet as the pill does.
  const std::string other = "127.0.0.1:" + std::to_string(port_);
  type("top-bar-home", std::string(kControl) + kShift + "e");
  ASSERT_NE(driver_->wait_for_element(session_, id("environment-sheet"), 10s), "");
  ASSERT_NO_FATAL_FAILURE(apply_environment("custom", "http://" + other));
  ASSERT_NE(driver_->wait_for_element(session_, id("login-screen"), 15s), "");
  EXPECT_EQ(text_of("environment-pill", equals(other)), other);

  click("environment-pill");
  ASSERT_NO_FATAL_FAILURE(choose_local_backend());
  ASSERT_NE(driver_->wait_for_element(session_, id("workspaces-screen"), 15s), "");
  EXPECT_EQ(text_of("top-bar-account", equals(email)), email);

  click("top-bar-sign-out");
  ASSERT_NE(driver_->wait_for_element(session_, id("login-screen"), 15s), "");
  EXPECT_TRUE(eventually(
      [&] {
        return backend_->call("GET", "/api/auth/session", std::nullopt, token).body["session"].is_null();
      },
      5s))
      << "the backend still knows the signed-out session";
  EXPECT_TRUE(eventually(
      [&] { return read_json(data_folder() / "auth.json").dump().find(token) == std::string::npos; }, 5s))
      << read_json(data_folder() / "auth.json").dump();
  ASSERT_NO_FATAL_FAILURE(close_window());
  ASSERT_NO_FATAL_FAILURE(open_window("login-screen"));
}

// Once signed in, the desktop registers this device and links it; the Devices screen says so and the
// backend lists the same device as online.
TEST_F(SignInJourney, TheDevicesScreenShowsThisDeviceOnline) {
  const std::string email = "device-" + std::to_string(::getpid()) + "@example.com";
  ASSERT_NO_FATAL_FAILURE(open_window("login-screen"));
  click("environment-pill");
  ASSERT_NO_FATAL_FAILURE(choose_local_backend());
  ASSERT_NO_FATAL_FAILURE(sign_in_with_code(email));

  click("top-bar-devices");
  const std::string headline = "Connected to " + local_label();
  EXPECT_EQ(text_of("device-headline", equals(headline)), headline);
  auto online_line = backend_->process().wait_for_text(
      [](const std::string& line) { return line.starts_with("device ") && line.ends_with(" online"); }, 10s);
  ASSERT_TRUE(online_line) << "the stand-in never welcomed a link";

  const std::string token = backend_->sign_in(email)["accessToken"];
  const json devices = backend_->call("GET", "/api/devices", std::nullopt, token).body["devices"];
  ASSERT_EQ(devices.size(), 1u) << devices.dump();
  EXPECT_TRUE(devices[0]["online"].get<bool>()) << devices.dump();
  const std::string device_id = devices[0]["id"];
  EXPECT_NE(online_line->find(device_id), std::string::npos) << *online_line;
  const std::string shown = text_of("device-settings", [&](const std::string& text) {
    return text.find("device " + device_id.substr(0, 8)) != std::string::npos;
  });
  EXPECT_NE(shown.find("device " + device_id.substr(0, 8)), std::string::npos) << shown;
  EXPECT_NE(shown.find("signed in as "), std::string::npos) << shown;
}

}  // namespace
}  // namespace zentravo

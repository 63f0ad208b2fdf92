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

#include "e2e/journey_window.hpp"

namespace zentravo::sign_in_journey_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::equals;
using testing::eventually;
using testing::read_json;
using testing::StandInProgram;
using testing::test_id;
using testing::WebDriverReply;

// WebDriver's key codes for the modifiers, held until the end of the typed text.
constexpr const char* kControl = "\xEE\x80\x89";  // U+E009
constexpr const char* kShift = "\xEE\x80\x88";    // U+E008

class SignInJourney : public testing::JourneyWindow {};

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
  ASSERT_NE(driver_->wait_for_element(session_, test_id("environment-sheet"), 10s), "");
  ASSERT_NO_FATAL_FAILURE(apply_environment("custom", "http://" + other));
  ASSERT_NE(driver_->wait_for_element(session_, test_id("login-screen"), 15s), "");
  EXPECT_EQ(text_of("environment-pill", equals(other)), other);

  click("environment-pill");
  ASSERT_NO_FATAL_FAILURE(choose_local_backend());
  ASSERT_NE(driver_->wait_for_element(session_, test_id("workspaces-screen"), 15s), "");
  EXPECT_EQ(text_of("top-bar-account", equals(email)), email);

  click("top-bar-sign-out");
  ASSERT_NE(driver_->wait_for_element(session_, test_id("login-screen"), 15s), "");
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

// A cold start while the backend is down keeps the stored session and says so on the sign-in screen; once
// the backend is back, "Try again" restores that session without signing in again.
TEST_F(SignInJourney, AColdStartWithTheBackendDownSaysSoAndRestoresOnTryAgain) {
  const std::string email = "offline-" + std::to_string(::getpid()) + "@example.com";
  // A port that has just served nothing, so the backend can be started on it again later.
  unsigned port = 0;
  {
    StandInProgram probe;
    ASSERT_TRUE(probe.started());
    port = probe.port();
  }
  const std::string origin = "http://localhost:" + std::to_string(port);
  const std::string token = "stand-in-kept-" + std::to_string(::getpid());
  const auto later = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                         .count();
  const json user = {{"userId", "kept-user"}, {"userName", nullptr}, {"userImage", nullptr},
                     {"email", email},        {"admin", false},      {"expiresAt", later}};
  const json session = {
      {"kind", "mobile_session"}, {"accessToken", token}, {"expiresAt", later}, {"session", user}};
  std::filesystem::create_directories(data_folder());
  std::filesystem::permissions(data_folder(), std::filesystem::perms::owner_all);
  std::ofstream(data_folder() / "settings.json")
      << json{{"zentravo.desktop.environment", json{{"preset", "custom"}, {"apiBaseUrl", origin}}.dump()}}
             .dump();
  std::ofstream(data_folder() / "auth.json")
      << json{{"zentravo.session.localhost_" + std::to_string(port), session.dump()}}.dump();

  ASSERT_NO_FATAL_FAILURE(open_window("login-screen"));
  const std::string said = "Couldn't reach " + origin + ". You're still signed in there.";
  const std::string notice = text_of("login-restore-unreachable", [&](const std::string& text) {
    return text.find(said) != std::string::npos;
  });
  EXPECT_NE(notice.find(said), std::string::npos) << notice;
  EXPECT_NE(read_json(data_folder() / "auth.json").dump().find(token), std::string::npos)
      << "the stored session was dropped while the backend was down";

  StandInProgram restarted(port);
  ASSERT_TRUE(restarted.started()) << "port " << port << " could not be had again";
  ASSERT_EQ(
      restarted.call("POST", "/__stand-in/sessions", json{{"email", email}, {"accessToken", token}}).status,
      200);
  click("login-restore-retry");
  ASSERT_TRUE(shows("workspaces-screen", 15s)) << driver_->log_text();
  EXPECT_EQ(text_of("top-bar-account", equals(email)), email);
}

}  // namespace
}  // namespace zentravo::sign_in_journey_test

// Release channels and in-app update in the real desktop window, driven through WebKitWebDriver. The
// desktop is the window test program, run from a copy in a folder of the test's own: it reaches the
// download server under its real name on a loopback port (a root certificate made here) and checks
// packages against a minisign key made here. A package is a small script that records its start and then
// runs the window program again, so the restart into an installed update can be seen.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/journey_window.hpp"
#include "shell/app_config.hpp"
#include "support/minisign_signer.hpp"
#include "support/stand_in_link_backend.hpp"

namespace zentravo::update_journey_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::equals;
using testing::eventually;
using testing::HttpAnswer;
using testing::read_json;
using testing::read_text;
using testing::WebDriverReply;

constexpr const char* kDownloadHost = "downloads.zentravo.com";
constexpr const char* kOffered = "0.2.0";

// One channel's pointer as the download server publishes it.
json pointer(const std::string& channel, const std::string& kind, json pr_number, const std::string& version,
             const std::string& built_at) {
  return {{"schemaVersion", 1},
          {"channel", channel},
          {"line", "beta"},
          {"kind", kind},
          {"version", version},
          {"releaseTag", nullptr},
          {"headSha", "0123abc4567def"},
          {"branch", kind == "pr" ? json("faster-start") : json(nullptr)},
          {"prNumber", pr_number},
          {"title", kind == "pr" ? json("Faster start") : json(nullptr)},
          {"runId", 42},
          {"builtAt", built_at},
          {"notarized", true},
          {"recommendedEnvironment", nullptr},
          {"releasePath", "channels/" + channel},
          {"platforms",
           {{"linux-x86_64",
             {{"installerUrl", "https://downloads.zentravo.com/i/" + channel},
              {"updaterUrl", "https://downloads.zentravo.com/u/" + channel},
              {"signature", "c2ln"}}}}}};
}

// Whether two files hold the same bytes, read a block at a time (the program is large).
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (std::filesystem::file_size(a) != std::filesystem::file_size(b)) return false;
  std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
  std::vector<char> block_a(1 << 20), block_b(1 << 20);
  while (in_a && in_b) {
    in_a.read(block_a.data(), static_cast<std::streamsize>(block_a.size()));
    in_b.read(block_b.data(), static_cast<std::streamsize>(block_b.size()));
    if (in_a.gcount() != in_b.gcount() ||
        !std::equal(block_a.begin(), block_a.begin() + in_a.gcount(), block_b.begin()))
      return false;
  }
  return true;
}

class UpdateJourney : public testing::JourneyWindow {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare());
    if (IsSkipped()) return;
    // The copy an install replaces, and beside it in a folder of its own a second name of the same file
    // that the package starts: an install never touches that name, nor the program in the build folder.
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::create_directories(root_ / "restarted");
    program_ = root_ / "bin" / "zentravo-window-test";
    std::filesystem::copy_file(ZENTRAVO_WINDOW_TEST_BIN, program_);
    std::filesystem::create_hard_link(program_, root_ / "restarted" / "zentravo-window-test");
    desktop_program_ = program_.string();
    package_ = "#!/bin/sh\necho \"$*\" >> '" + (root_ / "restarts").string() + "'\nexec '" +
               (root_ / "restarted" / "zentravo-window-test").string() + "' \"$@\"\n";

    env_["ZENTRAVO_TEST_EXTRA_ROOT_PEM"] = server_.root_pem();
    env_["ZENTRAVO_TEST_HOST_PORTS"] = std::string(kDownloadHost) + "=" + std::to_string(server_.port());
    env_["ZENTRAVO_TEST_UPDATE_PUBKEY"] = key_.public_key_setting();

    const json beta = pointer("beta", "beta", nullptr, "0.1.0", "2025-01-30T09:00:00Z");
    const json pr = pointer("pr-7", "pr", 7, kOffered, "2025-01-31T09:00:00Z");
    // Listed PR first: the screen orders by kind.
    server_.route("GET", "/api/channels", HttpAnswer{200, json{{"channels", {pr, beta}}}.dump()});
    server_.route("GET", "/api/channels/beta", HttpAnswer{200, beta.dump()});
    server_.route("GET", "/api/channels/pr-7", HttpAnswer{200, pr.dump()});
    // The default channel offers the running build: nothing to install at launch.
    server_.route("GET", "/update/beta/*", feed(std::string(shell::kVersion), "p"));
    // Sent slowly, so the download's progress can be read.
    HttpAnswer pieces{200, "", "application/octet-stream"};
    for (std::size_t at = 0; at < package_.size(); at += package_.size() / 4 + 1)
      pieces.pieces.push_back(package_.substr(at, package_.size() / 4 + 1));
    pieces.piece_pause = 700ms;
    server_.route("GET", "/pkg", pieces);
    // Counts the feed's requests that come once the package has started the desktop again.
    server_.route("GET", "/update/pr-7/*", [this](const testing::RecordedRequest&) {
      if (std::filesystem::exists(root_ / "restarts")) ++checks_after_restart_;
      std::lock_guard guard(offer_lock_);
      return pr_feed_;
    });
  }

  // The update feed's answer: `version`, whose package is signed as if it held `signed_bytes`.
  HttpAnswer feed(const std::string& version, const std::string& signed_bytes) const {
    return HttpAnswer{200, json{{"version", version},
                                {"url", "https://downloads.zentravo.com/pkg"},
                                {"signature", key_.signature_setting(signed_bytes)}}
                               .dump()};
  }
  void offer_on_pr(const std::string& signed_bytes, const std::string& version = kOffered) {
    std::lock_guard guard(offer_lock_);
    pr_feed_ = feed(version, signed_bytes);
  }

  json run_script(const std::string& script) {
    const WebDriverReply reply =
        driver_->send("POST", "/session/" + session_ + "/execute/sync",
                      json{{"script", script}, {"args", json::array()}}, std::chrono::seconds(10));
    EXPECT_EQ(reply.status, 200) << reply.value.dump();
    return reply.value;
  }

  // The channel the desktop finds followed when it starts.
  void follow(const std::string& channel) {
    std::filesystem::create_directories(data_folder());
    std::ofstream(data_folder() / "updates.json") << json{{"zentravo.desktop.updateChannel", channel}}.dump();
  }

  json stored_updates() const { return read_json(data_folder() / "updates.json"); }

  std::string toast(const char* part, const std::function<bool(const std::string&)>& accept) {
    return driver_->wait_for_text(session_, testing::test_id(part), accept, std::chrono::seconds(20));
  }

  testing::MinisignTestKey key_;
  std::filesystem::path program_;
  std::string package_;
  std::mutex offer_lock_;
  HttpAnswer pr_feed_;
  std::atomic<int> checks_after_restart_{0};
  // Last, so its thread has stopped before the state its routes read goes away.
  testing::StandInLinkBackend server_{{.tls = true, .host_name = kDownloadHost}};
};

auto starts_with(const std::string& prefix) {
  return [prefix](const std::string& text) { return text.starts_with(prefix); };
}

// A followed channel the server no longer publishes returns the app to beta, and the notice says so. The
// builds screen lists the published channels; switching to a PR channel makes the checker find its
// build, download it with progress, count down and restart into it, with no terminal to ask about.
TEST_F(UpdateJourney, SwitchingChannelInstallsItsBuildAndRestartsIntoIt) {
  offer_on_pr(package_);
  follow("pr-9");  // its pointer answers 404
  ASSERT_NO_FATAL_FAILURE(start_driver());
  ASSERT_NO_FATAL_FAILURE(open_window("login-screen"));
  EXPECT_EQ(toast("update-toast-title", equals("pr-9 is no longer published")),
            "pr-9 is no longer published");
  EXPECT_EQ(toast("update-toast-text", starts_with("Back on beta")),
            "Back on beta. The next check installs the beta head if it differs from this build.");
  EXPECT_TRUE(eventually([&] { return !stored_updates().contains("zentravo.desktop.updateChannel"); }, 5s))
      << stored_updates().dump();
  click("update-dismiss");
  EXPECT_TRUE(eventually([&] { return !shows("update-toast", 0ms); }, 5s));

  click("login-preview-link");
  ASSERT_TRUE(shows("channel-list", 15s)) << driver_->log_text();
  EXPECT_EQ(run_script("return Array.from(document.querySelectorAll('[data-testid=\"channel-list\"] > li'))"
                       ".map((row) => row.dataset.testid);"),
            json({"channel-row-beta", "channel-row-pr-7"}));
  EXPECT_EQ(text_of("channel-current", equals("current")), "current");
  EXPECT_TRUE(text_of("channel-row-pr-7", [](const std::string&) { return true; }).starts_with("PR #7"));

  click("channel-switch-pr-7");
  EXPECT_EQ(text_of("channel-banner-channel", equals("pr-7")), "pr-7");
  EXPECT_EQ(toast("update-toast-title", equals("Updating to 0.2.0")), "Updating to 0.2.0");
  const std::string progress = toast("update-toast-text", starts_with("Downloading… "));
  EXPECT_EQ(progress, "Downloading… 0.0 MB · channel pr-7");
  EXPECT_EQ(toast("update-toast-title", equals("Update installed · 0.2.0")), "Update installed · 0.2.0");
  EXPECT_TRUE(toast("update-toast-text", starts_with("Restarting in ")).ends_with("s to finish."));
  const json stored = stored_updates();
  EXPECT_EQ(stored.value("zentravo.desktop.updateChannel", ""), "pr-7") << stored.dump();
  EXPECT_EQ(stored.value("zentravo.desktop.lastInstallVersion", ""), kOffered) << stored.dump();
  EXPECT_EQ(read_text(program_), package_);

  // The countdown ends in a relaunch of the replaced program with the same arguments; the desktop it
  // starts again follows the PR channel and asks its feed.
  ASSERT_TRUE(eventually([&] { return !read_text(root_ / "restarts").empty(); }, 20s)) << driver_->log_text();
  EXPECT_EQ(read_text(root_ / "restarts"), "--automation\n");
  EXPECT_TRUE(eventually([&] { return checks_after_restart_ > 0; }, 30s)) << driver_->log_text();
}

// A package whose signature fails is refused: the notice says why, the program stays whole and nothing
// is left beside it. The build whose install was started is not tried again, even re-signed ("Try again"
// says it did not apply); the next build the channel publishes installs, and "Restart now" restarts into
// it at once.
TEST_F(UpdateJourney, ARefusedPackageKeepsTheProgramAndOnlyANewerBuildInstalls) {
  offer_on_pr("other bytes");
  follow("pr-7");
  ASSERT_NO_FATAL_FAILURE(start_driver());
  ASSERT_NO_FATAL_FAILURE(open_window("login-screen"));

  EXPECT_EQ(toast("update-toast-title", equals("Update check failed")), "Update check failed");
  EXPECT_EQ(toast("update-toast-text", starts_with("the update")),
            "the update package's signature is not valid: the signature does not match the file");
  EXPECT_TRUE(same_bytes(program_, ZENTRAVO_WINDOW_TEST_BIN));
  std::vector<std::string> beside;
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "bin"))
    beside.push_back(entry.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"zentravo-window-test"});
  // The mark of the started install stays (the store saves shortly after).
  EXPECT_TRUE(eventually(
      [&] { return stored_updates().value("zentravo.desktop.lastInstallVersion", "") == kOffered; }, 5s))
      << stored_updates().dump();

  offer_on_pr(package_);
  click("update-retry");
  EXPECT_EQ(toast("update-toast-title", equals("Update did not apply")), "Update did not apply");
  EXPECT_TRUE(same_bytes(program_, ZENTRAVO_WINDOW_TEST_BIN));
  EXPECT_EQ(server_.requests_to("GET", "/pkg").size(), 1u);

  // The channel moves on to a newer build; the window's next look at it (it checks when it gains focus)
  // installs that one.
  offer_on_pr(package_, "0.2.1");
  click("update-dismiss");
  run_script("window.dispatchEvent(new Event('focus')); return true;");
  EXPECT_EQ(toast("update-toast-title", equals("Update installed · 0.2.1")), "Update installed · 0.2.1");
  EXPECT_EQ(read_text(program_), package_);
  EXPECT_EQ(server_.requests_to("GET", "/pkg").size(), 2u);
  // "Restart now" does not wait for the countdown (still seconds away).
  EXPECT_TRUE(toast("update-toast-text", starts_with("Restarting in ")).ends_with("s to finish."));
  click("update-restart-now");
  EXPECT_TRUE(eventually([&] { return !read_text(root_ / "restarts").empty(); }, 3s));
}

}  // namespace
}  // namespace zentravo::update_journey_test

// The first requests of a start in the real desktop window, driven through WebKitWebDriver against the
// stand-in backend program: whatever else the desktop does while it starts (its update check and the
// channel list, here against a download server that never answers or refuses), the page's first loads
// reach the backend at once, as the backend's own record of arrivals shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/journey_window.hpp"

namespace zentravo::start_journey_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::eventually;

constexpr const char* kDownloadHost = "downloads.zentravo.com";
// "At once": well inside the page's own time limit for a request, with room for a loaded machine.
constexpr std::int64_t kPromptlyMs = 4000;
// More update checks at once than the desktop has threads for its network calls: a check whose server
// keeps it waiting holds on for its whole time limit, also once the page that asked no longer waits.
constexpr int kUpdateChecksUnderWay = 10;

enum class DownloadServer { never_answers, refuses };

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class StartJourney : public testing::JourneyWindow, public ::testing::WithParamInterface<DownloadServer> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare());
    if (IsSkipped()) return;
    // The window program takes the host mapping; the download server's name leads to a loopback port
    // where a listener takes connections and never says a word, or where nothing listens.
    desktop_program_ = ZENTRAVO_WINDOW_TEST_BIN;
    boost::asio::ip::tcp::endpoint any_port(boost::asio::ip::make_address("127.0.0.1"), 0);
    download_server_.open(any_port.protocol());
    download_server_.bind(any_port);
    download_server_.listen();
    const auto port = download_server_.local_endpoint().port();
    if (GetParam() == DownloadServer::refuses) download_server_.close();
    env_["ZENTRAVO_TEST_HOST_PORTS"] = std::string(kDownloadHost) + "=" + std::to_string(port);
    // With terminals on, a start also binds them to the account, checking the session natively.
    env_["ZENTRAVO_ENABLE_DESKTOP_TERMINALS"] = "1";
    ASSERT_NO_FATAL_FAILURE(start_driver());
  }

  // When each request for `path` reached the stand-in, in Unix ms, oldest first.
  std::vector<std::int64_t> arrivals(const std::string& path) {
    const auto reply = backend_->call("GET", "/__stand-in/requests?path=" + path);
    std::vector<std::int64_t> out;
    for (const json& request : reply.body.value("requests", json::array()))
      out.push_back(request["at"].get<std::int64_t>());
    return out;
  }

  // The first arrival for `path` at or after `since`, waiting up to `limit` for one.
  std::optional<std::int64_t> first_arrival(const std::string& path, std::int64_t since,
                                            std::chrono::milliseconds limit) {
    std::optional<std::int64_t> found;
    eventually(
        [&] {
          for (std::int64_t at : arrivals(path)) {
            if (at >= since) {
              found = at;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  // When the page now shown started to load, in Unix ms by the page's own clock (the machine's).
  std::int64_t page_started() {
    const testing::WebDriverReply reply = driver_->send(
        "POST", "/session/" + session_ + "/execute/sync",
        json{{"script", "return Math.floor(performance.timeOrigin);"}, {"args", json::array()}}, 10s);
    EXPECT_EQ(reply.status, 200) << reply.failure << reply.value.dump();
    return reply.value.is_number() ? reply.value.get<std::int64_t>() : 0;
  }

  // Starts `count` update checks through the page's bridge, as the update checker makes them, without
  // waiting for their answers.
  void start_update_checks(int count) {
    const testing::WebDriverReply reply =
        driver_->send("POST", "/session/" + session_ + "/execute/sync",
                      json{{"script", R"JS(
for (let i = 0; i < arguments[0]; i++) {
  window.__ZENTRAVO_IPC__.invoke('check_channel_update', { baseUrl: arguments[1], channel: 'beta' })
    .catch(() => {});
}
return true;)JS"},
                           {"args", {count, std::string("https://") + kDownloadHost}}},
                      10s);
    ASSERT_EQ(reply.status, 200) << reply.failure << reply.value.dump();
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor download_server_{io_};
};

// Signed in once, the desktop starts again with the backend up: its session check reaches the backend
// as soon as the page has started, and opening a workspace reaches it as soon as it is clicked, though
// update checks, more of them than the desktop has network threads, still wait on the download server.
TEST_P(StartJourney, TheFirstLoadsAfterARestartReachTheBackendAtOnce) {
  const std::string email = "start-" + std::to_string(::getpid()) + "@example.com";
  const std::string jam_id = "jam-start-" + std::to_string(::getpid());
  ASSERT_NO_FATAL_FAILURE(open_seeded_workspace(email, jam_id));
  ASSERT_TRUE(eventually([&] { return !stored_token().empty(); }, 5s));
  ASSERT_NO_FATAL_FAILURE(close_window());

  const std::int64_t restarted = now_ms();
  ASSERT_NO_FATAL_FAILURE(open_window("workspaces-screen"));
  const std::int64_t started = page_started();
  ASSERT_GE(started, restarted - 1000);
  const auto session_checked = first_arrival("/api/auth/session", restarted, 1s);
  ASSERT_TRUE(session_checked) << "the restarted page never checked its session";
  std::fprintf(stderr, "[journey] session check %lld ms after the page started (%lld after the restart)\n",
               static_cast<long long>(*session_checked - started),
               static_cast<long long>(started - restarted));
  EXPECT_LT(*session_checked - started, kPromptlyMs) << "the session check waited after the page started";

  ASSERT_NO_FATAL_FAILURE(start_update_checks(kUpdateChecksUnderWay));
  std::this_thread::sleep_for(500ms);  // the checks have reached the desktop before the click
  const std::int64_t clicked = now_ms();
  ASSERT_NO_FATAL_FAILURE(click_until_shown(("workspace-card-" + jam_id).c_str(), "workspace-screen"));
  for (const std::string& path : {"/api/jam/" + jam_id, "/api/jam/" + jam_id + "/workspace"}) {
    const auto reached = first_arrival(path, clicked, 20s);
    ASSERT_TRUE(reached) << path << " never reached the backend";
    std::fprintf(stderr, "[journey] %s %lld ms after the click\n", path.c_str(),
                 static_cast<long long>(*reached - clicked));
    EXPECT_LT(*reached - clicked, kPromptlyMs) << path << " waited after the workspace was opened";
  }
  EXPECT_TRUE(shows("workspace-screen", 0ms));
}

INSTANTIATE_TEST_SUITE_P(DownloadServers, StartJourney,
                         ::testing::Values(DownloadServer::never_answers, DownloadServer::refuses),
                         [](const auto& info) {
                           return info.param == DownloadServer::never_answers ? std::string("NeverAnswers")
                                                                              : std::string("Refuses");
                         });

}  // namespace
}  // namespace zentravo::start_journey_test

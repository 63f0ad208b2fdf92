#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/root_certificates.hpp"
#include "support/stand_in_backend.hpp"

namespace zentravo::platform {
namespace {

using testing::BackendReply;
using testing::http_reply;
using testing::StandInBackend;
using namespace std::chrono_literals;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (auto [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpClient, LoopbackCallsBypassTheEnvironmentsProxy) {
  StandInBackend proxy([](const std::string&) { return http_reply(200, "from the proxy"); });
  StandInBackend backend([](const std::string&) { return http_reply(200, "direct"); });
  const std::string proxy_url = proxy.origin();
  ScopedEnv env({{"http_proxy", proxy_url.c_str()},
                 {"HTTP_PROXY", proxy_url.c_str()},
                 {"all_proxy", proxy_url.c_str()},
                 {"ALL_PROXY", proxy_url.c_str()},
                 {"no_proxy", "internal.example"}});
  auto client = HttpClient::create({.user_agent = "t", .time_limit = 5s, .body_limit = 1024});
  ASSERT_TRUE(client);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto response = client->get("http://" + host + ":" + std::to_string(backend.port()) + "/x", {});
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, "direct");
  }
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(HttpClient, RedirectsAreAnsweredNotFollowed) {
  StandInBackend backend([](const std::string& head) {
    if (head.rfind("GET /start ", 0) == 0) return http_reply(301, "", "Location: /target\r\n");
    return http_reply(200, "target");
  });
  auto client = HttpClient::create({.user_agent = "t", .time_limit = 5s, .body_limit = 1024});
  ASSERT_TRUE(client);
  auto response = client->get(backend.origin() + "/start", {});
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 301);
  EXPECT_EQ(backend.requests().size(), 1u);
}

TEST(HttpClient, BodyOverTheLimitIsABodyError) {
  StandInBackend backend([](const std::string&) { return http_reply(200, std::string(5000, 'x')); });
  auto client = HttpClient::create({.user_agent = "t", .time_limit = 5s, .body_limit = 1024});
  ASSERT_TRUE(client);
  auto response = client->get(backend.origin() + "/", {});
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 200);
  ASSERT_TRUE(response->body_error);
  EXPECT_EQ(*response->body_error, "the response body is larger than 1024 bytes");
}

TEST(HttpClient, AStopRequestAbandonsTheRequest) {
  StandInBackend backend([](const std::string&) { return BackendReply{"", 10s, ""}; });
  auto client = HttpClient::create({.user_agent = "t", .time_limit = 15s, .body_limit = 1024});
  ASSERT_TRUE(client);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto response = client->get(backend.origin() + "/", {}, stop.get_token());
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text, "the request was abandoned");
}

TEST(HttpClient, InvalidHeaderValuesAreRefusedWithoutShowingThem) {
  StandInBackend backend([](const std::string&) { return http_reply(200, ""); });
  auto client = HttpClient::create({.user_agent = "t", .time_limit = 5s, .body_limit = 1024});
  ASSERT_TRUE(client);
  const std::array<HttpHeader, 1> headers = {HttpHeader{"Authorization",
                                                        "Bearer a\x7f"
                                                        "b",
                                                        true}};
  auto response = client->get(backend.origin() + "/", headers);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text, "invalid value for the Authorization header");
  EXPECT_TRUE(backend.requests().empty());
}

TEST(RootCertificates, TheBundleIsEmbedded) {
  const auto roots = embedded_root_certificates();
  EXPECT_GT(roots.size(), 10000u);
  EXPECT_EQ(roots.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos, true);
}

}  // namespace
}  // namespace zentravo::platform

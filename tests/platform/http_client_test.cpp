/*
 * Runs HttpClient against servers on loopback ports and checks both what the client returns and
 * what the server received. A request that gets no usable answer is a failure with a text, while a
 * redirect status or an oversized body still comes back as a response. Settings from the
 * environment and the test network switches are put in place before the client is created, and
 * scoped objects take them away again. The TLS tests look for a word in the error text, so that an
 * unrelated connection failure does not pass for the expected refusal.
 */
#include "platform/desktop/http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/desktop/root_certificates.hpp"
#include "support/stand_in_backend.hpp"
#include "support/stand_in_link_backend.hpp"
#include "support/subprocess.hpp"
#include "support/test_network.hpp"
#include "terminals/spawned_process.hpp"

namespace zentravo::platform {
namespace {

using testing::BackendReply;
using testing::http_reply;
using testing::StandInBackend;
using namespace std::chrono_literals;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Each old value is copied into a string before setenv runs, since that call may invalidate the
  // pointer from getenv. Name each variable once: values are put back from first to last, so a
  // second entry would restore the value set by the first.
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
  // An empty optional means the variable was not set, so it is unset again rather than left as an
  // empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpClient, LoopbackCallsBypassTheEnvironmentsProxy) {
  StandInBackend proxy([](const std::string&) { return http_reply(200, "from the proxy"); });
  StandInBackend backend([](const std::string&) { return http_reply(200, "direct"); });
  const std::string proxy_url = proxy.origin();
  // no_proxy names an unrelated host on purpose. The environment therefore sends loopback calls to
  // the proxy, and only the client's own rule can keep them away from it.
  ScopedEnv env({{"http_proxy", proxy_url.c_str()},
                 {"HTTP_PROXY", proxy_url.c_str()},
                 {"all_proxy", proxy_url.c_str()},
                 {"ALL_PROXY", proxy_url.c_str()},
                 {"no_proxy", "internal.example"}});
  auto client = HttpClient::create({.user_agent = "t", .time_limit = 5s, .body_limit = 1024});
  ASSERT_TRUE(client);
  // Both spellings are tried because the address and the name have to be recognised separately.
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
    // rfind with position 0 matches only at the start of the text, and the space after the path
    // keeps a longer path from matching.
    if (head.rfind("GET /start ", 0) == 0) return http_reply(301, "", "Location: /target\r\n");
    return http_reply(200, "target");
  });
  auto client = HttpClient::create({.user_agent = "t", .time_limit = 5s, .body_limit = 1024});
  ASSERT_TRUE(client);
  auto response = client->get(backend.origin() + "/start", {});
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 301);
  // A single request shows that /target was never asked for.
  EXPECT_EQ(backend.requests().size(), 1u);
}

TEST(HttpClient, BodyOverTheLimitIsABodyError) {
  StandInBackend backend([](const std::string&) { return http_reply(200, std::string(5000, 'x')); });
  auto client = HttpClient::create({.user_agent = "t", .time_limit = 5s, .body_limit = 1024});
  ASSERT_TRUE(client);
  auto response = client->get(backend.origin() + "/", {});
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 200);
  // 5000 bytes against a limit of 1024: the call itself succeeds and keeps its status, and the
  // problem is reported beside it.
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
  // The stop comes after 200 ms and the client's own limit is 15 s. Returning within 5 s therefore
  // shows that the stop ended the request, not the time limit.
  const auto started = std::chrono::steady_clock::now();
  auto response = client->get(backend.origin() + "/", {}, stop.get_token());
  // Joined before any assertion that can leave the test, because destroying a joinable thread
  // would end the process.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text, "the request was abandoned");
}

TEST(HttpClient, InvalidHeaderValuesAreRefusedWithoutShowingThem) {
  StandInBackend backend([](const std::string&) { return http_reply(200, ""); });
  auto client = HttpClient::create({.user_agent = "t", .time_limit = 5s, .body_limit = 1024});
  ASSERT_TRUE(client);
  // The literal is split after \x7f because a hex escape takes every hex digit that follows, and
  // "b" is one. The value thus holds the DEL control character, which a header value may not
  // contain.
  const std::array<HttpHeader, 1> headers = {HttpHeader{"Authorization",
                                                        "Bearer a\x7f"
                                                        "b",
                                                        true}};
  auto response = client->get(backend.origin() + "/", headers);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text, "invalid value for the Authorization header");
  // The refusal comes before anything is sent.
  EXPECT_TRUE(backend.requests().empty());
}

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port() {
  // The port in the address is left at 0, so bind lets the kernel pick a free one and getsockname
  // reads back which it chose. Closing the socket frees the port for the server that is started
  // next.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Tries one connection and closes it at once. While nothing listens on the port, connect fails and
// the answer is false.
bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A TLS server whose certificate the environment names as trusted in every way OpenSSL and libcurl
// read: the client must still refuse it, since only the embedded roots count.
TEST(HttpClient, TrustsOnlyTheEmbeddedRootCertificates) {
  testing::TempDir dir;
  const std::string cert = dir.path() + "/cert.pem";
  const std::string key = dir.path() + "/key.pem";
  auto made = testing::run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                    "-keyout", key, "-out", cert, "-subj", "/CN=127.0.0.1", "-addext",
                                    "subjectAltName=IP:127.0.0.1", "-days", "1"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::uint16_t port = free_port();
  testing::SpawnedProcess server({"/usr/bin/openssl", "s_server", "-quiet", "-accept",
                                  "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key", key, "-www"});
  // The server needs a moment before it listens, so the port is tried every 50 ms for up to 10 s.
  // The check after the loop tells a server that came up from a deadline that passed.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!accepts(port) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(accepts(port));

  ScopedEnv env({{"SSL_CERT_FILE", cert.c_str()},
                 {"SSL_CERT_DIR", dir.path().c_str()},
                 {"CURL_CA_BUNDLE", cert.c_str()}});
  auto client = HttpClient::create({.user_agent = "t", .time_limit = 5s, .body_limit = 1 << 16});
  ASSERT_TRUE(client);
  auto response = client->get("https://127.0.0.1:" + std::to_string(port) + "/", {});
  // The status is printed only when this assertion fails, which is the one case where there is a
  // response to read it from.
  ASSERT_FALSE(response) << response->status;
  EXPECT_NE(response.error().text.find("certificate"), std::string::npos) << response.error().text;
}

// Only through the test switches does a TLS service under its own name on a loopback port become
// reachable and trusted; each switch alone is not enough, and a client made afterwards no longer has them.
TEST(HttpClient, TestNetworkSwitchesAddARootAndMapAHost) {
  testing::StandInLinkBackend backend({.tls = true, .host_name = "link.test"});
  backend.route("GET", "/api/auth/session", {200, R"({"ok":true})"});
  // The expected words show how far each attempt gets: without a mapping the name does not
  // resolve, as .test is a reserved domain, and with a mapping but no root the connection is made
  // and then fails on the certificate.
  struct Case {
    const char* name;
    bool root;
    bool mapped;
    const char* error;  // part of the failure's text, or null for success
  } cases[] = {
      {"root and mapping", true, true, nullptr},
      {"mapping without the root", false, true, "certificate"},
      {"no switches", false, false, "resolve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::NetworkOverrides overrides;
    if (c.root) overrides.extra_root_pem = backend.root_pem();
    if (c.mapped) overrides.loopback_ports.emplace("link.test", backend.port());
    // Lives for one round of the loop and is set before the client is created, so each client sees
    // only its own row's switches.
    testing::ScopedNetworkOverrides network(std::move(overrides));
    auto client = HttpClient::create({.user_agent = "t", .time_limit = 5s});
    ASSERT_TRUE(client) << client.error().text;
    auto response = client->get(backend.origin() + "/api/auth/session", {});
    if (c.error == nullptr) {
      ASSERT_TRUE(response) << response.error().text;
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, R"({"ok":true})");
    } else {
      ASSERT_FALSE(response);
      EXPECT_NE(response.error().text.find(c.error), std::string::npos) << response.error().text;
    }
  }
  // Only the first row gets as far as sending a request; the other two fail before any HTTP is
  // exchanged.
  const auto served = backend.requests_to("GET", "/api/auth/session");
  ASSERT_EQ(served.size(), 1u);
  // The mapping changes where the connection goes, not the name the server is asked for.
  EXPECT_EQ(served[0].header("host"), "link.test:" + std::to_string(backend.port()));
}

// One handle serves requests of every method: a body or a method set for one request never leaks into
// the next.
TEST(HttpClient, EachRequestSendsItsOwnMethodAndBody) {
  StandInBackend backend([](const std::string&) { return http_reply(200, "ok"); });
  auto client = HttpClient::create({.user_agent = "test"});
  ASSERT_TRUE(client) << client.error().text;
  const std::vector<HttpHeader> json = {{"content-type", "application/json"}};
  // The order of the requests is the point: a PATCH with a body, a POST with an empty one, then a
  // GET with none, so anything left over from one shows up in the next.
  ASSERT_TRUE(client->send("PATCH", backend.origin() + "/api/devices/d1", json, R"({"name":"x"})"));
  ASSERT_TRUE(client->send("POST", backend.origin() + "/api/devices", json, ""));
  ASSERT_TRUE(client->get(backend.origin() + "/after", {}));
  // A method with a space in it is refused, and the count of three below shows that it never
  // reached the server.
  EXPECT_FALSE(client->send("BAD METHOD", backend.origin() + "/", {}, std::nullopt));

  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].starts_with("PATCH /api/devices/d1 HTTP/1.1\r\n")) << requests[0];
  // {"name":"x"} is 12 bytes long.
  EXPECT_NE(requests[0].find("Content-Length: 12\r\n"), std::string::npos) << requests[0];
  EXPECT_TRUE(requests[1].starts_with("POST /api/devices HTTP/1.1\r\n")) << requests[1];
  // An empty body is still a body and is announced with length 0, whereas the GET below must carry
  // no length at all.
  EXPECT_NE(requests[1].find("Content-Length: 0\r\n"), std::string::npos) << requests[1];
  EXPECT_TRUE(requests[2].starts_with("GET /after HTTP/1.1\r\n")) << requests[2];
  EXPECT_EQ(requests[2].find("Content-Length"), std::string::npos) << requests[2];
}

TEST(RootCertificates, TheBundleIsEmbedded) {
  const auto roots = embedded_root_certificates();
  // A lower bound on the size catches an empty or cut-off bundle without tying the test to one
  // exact set of roots.
  EXPECT_GT(roots.size(), 10000u);
  EXPECT_EQ(roots.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos, true);
}

}  // namespace
}  // namespace zentravo::platform

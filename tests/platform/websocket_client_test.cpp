#include "platform/desktop/websocket_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "support/case_name.hpp"
#include "support/stand_in_link_backend.hpp"
#include "support/test_network.hpp"

namespace zentravo::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::LinkFrame;
using testing::StandInLinkBackend;
using testing::UpgradeAnswer;
using Connection = std::shared_ptr<WebSocketConnection>;

template <class Case>
std::string name_of(const ::testing::TestParamInfo<Case>& info) {
  return case_names::case_name(info.index, info.param.name);
}

class WebSocketClientTest : public ::testing::Test {
 protected:
  // Runs the task on a strand of a small pool, as the link session runs on the desktop's runtime.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 10s) {
    auto future = asio::co_spawn(asio::make_strand(pool_), std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      pool_.stop();
      throw std::runtime_error("the client did not finish in time");
    }
    return future.get();
  }

  WebSocketOpenResult open(WebSocketOpenRequest request) { return run(open_websocket(std::move(request))); }

  Connection open_ok(const std::string& url) {
    auto result = open({url, {}, 5000ms});
    if (auto* refused = std::get_if<WebSocketOpenFailure>(&result)) {
      ADD_FAILURE() << "open failed: " << refused->text;
      return nullptr;
    }
    return std::get<Connection>(result);
  }

  WebSocketMessage next(const Connection& connection) { return run(connection->next_message()); }

  asio::thread_pool pool_{2};
};

// Echoes text as text and binary as binary.
void echo_everything(StandInLinkBackend& backend) {
  backend.on_link({}, [](testing::LinkPeer& peer, const LinkFrame& frame) {
    if (frame.kind == LinkFrame::Kind::text) peer.send_text(frame.data);
    if (frame.kind == LinkFrame::Kind::binary) peer.send_binary(frame.data);
  });
}

TEST_F(WebSocketClientTest, UpgradeCarriesTheCallersHeadersAndKeepsTextAndBinaryApart) {
  StandInLinkBackend backend;
  echo_everything(backend);
  auto result =
      open({backend.link_url("?deviceId=dev%201"), {{"authorization", "Bearer secret", true}}, 5000ms});
  ASSERT_TRUE(std::holds_alternative<Connection>(result)) << std::get<WebSocketOpenFailure>(result).text;
  auto connection = std::get<Connection>(result);

  auto* peer = backend.wait_link(0);
  ASSERT_NE(peer, nullptr);
  const auto& upgrade = peer->upgrade_request();
  EXPECT_EQ(upgrade.method, "GET");
  EXPECT_EQ(upgrade.target, "/api/devices/ws?deviceId=dev%201");
  EXPECT_EQ(upgrade.header("authorization"), "Bearer secret");
  EXPECT_EQ(upgrade.header("host"), "127.0.0.1:" + std::to_string(backend.port()));
  EXPECT_EQ(upgrade.header("sec-websocket-version"), "13");
  EXPECT_EQ(upgrade.header("sec-websocket-key").value_or("").size(), 24u);

  ASSERT_TRUE(run(connection->send_text("{\"type\":\"hello\"}")));
  const std::string bytes("\x00\x01\xff binary", 10);
  ASSERT_TRUE(run(connection->send_binary(bytes)));

  const auto text = next(connection);
  EXPECT_EQ(text.kind, WebSocketMessage::Kind::text);
  EXPECT_EQ(text.data, "{\"type\":\"hello\"}");
  const auto binary = next(connection);
  EXPECT_EQ(binary.kind, WebSocketMessage::Kind::binary);
  EXPECT_EQ(binary.data, bytes);
}

struct OpenFailureCase {
  const char* name;
  UpgradeAnswer answer;
  WebSocketOpenFailure::Kind kind;
  unsigned status;
};

class WebSocketRefusedUpgradeTest : public WebSocketClientTest,
                                    public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(WebSocketRefusedUpgradeTest, ReportsHowTheOpenFailed) {
  StandInLinkBackend backend;
  backend.default_upgrade(GetParam().answer);
  const auto started = std::chrono::steady_clock::now();
  auto result = open({backend.link_url(), {}, 400ms});
  ASSERT_TRUE(std::holds_alternative<WebSocketOpenFailure>(result));
  const auto& failure = std::get<WebSocketOpenFailure>(result);
  EXPECT_EQ(failure.kind, GetParam().kind) << failure.text;
  EXPECT_EQ(failure.http_status, GetParam().status);
  EXPECT_FALSE(failure.text.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(backend.link_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WebSocketRefusedUpgradeTest,
    ::testing::Values(
        OpenFailureCase{"unauthorized", UpgradeAnswer::refuse(401), WebSocketOpenFailure::Kind::refused, 401},
        OpenFailureCase{"forbidden", UpgradeAnswer::refuse(403), WebSocketOpenFailure::Kind::refused, 403},
        OpenFailureCase{"server_error", UpgradeAnswer::refuse(500), WebSocketOpenFailure::Kind::refused, 500},
        // A redirect is a refusal too: its target is never followed.
        OpenFailureCase{"redirect", UpgradeAnswer::refuse(302), WebSocketOpenFailure::Kind::refused, 302},
        OpenFailureCase{"never_answers", UpgradeAnswer::silent(), WebSocketOpenFailure::Kind::network, 0}),
    name_of<OpenFailureCase>);

TEST_F(WebSocketClientTest, OpenLimitBoundsAPeerThatNeverAnswers) {
  StandInLinkBackend backend;
  backend.default_upgrade(UpgradeAnswer::silent());
  auto result = open({backend.link_url(), {}, 300ms});
  ASSERT_TRUE(std::holds_alternative<WebSocketOpenFailure>(result));
  EXPECT_EQ(std::get<WebSocketOpenFailure>(result).text, "the link did not open within 300 ms");
}

// A caller that stops waiting (the link was restarted) gets control back at once, not at the open limit.
TEST_F(WebSocketClientTest, GivingUpAnOpenEndsItPromptly) {
  StandInLinkBackend backend;
  backend.default_upgrade(UpgradeAnswer::silent());
  const auto started = std::chrono::steady_clock::now();
  const bool gave_up = run([](std::string url) -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    WebSocketOpenRequest request{url, {}, 10000ms};
    auto first = co_await (open_websocket(std::move(request)) || timer.async_wait(asio::use_awaitable));
    // The operators flatten the open's own variant into theirs: the timer's branch is the monostate.
    co_return std::holds_alternative<std::monostate>(first);
  }(backend.link_url()));
  EXPECT_TRUE(gave_up);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(WebSocketClientTest, RefusesWhatItCannotSendBeforeTouchingTheNetwork) {
  StandInLinkBackend backend;
  struct Case {
    std::string url;
    std::vector<HttpHeader> headers;
    std::string text;
  } cases[] = {
      {backend.link_url(),
       {{"authorization", "Bearer a\nb", true}},
       "invalid value for the authorization header"},
      {backend.link_url(), {{"bad name", "x", false}}, "invalid HTTP header name"},
      {"http://127.0.0.1:" + std::to_string(backend.port()) + "/api/devices/ws",
       {},
       "`http` is not a WebSocket scheme"},
  };
  for (auto& c : cases) {
    auto result = open({c.url, c.headers, 2000ms});
    ASSERT_TRUE(std::holds_alternative<WebSocketOpenFailure>(result)) << c.url;
    EXPECT_EQ(std::get<WebSocketOpenFailure>(result).kind, WebSocketOpenFailure::Kind::other);
    EXPECT_EQ(std::get<WebSocketOpenFailure>(result).text, c.text);
  }
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(WebSocketClientTest, NobodyListeningIsANetworkFailure) {
  std::uint16_t port = 0;
  {
    StandInLinkBackend gone;
    port = gone.port();
  }
  auto result = open({"ws://127.0.0.1:" + std::to_string(port) + "/api/devices/ws", {}, 2000ms});
  ASSERT_TRUE(std::holds_alternative<WebSocketOpenFailure>(result));
  EXPECT_EQ(std::get<WebSocketOpenFailure>(result).kind, WebSocketOpenFailure::Kind::network);
}

struct CloseCase {
  const char* name;
  std::optional<std::uint16_t> code;
  std::string reason;
};

class WebSocketCloseTest : public WebSocketClientTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(WebSocketCloseTest, PeerSeesTheCloseCodeAndReason) {
  StandInLinkBackend backend;
  auto connection = open_ok(backend.link_url());
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(run(connection->close(GetParam().code, GetParam().reason)));
  auto* peer = backend.wait_link(0);
  ASSERT_NE(peer, nullptr);
  const auto close = peer->wait_frame(0);
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->kind, LinkFrame::Kind::close);
  EXPECT_EQ(close->close_code, GetParam().code);
  EXPECT_EQ(close->data, GetParam().reason);
  EXPECT_TRUE(peer->wait_ended());
}

INSTANTIATE_TEST_SUITE_P(Codes, WebSocketCloseTest,
                         ::testing::Values(CloseCase{"protocol_error", 4004, "protocol_error"},
                                           CloseCase{"device_transition", 1000, "device_transition"},
                                           CloseCase{"empty_payload", std::nullopt, ""}),
                         name_of<CloseCase>);

TEST_F(WebSocketClientTest, EndsOfTheLinkFromThePeer) {
  struct Case {
    const char* name;
    std::function<void(testing::LinkPeer&)> end;
    WebSocketMessage::Kind kind;
    std::optional<std::uint16_t> code;
  } cases[] = {
      {"close with a code", [](testing::LinkPeer& p) { p.close(4001, "superseded"); },
       WebSocketMessage::Kind::close, 4001},
      {"close without a code", [](testing::LinkPeer& p) { p.close(std::nullopt); },
       WebSocketMessage::Kind::close, std::nullopt},
      {"dropped connection", [](testing::LinkPeer& p) { p.drop(); }, WebSocketMessage::Kind::ended,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInLinkBackend backend;
    backend.on_link([&](testing::LinkPeer& peer) {
      peer.send_text("before");
      c.end(peer);
    });
    auto connection = open_ok(backend.link_url());
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(next(connection).data, "before");
    const auto end = next(connection);
    EXPECT_EQ(end.kind, c.kind) << end.data;
    EXPECT_EQ(end.close_code, c.code);
    // The connection is over: later calls answer at once.
    EXPECT_EQ(next(connection).kind, WebSocketMessage::Kind::ended);
  }
}

TEST_F(WebSocketClientTest, CancelledWaitLeavesTheMessageForTheNextCall) {
  StandInLinkBackend backend;
  auto connection = open_ok(backend.link_url());
  ASSERT_NE(connection, nullptr);
  auto* peer = backend.wait_link(0);
  ASSERT_NE(peer, nullptr);

  auto gave_up = run([](Connection c) -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto first = co_await (c->next_message() || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 1;
  }(connection));
  EXPECT_TRUE(gave_up);
  peer->send_text("after the wait");
  EXPECT_EQ(next(connection).data, "after the wait");
}

// A wait that loses a race after its message already left the queue (the other side completes first,
// while the message's delivery is on its way) hands the message to the next call: nothing is lost and
// the order holds. Every other turn lets the message wait start first, so it wins as well.
TEST_F(WebSocketClientTest, RacedWaitsNeverLoseAMessage) {
  constexpr int kCount = 300;
  StandInLinkBackend backend;
  backend.on_link([](testing::LinkPeer& peer) {
    for (int i = 0; i < kCount; ++i) peer.send_text(std::to_string(i));
  });
  auto connection = open_ok(backend.link_url());
  ASSERT_NE(connection, nullptr);
  auto* peer = backend.wait_link(0);
  ASSERT_NE(peer, nullptr);
  auto received = run([](Connection c) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    const auto executor = co_await asio::this_coro::executor;
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    for (int turn = 0; seen.size() < kCount && std::chrono::steady_clock::now() < give_up; ++turn) {
      if (turn % 2 == 0) {
        auto first = co_await (asio::post(executor, asio::use_awaitable) || c->next_message());
        if (first.index() == 1) seen.push_back(std::get<1>(first).data);
      } else {
        auto first = co_await (c->next_message() || asio::post(executor, asio::use_awaitable));
        if (first.index() == 0) seen.push_back(std::get<0>(first).data);
      }
    }
    co_return seen;
  }(connection));
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(received[i], std::to_string(i));
}

TEST_F(WebSocketClientTest, WritesFromManyTasksArriveWhole) {
  constexpr int kCount = 64;
  StandInLinkBackend backend;
  auto connection = open_ok(backend.link_url());
  ASSERT_NE(connection, nullptr);
  std::vector<std::future<Result<void>>> sends;
  for (int i = 0; i < kCount; ++i) {
    // Each on its own strand, so the sends really overlap.
    sends.push_back(asio::co_spawn(asio::make_strand(pool_),
                                   connection->send_text(std::string(4096, 'a' + i % 26) + std::to_string(i)),
                                   asio::use_future));
  }
  for (auto& send : sends) EXPECT_TRUE(send.get());
  auto* peer = backend.wait_link(0);
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->wait_frame(kCount - 1).has_value());
  std::set<std::string> expected, seen;
  for (int i = 0; i < kCount; ++i) expected.insert(std::string(4096, 'a' + i % 26) + std::to_string(i));
  for (const auto& frame : peer->frames()) seen.insert(frame.data);
  EXPECT_EQ(seen, expected);
}

TEST_F(WebSocketClientTest, AMessageOverTheLimitEndsTheLink) {
  StandInLinkBackend backend;
  backend.on_link(
      [](testing::LinkPeer& peer) { peer.send_binary(std::string(kWebSocketMessageLimit + 1, 'x')); });
  auto connection = open_ok(backend.link_url());
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(next(connection).kind, WebSocketMessage::Kind::error);
}

class WebSocketTlsTest : public WebSocketClientTest {
 protected:
  StandInLinkBackend backend_{StandInLinkBackend::Options{true, "link.test"}};
};

TEST_F(WebSocketTlsTest, TrustsTheTestRootForTheMappedHost) {
  testing::ScopedNetworkOverrides network(backend_.network_overrides());
  echo_everything(backend_);
  auto connection = open_ok(backend_.link_url());
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(run(connection->send_text("over tls")));
  EXPECT_EQ(next(connection).data, "over tls");
  auto* peer = backend_.wait_link(0);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->upgrade_request().header("host"), "link.test:" + std::to_string(backend_.port()));
}

TEST_F(WebSocketTlsTest, RefusesACertificateItCannotTrust) {
  struct Case {
    const char* name;
    bool with_root;
    std::string host;
  } cases[] = {
      {"unknown root", false, "link.test"},
      {"certificate for another name", true, "other.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkOverrides overrides;
    if (c.with_root) overrides.extra_root_pem = backend_.root_pem();
    overrides.loopback_ports.emplace(c.host, backend_.port());
    testing::ScopedNetworkOverrides network(std::move(overrides));
    auto result =
        open({"wss://" + c.host + ":" + std::to_string(backend_.port()) + "/api/devices/ws", {}, 5000ms});
    ASSERT_TRUE(std::holds_alternative<WebSocketOpenFailure>(result));
    const auto& failure = std::get<WebSocketOpenFailure>(result);
    EXPECT_EQ(failure.kind, WebSocketOpenFailure::Kind::other) << failure.text;
    EXPECT_NE(failure.text.find("certificate verify failed"), std::string::npos) << failure.text;
  }
  EXPECT_EQ(backend_.link_count(), 0u);
}

// The network switches are for test executables only: the harness reads them from its environment, the
// desktop (with its embedded module) holds no name through which anything could set them.
TEST(TestNetworkSwitches, OnlyTheHarnessReadsThemFromItsEnvironment) {
  auto contents = [](const char* path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  const std::string desktop = contents(ZENTRAVO_DESKTOP_BIN);
  const std::string harness = contents(ZENTRAVO_HARNESS_BIN);
  ASSERT_FALSE(desktop.empty());
  for (const char* name : {"ZENTRAVO_TEST_EXTRA_ROOT_PEM", "ZENTRAVO_TEST_HOST_PORTS"}) {
    EXPECT_NE(harness.find(name), std::string::npos) << name;
    EXPECT_EQ(desktop.find(name), std::string::npos) << name;
  }
}

TEST(HeaderValueTest, RefusesControlBytesButTab) {
  struct Case {
    std::string value;
    bool valid;
  } cases[] = {
      {"Bearer abc.def", true}, {"tab\there", true},         {"", true},
      {"line\nfeed", false},    {"carriage\rreturn", false}, {std::string("nul\0byte", 8), false},
      {"bell\a", false},        {"delete\x7f", false},       {"utf-8 \xc3\xa9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_header_value(c.value), c.valid) << c.value;
}

}  // namespace
}  // namespace zentravo::platform

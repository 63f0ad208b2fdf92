// The OAuth loopback listener over real sockets on loopback: the exact answers, which requests count as
// the sign-in's callback, clients that split, reset or stay silent, and the command through the harness.
#include "shell/oauth_loopback.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "platform/os/socket.hpp"
#include "shell/app_config.hpp"
#include "shell/dispatcher.hpp"
#include "support/harness_session.hpp"
#include "support/subprocess.hpp"

namespace zentravo::shell {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view kSignedInAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 466\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n"
    R"(<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Zentravo</title><style>body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#14161D;color:#fff;font:15px system-ui,sans-serif}main{text-align:center}p{color:rgba(255,255,255,.6)}</style></head><body><main><h1>Signed in</h1><p>You can close this tab and return to Zentravo.</p></main><script>setTimeout(function(){window.close()},800)</script></body></html>)";
constexpr std::string_view kNotFoundAnswer =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 50\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n"
    "<!doctype html><html><body>Not found</body></html>";

class RecordingFrontend : public platform::Frontend {
 public:
  void emit_event(const std::string& name, const std::string& payload_json) override {
    std::lock_guard guard(lock_);
    events_.push_back(Json{{"event", name}, {"payload", Json::parse(payload_json)}});
  }
  void send_channel(std::uint64_t, std::uint64_t, const std::string&) override {}
  std::vector<Json> events() const {
    std::lock_guard guard(lock_);
    return events_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Json> events_;
};

// An application whose app events are recorded, with a listener started on it.
struct Listener {
  explicit Listener(LoopbackOptions options = {})
      : app(std::make_shared<platform::App>(std::make_shared<platform::AppContext>(build_app_context()))),
        frontend(std::make_shared<RecordingFrontend>()),
        state(std::make_shared<LoopbackState>(std::move(options))) {
    app->set_frontend(frontend);
  }
  std::uint16_t start() {
    auto started = state->start(app);
    EXPECT_TRUE(started) << (started ? "" : started.error().text);
    return started ? *started : 0;
  }
  Json callback_event(std::string_view target) const {
    return Json{
        {"event", "oauth://callback"},
        {"payload", {{"url", "http://127.0.0.1:" + std::to_string(*state->port()) + std::string(target)}}}};
  }

  std::shared_ptr<platform::App> app;
  std::shared_ptr<RecordingFrontend> frontend;
  std::shared_ptr<LoopbackState> state;
};

platform::UniqueFd connect_to(std::uint16_t port) {
  auto address = platform::parse_socket_address("127.0.0.1:" + std::to_string(port));
  auto connected = platform::connect_with_timeout(*address, 2s);
  if (!connected) {
    ADD_FAILURE() << "connect: " << connected.error().text;
    return {};
  }
  (void)platform::set_receive_timeout(connected->get(), 10s);
  return std::move(*connected);
}

// Everything the listener sends until it closes its side.
std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const auto received = platform::receive_some(fd, buffer, sizeof buffer);
    if (received.status != platform::ReceiveStatus::data) return out;
    out.append(buffer, received.size);
  }
}

struct Request {
  std::vector<std::string> pieces;  // written one after another, with a pause between them
  bool end_sending = false;         // the client closes its sending side after the last piece
};

std::string exchange(std::uint16_t port, const Request& request) {
  auto client = connect_to(port);
  if (!client) return {};
  for (std::size_t i = 0; i < request.pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(platform::send_all(client.get(), request.pieces[i]));
  }
  if (request.end_sending) ::shutdown(client.get(), SHUT_WR);
  return read_to_end(client.get());
}

// A close that resets the connection instead of ending it.
void reset(platform::UniqueFd client) {
  linger abort{1, 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// Which requests are the callback (the page and the event, with the target as it arrived) and which are
// anything else (the other page, no event). Every answer is compared byte for byte.
TEST(OAuthLoopback, AnswersTheCallbackAndNothingElse) {
  struct Case {
    const char* name;
    Request request;
    std::optional<std::string> callback_target;  // none: answered "not found", no event
  };
  const std::string long_line = "GET /auth/callback?" + std::string(9000, 'a');
  const std::vector<Case> cases = {
      {"query kept as it arrived",
       {{"GET /auth/callback?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}},
       "/auth/callback?code=abc&state=xyz"},
      {"bare path", {{"GET /auth/callback HTTP/1.1\r\n\r\n"}}, "/auth/callback"},
      {"empty query", {{"GET /auth/callback? HTTP/1.1\r\n\r\n"}}, "/auth/callback?"},
      {"method and version not looked at",
       {{"POST /auth/callback?code=1 SPDY/9\n"}},
       "/auth/callback?code=1"},
      {"runs of Unicode white space split words",
       {{"\t GET\xC2\xA0\xE3\x80\x80/auth/callback?code=2\x0B\x0CHTTP/1.1\r\n\r\n"}},
       "/auth/callback?code=2"},
      {"each ill-formed sequence becomes one replacement",
       {{"GET /auth/callback?q=\xE2\x82|\xFF\xC3 HTTP/1.1\r\n\r\n"}},
       "/auth/callback?q=\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"line split across writes",
       {{"GET /auth/cal", "lback?code=3 HTTP/1.1\r\n\r\n"}},
       "/auth/callback?code=3"},
      {"split between CR and LF",
       {{"GET /auth/callback?code=4 HTTP/1.1\r", "\n\r\n"}},
       "/auth/callback?code=4"},
      {"ended without a line feed", {{"GET /auth/callback?code=5"}, true}, "/auth/callback?code=5"},
      {"only the first 8192 bytes are read", {{long_line}}, long_line.substr(4, 8192 - 4)},
      {"longer path", {{"GET /auth/callbackx HTTP/1.1\r\n\r\n"}}, std::nullopt},
      {"trailing slash", {{"GET /auth/callback/ HTTP/1.1\r\n\r\n"}}, std::nullopt},
      {"fragment instead of query", {{"GET /auth/callback#code=6 HTTP/1.1\r\n\r\n"}}, std::nullopt},
      {"other case", {{"GET /AUTH/callback HTTP/1.1\r\n\r\n"}}, std::nullopt},
      {"absolute form", {{"GET http://127.0.0.1/auth/callback HTTP/1.1\r\n\r\n"}}, std::nullopt},
      {"third word", {{"GET / /auth/callback\r\n\r\n"}}, std::nullopt},
      {"one word", {{"GET\r\n\r\n"}}, std::nullopt},
      {"no white space at all", {{"/auth/callback"}, true}, std::nullopt},
      {"target on the second line", {{"GET\r\n/auth/callback HTTP/1.1\r\n\r\n"}}, std::nullopt},
      {"empty first line", {{"\r\nGET /auth/callback HTTP/1.1\r\n\r\n"}}, std::nullopt},
  };
  Listener listener;
  const std::uint16_t port = listener.start();
  std::vector<Json> expected_events;
  for (const auto& c : cases) {
    const std::string answer = exchange(port, c.request);
    EXPECT_EQ(answer, c.callback_target ? kSignedInAnswer : kNotFoundAnswer) << c.name;
    // The event comes after the answer is written and before the connection ends.
    if (c.callback_target) expected_events.push_back(listener.callback_event(*c.callback_target));
    EXPECT_EQ(listener.frontend->events(), expected_events) << c.name;
  }
}

// A client that goes away or never speaks gets no answer, emits nothing, and does not keep the next
// client from its answer.
TEST(OAuthLoopback, OutlastsClientsThatResetOrStaySilent) {
  Listener listener({.request_limit = 300ms});
  const std::uint16_t port = listener.start();

  reset(connect_to(port));
  {
    auto client = connect_to(port);
    ASSERT_TRUE(platform::send_all(client.get(), "GET /auth/callback?code=cut"));
    reset(std::move(client));
  }
  EXPECT_EQ(exchange(port, {{"GET /auth/callback?code=1 HTTP/1.1\r\n\r\n"}}), kSignedInAnswer);

  {
    auto client = connect_to(port);
    ::shutdown(client.get(), SHUT_WR);
    EXPECT_EQ(read_to_end(client.get()), "") << "a client that ended without a word";
  }

  auto silent = connect_to(port);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(port, {{"GET /auth/callback?code=2 HTTP/1.1\r\n\r\n"}}), kSignedInAnswer);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 250ms) << "served behind the silent client";
  EXPECT_EQ(read_to_end(silent.get()), "") << "the silent client is dropped unanswered";

  // What came before the time ran out is the request.
  {
    auto slow = connect_to(port);
    ASSERT_TRUE(platform::send_all(slow.get(), "GET /auth/callback?code=3"));
    EXPECT_EQ(read_to_end(slow.get()), kSignedInAnswer);
  }

  EXPECT_EQ(listener.frontend->events(),
            (std::vector<Json>{listener.callback_event("/auth/callback?code=1"),
                               listener.callback_event("/auth/callback?code=2"),
                               listener.callback_event("/auth/callback?code=3")}));
}

int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// One listener per process: a second start answers the same port. A start whose thread cannot be made
// keeps no port, so the next one binds again and is served.
TEST(OAuthLoopback, StartsOnceAndRetriesAfterAFailedThreadStart) {
  int starts = 0;
  LoopbackOptions options;
  options.start_thread = [&starts](std::function<void()> body) {
    if (++starts == 1) throw std::system_error(EAGAIN, std::generic_category());
    return std::jthread(std::move(body));
  };
  Listener listener(std::move(options));

  auto failed = listener.state->start(listener.app);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "spawn: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(listener.state->port(), std::nullopt);

  const std::uint16_t port = listener.start();
  EXPECT_NE(port, 0);
  EXPECT_EQ(listener.start(), port);
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(exchange(port, {{"GET /auth/callback HTTP/1.1\r\n\r\n"}}), kSignedInAnswer);
  EXPECT_EQ(threads_named("oauth-loopback"), 1);
}

// The desktop's exit does not wait out a client that holds the listener.
TEST(OAuthLoopback, StopsWhileAClientHoldsIt) {
  Listener listener;
  const std::uint16_t port = listener.start();
  auto silent = connect_to(port);
  std::this_thread::sleep_for(50ms);
  const auto before = std::chrono::steady_clock::now();
  listener.state->request_stop();
  EXPECT_TRUE(listener.state->join_until(before + 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

// The command through the dispatcher: the port as a number, and the framework's text without the state.
TEST(OAuthLoopback, CommandAnswersThePortInPlace) {
  struct Answer {
    bool answered = false;
    bool ok = false;
    std::string json;
  };
  auto dispatch = [](const std::shared_ptr<platform::App>& app, std::shared_ptr<LoopbackState> state) {
    auto states = std::make_shared<DesktopStates>(*app);
    if (state) states->oauth_loopback.fill(std::move(state));
    Answer answer;
    platform::Invocation call;
    call.command = "oauth_loopback_start";
    call.app = app;
    call.resolver = platform::Resolver([&answer](bool ok, std::string json) { answer = {true, ok, json}; });
    EXPECT_TRUE(dispatch_ipc_command(states, std::move(call)));
    return answer;
  };
  Listener listener;
  const Answer first = dispatch(listener.app, listener.state);
  ASSERT_TRUE(first.answered && first.ok) << first.json;
  EXPECT_EQ(first.json, std::to_string(*listener.state->port()));
  EXPECT_EQ(dispatch(listener.app, listener.state).json, first.json);

  const Answer unmanaged = dispatch(
      std::make_shared<platform::App>(std::make_shared<platform::AppContext>(build_app_context())), nullptr);
  EXPECT_FALSE(unmanaged.ok);
  EXPECT_EQ(unmanaged.json, Json(platform::state_not_managed_error("state", "oauth_loopback_start")).dump());
}

// End to end: the harness starts the listener, a browser's request gets the page, and the front end
// hears the callback URL; the exit path then ends the listener with the harness.
TEST(OAuthLoopback, HarnessEmitsTheCallbackAfterTheAnswer) {
  zentravo::testing::TempDir home;
  zentravo::testing::HarnessSession harness(ZENTRAVO_HARNESS_BIN, {{"XDG_CONFIG_HOME", home.path()}});
  ASSERT_TRUE(harness.started());
  const Json first = harness.call("oauth_loopback_start");
  ASSERT_TRUE(first.contains("ok") && first["ok"].is_number_unsigned()) << first.dump();
  const auto port = first["ok"].get<std::uint16_t>();
  EXPECT_EQ(harness.call("oauth_loopback_start")["ok"], port);

  EXPECT_EQ(exchange(port, {{"GET /auth/callback?code=abc&state=xyz HTTP/1.1\r\nHost: x\r\n\r\n"}}),
            kSignedInAnswer);
  const auto event =
      harness.wait_for([](const Json& line) { return line.value("event", "") == "oauth://callback"; });
  ASSERT_TRUE(event);
  EXPECT_EQ(
      (*event)["payload"],
      Json({{"url", "http://127.0.0.1:" + std::to_string(port) + "/auth/callback?code=abc&state=xyz"}}));
  EXPECT_EQ(harness.finish(10s), 0);
}

}  // namespace
}  // namespace zentravo::shell

// The terminal-event endpoint through real HTTP on loopback, on a runtime seeded with terminals, their
// event tokens and live sessions.
#include "terminals/runtime/questions/event_endpoint.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/app.hpp"
#include "platform/os/file_limit.hpp"
#include "platform/os/tcp_listener.hpp"
#include "support/subprocess.hpp"
#include "terminals/data_folder_fixture.hpp"
#include "terminals/helper_processes.hpp"
#include "terminals/runtime/questions/provider_questions.hpp"

namespace zentravo::terminals::event_endpoint_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct SeenEvent {
  std::string name;
  json payload;
  std::string raw;  // the payload's bytes, member order included
};

class RecordingFrontend : public platform::Frontend {
 public:
  void emit_event(const std::string& name, const std::string& payload_json) override {
    std::function<void(const std::string&, const json&)> hook;
    {
      std::lock_guard g(lock);
      events.push_back({name, json::parse(payload_json), payload_json});
      hook = on_event;
    }
    if (hook) hook(name, events.back().payload);
  }
  void send_channel(std::uint64_t, std::uint64_t, const std::string&) override {}

  std::vector<SeenEvent> named(const std::string& name) {
    std::lock_guard g(lock);
    std::vector<SeenEvent> out;
    for (const auto& e : events) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  std::mutex lock;
  std::vector<SeenEvent> events;
  std::function<void(const std::string&, const json&)> on_event;
};

// A blocking client connection: the request goes out at once, the reply is read when asked for.
class Client {
 public:
  Client(int port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Whether the reply has started to arrive (without taking it).
  bool answered() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // Everything until the server closes.
  std::string read_all(std::chrono::milliseconds limit = 15s) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

int status_of(const std::string& reply) {
  if (reply.size() < 12 || reply.rfind("HTTP/1.1 ", 0) != 0) return -1;
  return std::stoi(reply.substr(9, 3));
}
std::string body_of(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

std::string http_request(const std::string& body, const std::string& headers,
                         const std::string& method = "POST",
                         const std::string& path = "/v1/terminal-events") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

constexpr const char* kTerminalA = "11111111-1111-4111-8111-111111111111";
constexpr const char* kTerminalB = "22222222-2222-4222-8222-222222222222";
constexpr const char* kTerminalForeign = "33333333-3333-4333-8333-333333333333";
constexpr const char* kTerminalStopped = "44444444-4444-4444-8444-444444444444";
constexpr const char* kTerminalCursor = "55555555-5555-4555-8555-555555555555";

class EventEndpoint : public ::testing::Test {
 protected:
  void SetUp() override { start(5s); }

  void start(std::chrono::steady_clock::duration wait) {
    app->set_frontend(frontend);
    app->start_runtime(2);
    runtime = std::shared_ptr<TerminalRuntime>(folder.runtime(app));
    auto seed = [&](const char* id, TerminalProvider provider, const char* device, bool live) {
      TerminalRecord r = testing::sample_record(id, 1000);
      r.provider = provider;
      r.device_id = device;
      r.status = TerminalStatus::running;
      runtime->records().put(r);
      runtime->sessions().set_token_for_test(id, std::string("tok-") + id[0]);
      if (live) runtime->sessions().insert_for_test(id, std::make_shared<TerminalSession>());
    };
    seed(kTerminalA, TerminalProvider::claude_code, "device-1", true);
    seed(kTerminalB, TerminalProvider::codex, "device-1", true);
    seed(kTerminalForeign, TerminalProvider::codex, "device-2", true);
    seed(kTerminalStopped, TerminalProvider::codex, "device-1", false);
    seed(kTerminalCursor, TerminalProvider::cursor, "device-1", true);

    auto listener = platform::bind_loopback_listener();
    ASSERT_TRUE(listener);
    ASSERT_TRUE(platform::set_nonblocking(listener->get()));
    auto address = platform::local_address(listener->get());
    ASSERT_TRUE(address);
    port = std::stoi(address->substr(address->rfind(':') + 1));
    TerminalEventReceiverOptions options;
    options.decision_wait = wait;
    receiver = spawn_terminal_event_receiver(app->runtime(), std::move(*listener), runtime, options);
    ASSERT_NE(receiver, nullptr);
  }

  void TearDown() override {
    if (receiver) receiver->stop();
    app->stop_runtime();
  }

  json envelope(const std::string& terminal = kTerminalA, const std::string& kind = "session.ended",
                const std::string& provider = "claude-code") {
    return json{{"schema", "zentravo.terminal-event.v1"},
                {"id", "ev-" + std::to_string(++next_id_)},
                {"occurredAt", "2026-01-01T00:00:00+00:00"},
                {"provider", provider},
                {"kind", kind},
                {"blocking", false},
                {"terminal", {{"id", terminal}}},
                {"session", json::object()},
                {"event", json::object()}};
  }

  // Every question slot taken: 128 blocking questions, each held open by its client.
  std::vector<std::unique_ptr<Client>> fill_question_slots() {
    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < 128; ++i) {
      const json e = envelope(kTerminalA, "input.permission-requested");
      waiting.push_back(std::make_unique<Client>(port, http_request(e.dump(), headers())));
    }
    return waiting;
  }

  std::string headers(const std::string& token = "tok-1") {
    return "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n";
  }

  std::string post(const std::string& body, const std::string& token = "tok-1") {
    Client c(port, http_request(body, headers(token)));
    return c.read_all();
  }
  int post_status(const json& body, const std::string& token = "tok-1") {
    return status_of(post(body.dump(), token));
  }

  std::size_t pending_count() { return runtime->questions().pending_count(); }
  std::size_t open_count() { return runtime->questions().open_event_ids().size(); }
  bool is_pending(const std::string& id) { return runtime->questions().pending_ids().count(id) == 1; }

  testing::DataFolder folder;
  std::shared_ptr<platform::App> app =
      std::make_shared<platform::App>(std::make_shared<platform::AppContext>());
  std::shared_ptr<RecordingFrontend> frontend = std::make_shared<RecordingFrontend>();
  std::shared_ptr<TerminalRuntime> runtime;
  std::shared_ptr<TerminalEventReceiver> receiver;
  int port = 0;

 private:
  int next_id_ = 0;
};

// Everything the framework refuses before the handler: route, method, media type, size, JSON, shape.
TEST_F(EventEndpoint, FrameworkRefusals) {
  const std::string good = envelope().dump();
  struct Row {
    std::string what;
    std::string request;
    int status;
    std::string body;
  };
  json no_blocking = envelope();
  no_blocking.erase("blocking");
  json blocking_text = envelope();
  blocking_text["blocking"] = "false";
  json no_terminal_id = envelope();
  no_terminal_id["terminal"] = json{{"scopeId", "x"}};
  std::string twice = good;
  twice.insert(1, R"("kind":"session.ended",)");
  const std::vector<Row> rows = {
      {"other path", http_request(good, headers(), "POST", "/v1/terminal-event"), 404, ""},
      {"other method", http_request("", headers(), "GET"), 405, ""},
      {"no content type", http_request(good, "Authorization: Bearer tok-1\r\n"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"text content type", http_request(good, "Content-Type: text/plain\r\n"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"too large", http_request(std::string(2 * 1024 * 1024 + 1, ' '), headers()), 413,
       "Failed to buffer the request body"},
      {"malformed JSON", http_request("{\"schema\":", headers()), 400,
       "Failed to parse the request body as JSON"},
      {"blocking missing", http_request(no_blocking.dump(), headers()), 422,
       "Failed to deserialize the JSON body into the target type"},
      {"blocking as text", http_request(blocking_text.dump(), headers()), 422,
       "Failed to deserialize the JSON body into the target type"},
      {"terminal without id", http_request(no_terminal_id.dump(), headers()), 422,
       "Failed to deserialize the JSON body into the target type"},
      {"member twice", http_request(twice, headers()), 422,
       "Failed to deserialize the JSON body into the target type"},
      {"json suffix type",
       http_request(good, "Authorization: Bearer tok-1\r\nContent-Type: application/x+json\r\n"), 202, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Client c(port, row.request);
    const std::string reply = c.read_all();
    EXPECT_EQ(status_of(reply), row.status) << reply;
    EXPECT_EQ(body_of(reply), row.body);
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  }
}

// The handler's checks in their order: each row fails exactly one check, after passing all before it.
TEST_F(EventEndpoint, HandlerChecksInOrder) {
  struct Row {
    std::string what;
    std::function<void(json&)> change;
    std::string token;
    int status;
  };
  const std::vector<Row> rows = {
      {"wrong schema before the token", [](json& e) { e["schema"] = "zentravo.terminal-event.v2"; }, "", 400},
      {"no token", [](json&) {}, "", 401},
      {"lower-case scheme word", [](json&) {}, "bearer tok-1", 401},
      {"wrong token", [](json&) {}, "Bearer tok-2", 401},
      {"header byte beyond ASCII", [](json&) {}, "Bearer tok-1\xC3\xA9", 401},
      {"tab in the header", [](json&) {}, "Bearer\ttok-1", 401},
      {"token of another terminal", [](json& e) { e["terminal"]["id"] = kTerminalB; }, "Bearer tok-1", 401},
      {"unknown terminal", [](json& e) { e["terminal"]["id"] = "nope"; }, "Bearer tok-1", 401},
      {"another device's terminal", [](json& e) { e["terminal"]["id"] = kTerminalForeign; }, "Bearer tok-3",
       400},
      {"terminal not running",
       [](json& e) {
         e["terminal"]["id"] = kTerminalStopped;
         e["provider"] = "codex";
       },
       "Bearer tok-4", 400},
      {"blank id", [](json& e) { e["id"] = " \t "; }, "Bearer tok-1", 400},
      {"id of 201 characters", [](json& e) { e["id"] = std::string(201, 'i'); }, "Bearer tok-1", 400},
      {"id with a line feed", [](json& e) { e["id"] = "a\nb"; }, "Bearer tok-1", 400},
      {"timestamp of 101 characters", [](json& e) { e["occurredAt"] = std::string(101, '1'); },
       "Bearer tok-1", 400},
      {"unknown kind", [](json& e) { e["kind"] = "turn.started"; }, "Bearer tok-1", 400},
      {"provider mismatch", [](json& e) { e["provider"] = "codex"; }, "Bearer tok-1", 400},
      {"session an array", [](json& e) { e["session"] = json::array(); }, "Bearer tok-1", 400},
      {"event a string", [](json& e) { e["event"] = "x"; }, "Bearer tok-1", 400},
      {"URL-mode elicitation",
       [](json& e) {
         e["kind"] = "input.elicitation-requested";
         e["event"] = {{"mode", "url"}};
       },
       "Bearer tok-1", 400},
      {"id of 200 characters with blanks around it",
       [](json& e) { e["id"] = " " + std::string(200, 'j') + " "; }, "Bearer tok-1", 202},
      {"kind with blanks around it", [](json& e) { e["kind"] = " turn.completed "; }, "Bearer tok-1", 202},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    json e = envelope();
    row.change(e);
    std::string head = "Content-Type: application/json\r\n";
    if (!row.token.empty()) head += "Authorization: " + row.token + "\r\n";
    Client c(port, http_request(e.dump(), head));
    const std::string reply = c.read_all();
    EXPECT_EQ(status_of(reply), row.status) << reply;
    EXPECT_EQ(body_of(reply), "");
  }
  // Only the two accepted events were recorded, normalised.
  const auto recent = runtime->questions().recent_events();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].id, std::string(200, 'j'));
  EXPECT_EQ(recent[1].kind, "turn.completed");
}

TEST_F(EventEndpoint, AcceptedEventIsNormalisedRecordedAndShown) {
  json e = envelope(kTerminalCursor, "input.permission-requested", "cursor");
  e["blocking"] = true;  // a cursor question never waits
  e["terminal"] = {{"id", kTerminalCursor}, {"scopeId", "forged"}, {"extra", 1}};
  e["event"] = {{"transcript_path", "/a"}, {"transcriptPath", "/b"}, {"tool", "Bash"}};
  e["unknown"] = "skipped";
  EXPECT_EQ(post_status(e, "tok-5"), 202);
  const auto shown = frontend->named("zentravo-terminal-provider-event");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].raw, R"({"schema":"zentravo.terminal-event.v1","id":")" + e["id"].get<std::string>() +
                              R"(","occurredAt":"2026-01-01T00:00:00+00:00","provider":"cursor",)"
                              R"("kind":"input.permission-requested","blocking":false,"terminal":{"id":")" +
                              std::string(kTerminalCursor) +
                              R"(","scopeId":"scope-1","channelId":"ch","workspaceId":"ws"},"session":{},)"
                              R"("event":{"tool":"Bash"}})");
  EXPECT_EQ(open_count(), 0u);
}

TEST_F(EventEndpoint, DuplicatesAcrossTerminalsAndTheRingOf4096) {
  json e = envelope();
  EXPECT_EQ(post_status(e), 202);
  EXPECT_EQ(post_status(e), 409);
  json other = envelope(kTerminalB, "session.ended", "codex");
  other["id"] = e["id"];
  EXPECT_EQ(post_status(other, "tok-2"), 409);  // the id alone decides, whatever the terminal

  // Fill the ring so that this id is the oldest of 4096; one more accepted event pushes it out.
  {
    ASSERT_EQ(runtime->questions().received_count(), 1u);
    for (int i = 0; runtime->questions().received_count() < 4096; ++i) {
      runtime->questions().seed_received_for_test(kTerminalA, "filler-" + std::to_string(i));
    }
  }
  EXPECT_EQ(post_status(e), 409);
  EXPECT_EQ(post_status(envelope()), 202);
  EXPECT_EQ(post_status(e), 202);
  EXPECT_EQ(runtime->questions().received_count(), 4096u);
}

TEST_F(EventEndpoint, AnswerBeforeTheDeadline) {
  json e = envelope(kTerminalA, "input.permission-requested");
  const std::string id = e["id"];
  Client waiting(port, http_request(e.dump(), headers()));
  ASSERT_TRUE(zentravo::testing::eventually([&] { return is_pending(id); }));
  EXPECT_EQ(open_count(), 1u);
  EXPECT_FALSE(waiting.answered());

  auto entry = runtime->questions().take_pending(id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->terminal_id, kTerminalA);
  EXPECT_EQ(entry->scope_id, "scope-1");
  EXPECT_EQ(entry->event_kind, "input.permission-requested");
  ASSERT_TRUE(
      send_provider_decision(entry->decision_sender, ProviderDecision{"deny", "not now", std::nullopt}));
  const std::string reply = waiting.read_all();
  EXPECT_EQ(status_of(reply), 200) << reply;
  EXPECT_NE(reply.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << reply;
  EXPECT_EQ(body_of(reply), R"({"action":"deny","message":"not now","content":null})");
  EXPECT_EQ(open_count(), 0u);
  const auto settled = frontend->named("zentravo-terminal-provider-event-settled");
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].raw,
            R"({"eventId":")" + id + R"(","terminalId":")" + kTerminalA + R"(","resolution":"answered"})");
}

TEST_F(EventEndpoint, ClientThatHangsUpWhileWaitingLeavesNothingBehind) {
  json e = envelope(kTerminalB, "input.permission-requested", "codex");
  const std::string id = e["id"];
  {
    Client waiting(port, http_request(e.dump(), headers("tok-2")));
    ASSERT_TRUE(zentravo::testing::eventually([&] { return is_pending(id); }));
  }
  ASSERT_TRUE(zentravo::testing::eventually([&] { return pending_count() == 0 && open_count() == 0; }));
  ASSERT_TRUE(zentravo::testing::eventually(
      [&] { return frontend->named("zentravo-terminal-provider-event-settled").size() == 1; }));
  EXPECT_EQ(frontend->named("zentravo-terminal-provider-event-settled")[0].payload["resolution"],
            "dismissed");
}

TEST_F(EventEndpoint, CapOf128WaitingQuestions) {
  std::vector<std::unique_ptr<Client>> waiting;
  std::vector<std::string> ids;
  for (int i = 0; i < 128; ++i) {
    json e = envelope(i % 2 ? kTerminalA : kTerminalB, "input.permission-requested",
                      i % 2 ? "claude-code" : "codex");
    ids.push_back(e["id"]);
    waiting.push_back(
        std::make_unique<Client>(port, http_request(e.dump(), headers(i % 2 ? "tok-1" : "tok-2"))));
  }
  ASSERT_TRUE(zentravo::testing::eventually([&] { return pending_count() == 128; }));

  json refused = envelope(kTerminalA, "input.elicitation-requested");
  EXPECT_EQ(post_status(refused), 429);
  EXPECT_EQ(post_status(envelope()), 202);  // events that do not wait still pass
  EXPECT_EQ(frontend->named("zentravo-terminal-provider-event").size(), 129u);

  // One client gives up: its question is cleared away, and the refused one may come again.
  waiting[5]->close();
  ASSERT_TRUE(zentravo::testing::eventually([&] { return pending_count() == 127; }));
  Client again(port, http_request(refused.dump(), headers()));
  ASSERT_TRUE(zentravo::testing::eventually([&] { return is_pending(refused["id"]); }));
  EXPECT_EQ(pending_count(), 128u);

  waiting.clear();
  again.close();
  ASSERT_TRUE(zentravo::testing::eventually([&] { return pending_count() == 0 && open_count() == 0; }));
  // The last request announces its settlement just after it has cleared its entries away.
  EXPECT_TRUE(zentravo::testing::eventually(
      [&] { return frontend->named("zentravo-terminal-provider-event-settled").size() >= 129u; }));
  EXPECT_EQ(frontend->named("zentravo-terminal-provider-event-settled").size(), 129u);
}

// A question posted again under the same id (once the first left the received ring) takes over the
// pending entry; the first request's end must not remove the second's entry.
TEST_F(EventEndpoint, RepostedQuestionKeepsItsOwnEntry) {
  json e = envelope(kTerminalA, "input.permission-requested");
  const std::string id = e["id"];
  Client first(port, http_request(e.dump(), headers()));
  ASSERT_TRUE(zentravo::testing::eventually([&] { return is_pending(id); }));
  runtime->questions().forget_received(id);
  Client second(port, http_request(e.dump(), headers()));
  // The first request's sender was replaced: it ends without an answer.
  const std::string first_reply = first.read_all();
  EXPECT_EQ(status_of(first_reply), 204) << first_reply;
  EXPECT_TRUE(is_pending(id));
  EXPECT_EQ(open_count(), 1u);

  auto entry = runtime->questions().take_pending(id);
  ASSERT_TRUE(entry);
  ASSERT_TRUE(
      send_provider_decision(entry->decision_sender, ProviderDecision{"allow", std::nullopt, std::nullopt}));
  const std::string reply = second.read_all();
  EXPECT_EQ(status_of(reply), 200) << reply;
  EXPECT_EQ(body_of(reply), R"({"action":"allow","message":null,"content":null})");
}

// The real hook process against the real endpoint: a claude-code permission question waits, the user's
// answer comes back as the agent's reply line.
TEST_F(EventEndpoint, HookProcessReceivesTheAnswer) {
  zentravo::testing::ProcessOptions options;
  options.env = {
      {"ZENTRAVO_TERMINAL_EVENTS_URL", "http://127.0.0.1:" + std::to_string(port) + "/v1/terminal-events"},
      {"ZENTRAVO_TERMINAL_EVENTS_TOKEN", "tok-1"},
      {"ZENTRAVO_TERMINAL_ID", kTerminalA},
      {"ZENTRAVO_CHANNEL_ID", std::nullopt},
      {"ZENTRAVO_WORKSPACE_ID", std::nullopt},
      {"ZENTRAVO_TERMINAL_EVENTS_DEBUG", "1"}};
  options.input = R"({"hook_event_name":"PermissionRequest","session_id":"s-1","tool_use_id":"tool-1",)"
                  R"("transcript_path":"/t","transcriptPath":"/u"})";
  zentravo::testing::ProcessResult result;
  std::thread hook([&] {
    result = zentravo::testing::run_process(
        {ZENTRAVO_DESKTOP_BIN, "--terminal-hook", "--provider", "claude-code", "--delivery", "blocking"},
        options);
  });
  std::string id;
  const bool waiting = zentravo::testing::eventually([&] {
    const auto pending = runtime->questions().pending_ids();
    if (pending.empty()) return false;
    id = *pending.begin();
    return true;
  });
  if (waiting) {
    auto entry = runtime->questions().take_pending(id);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(
        send_provider_decision(entry->decision_sender, ProviderDecision{"deny", "use the test suite", {}}));
  }
  hook.join();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"use the test suite"},)"
            R"("hookEventName":"PermissionRequest"}})"
            "\n");
  const auto shown = frontend->named("zentravo-terminal-provider-event");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(
      shown[0].payload["event"],
      json({{"hook_event_name", "PermissionRequest"}, {"session_id", "s-1"}, {"tool_use_id", "tool-1"}}));
  EXPECT_EQ(shown[0].payload["session"], json({{"id", "s-1"}}));
  EXPECT_EQ(shown[0].payload["blocking"], true);
}

// Connections that never send a request cannot crowd out the hooks: each newcomer pushes out the one
// that has been silent longest, so only a few are held, and the questions waiting for their answers
// are never among those pushed out.
TEST_F(EventEndpoint, SilentConnectionsArePushedOutForHooks) {
  (void)platform::raise_open_file_limit();  // the test's own 1,100 ends
  auto waiting = fill_question_slots();
  ASSERT_TRUE(zentravo::testing::eventually([&] { return pending_count() == 128; }));
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 1100; ++i) silent.push_back(std::make_unique<Client>(port, ""));

  EXPECT_EQ(post_status(envelope()), 202);
  std::size_t held = 0;
  EXPECT_TRUE(zentravo::testing::eventually([&] {
    held = static_cast<std::size_t>(
        std::count_if(silent.begin(), silent.end(), [](const auto& c) { return !c->answered(); }));
    return held <= kUnreadConnectionLimit;
  })) << held
      << " silent connections still held";
  EXPECT_EQ(pending_count(), 128u);
  EXPECT_TRUE(std::none_of(waiting.begin(), waiting.end(), [](const auto& c) { return c->answered(); }));
}

// The checks have threads of their own: with every thread of the blocking pool taken (terminal commands
// that wait, fetches that never get an answer), a hook's event is still taken at once.
TEST_F(EventEndpoint, EventsAreTakenWhileTheBlockingPoolIsFull) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 16; ++i) boost::asio::post(app->blocking_pool(), [released] { released.wait(); });
  const auto before = std::chrono::steady_clock::now();
  const int status = post_status(envelope());
  const auto took = std::chrono::steady_clock::now() - before;
  release.set_value();
  EXPECT_EQ(status, 202);
  EXPECT_LT(took, 2s);
}

// A flood of complete requests without a token, about 220 a second, whose senders neither read their
// replies nor close their ends for seconds: the real hook program's events posted meanwhile all get
// through. Each request is answered and its connection closed at once, and the hooks' places are not
// the flood's to take.
TEST_F(EventEndpoint, HookEventsGetThroughAFloodOfRequestsWithoutAToken) {
  (void)platform::raise_open_file_limit();  // the flood's ends, each kept three seconds
  const std::string tokenless = http_request(envelope().dump(), "Content-Type: application/json\r\n");
  std::atomic<bool> flooding{true};
  std::size_t sent = 0;
  std::thread flood([&] {
    using Clock = std::chrono::steady_clock;
    std::deque<std::pair<Clock::time_point, std::unique_ptr<Client>>> open;
    auto next = Clock::now();
    const auto end = next + 30s;
    while (flooding && Clock::now() < end) {
      open.emplace_back(Clock::now(), std::make_unique<Client>(port, tokenless));
      ++sent;
      while (!open.empty() && Clock::now() - open.front().first > 3s) open.pop_front();
      next += 4500us;
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(1500ms);  // well past the point where lingering replies filled every place

  zentravo::testing::ProcessOptions options;
  options.env = {
      {"ZENTRAVO_TERMINAL_EVENTS_URL", "http://127.0.0.1:" + std::to_string(port) + "/v1/terminal-events"},
      {"ZENTRAVO_TERMINAL_EVENTS_TOKEN", "tok-1"},
      {"ZENTRAVO_TERMINAL_ID", kTerminalA},
      {"ZENTRAVO_CHANNEL_ID", std::nullopt},
      {"ZENTRAVO_WORKSPACE_ID", std::nullopt},
      {"ZENTRAVO_TERMINAL_EVENTS_DEBUG", "1"}};
  options.input = R"({"hook_event_name":"Stop","session_id":"s-1"})";
  std::vector<std::string> failures;
  for (int i = 0; i < 20; ++i) {
    const auto result = zentravo::testing::run_process(
        {ZENTRAVO_DESKTOP_BIN, "--terminal-hook", "--provider", "claude-code"}, options);
    if (result.exit_code != 0 || !result.err.empty()) failures.push_back(result.err);
    std::this_thread::sleep_for(50ms);
  }
  flooding = false;
  flood.join();

  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(frontend->named("zentravo-terminal-provider-event").size(), 20u);
  EXPECT_GE(sent, 400u) << "the flood did not run at its rate";
}

// When every hook's place is taken (questions waiting, events held up in their checks), a newcomer
// with a live token is closed at once, without an answer, and is served again once room is made; a
// request without a token is still answered meanwhile, as it never needs a hook's place.
TEST_F(EventEndpoint, HookIsClosedWhenEveryHookPlaceIsTaken) {
  auto waiting = fill_question_slots();
  ASSERT_TRUE(zentravo::testing::eventually([&] { return pending_count() == 128; }));
  std::vector<std::unique_ptr<Client>> held;
  {
    // The operation lock keeps every event in its checks.
    auto operation = runtime->begin_operation();
    for (std::size_t i = 0; i < kHookConnectionLimit - kPendingDecisionLimit; ++i) {
      held.push_back(std::make_unique<Client>(port, http_request(envelope().dump(), headers())));
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(std::none_of(held.begin(), held.end(), [](const auto& c) { return c->answered(); }));

    Client newcomer(port, http_request(envelope().dump(), headers()));
    EXPECT_EQ(newcomer.read_all(2s), "");
    Client tokenless(port, http_request(envelope().dump(), "Content-Type: application/json\r\n"));
    EXPECT_EQ(status_of(tokenless.read_all(2s)), 401);
  }
  for (auto& c : held) EXPECT_EQ(status_of(c->read_all()), 202);
  EXPECT_TRUE(zentravo::testing::eventually([&] { return post_status(envelope()) == 202; }));
}

class EventEndpointShortWait : public EventEndpoint {
 protected:
  void SetUp() override { start(300ms); }
};

TEST_F(EventEndpointShortWait, UnansweredQuestionEndsWith204AndIsDismissed) {
  json e = envelope(kTerminalA, "input.elicitation-requested");
  const std::string reply = post(e.dump());
  EXPECT_EQ(status_of(reply), 204) << reply;
  EXPECT_EQ(body_of(reply), "");
  EXPECT_EQ(pending_count(), 0u);
  EXPECT_EQ(open_count(), 0u);
  const auto settled = frontend->named("zentravo-terminal-provider-event-settled");
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].payload["resolution"], "dismissed");
}

// An answer that took the question off the pending list just before the wait ran out, and hands it over
// just after: the agent gets it, as the answering side was told.
TEST_F(EventEndpointShortWait, AnswerTakenBeforeTheDeadlineAndSentAfterItReachesTheAgent) {
  json e = envelope(kTerminalA, "input.permission-requested");
  const std::string id = e["id"];
  Client waiting(port, http_request(e.dump(), headers()));
  ASSERT_TRUE(zentravo::testing::eventually([&] { return is_pending(id); }));
  auto entry = runtime->questions().take_pending(id);
  ASSERT_TRUE(entry);
  std::this_thread::sleep_for(800ms);  // well past the 300 ms wait
  EXPECT_FALSE(waiting.answered());
  ASSERT_TRUE(
      send_provider_decision(entry->decision_sender, ProviderDecision{"allow", std::nullopt, std::nullopt}));
  const std::string reply = waiting.read_all();
  EXPECT_EQ(status_of(reply), 200) << reply;
  EXPECT_EQ(body_of(reply), R"({"action":"allow","message":null,"content":null})");
  EXPECT_EQ(open_count(), 0u);
}

class EventEndpointNoWait : public EventEndpoint {
 protected:
  void SetUp() override { start(0ms); }
};

// The answer is handed over while the question is being recorded, so it is there before the wait
// starts, when the deadline has already passed: it still counts.
TEST_F(EventEndpointNoWait, AnswerThatIsThereAtTheDeadlineCounts) {
  frontend->on_event = [this](const std::string& name, const json& payload) {
    if (name != "zentravo-terminal-provider-event") return;
    auto entry = runtime->questions().take_pending(payload["id"]);
    if (entry)
      send_provider_decision(entry->decision_sender, ProviderDecision{"cancel", std::nullopt, std::nullopt});
  };
  const std::string reply = post(envelope(kTerminalA, "input.elicitation-requested").dump());
  EXPECT_EQ(status_of(reply), 200) << reply;
  EXPECT_EQ(body_of(reply), R"({"action":"cancel","message":null,"content":null})");
  EXPECT_EQ(frontend->named("zentravo-terminal-provider-event-settled")[0].payload["resolution"], "answered");
}

}  // namespace
}  // namespace zentravo::terminals::event_endpoint_test

#include "terminals/runtime/questions/event_endpoint.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <list>
#include <mutex>
#include <variant>

#include "common/json_reader.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "platform/os/sys.hpp"
#include "terminals/runtime/questions/provider_event_intake.hpp"
#include "terminals/runtime/questions/provider_questions.hpp"
#include "terminals/runtime/terminal_guards.hpp"

namespace zentravo::terminals {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// How long a wait that ran out gives an answer already on its way to arrive.
constexpr auto kHandOverWait = 5s;

// ---------------------------------------------------------------------------------------------------
// The checks.

// The bearer token of a header value: only visible ASCII and tabs count, and the scheme word is
// compared as written.
std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization) {
  if (!authorization) return std::nullopt;
  for (unsigned char c : *authorization) {
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return std::nullopt;
  }
  constexpr std::string_view scheme = "Bearer ";
  if (!authorization->starts_with(scheme)) return std::nullopt;
  return authorization->substr(scheme.size());
}

bool decides_blocking(std::string_view kind, TerminalProvider provider) {
  if (kind == "input.permission-requested") {
    return provider == TerminalProvider::claude_code || provider == TerminalProvider::codex;
  }
  return kind == "input.elicitation-requested" && provider == TerminalProvider::claude_code;
}

// A reply without a wait: 202 or a refusal.
TerminalEventVerdict reply(unsigned status) {
  return TerminalEventVerdict{status, std::nullopt};
}

// ---------------------------------------------------------------------------------------------------
// Connection bounds.

// The connections the endpoint holds: the hooks' (their head carried a live token), counted, and the
// others (oldest first), which may be pushed out. Admission runs on the acceptor's strand; each
// connection moves on and leaves from its own.
class ConnectionBoard {
 public:
  struct Slot {
    asio::any_io_executor executor;  // the connection's strand; its socket is touched only there
    tcp::socket* socket = nullptr;   // while its coroutine runs
    std::list<std::shared_ptr<Slot>>::iterator other_at;
    bool other = true;  // among the others, not yet pushed out
    bool hook = false;
  };

  // A place among the others for a new connection on `executor`. When they are all taken, the one that
  // has held its place longest is pushed out: its socket is closed.
  std::shared_ptr<Slot> admit(asio::any_io_executor executor) {
    std::shared_ptr<Slot> pushed_out;
    auto slot = std::make_shared<Slot>();
    slot->executor = std::move(executor);
    {
      std::lock_guard lock(mutex_);
      if (others_.size() >= kUnreadConnectionLimit) {
        pushed_out = others_.front();
        drop_other(*pushed_out);
      }
      slot->other_at = others_.insert(others_.end(), slot);
    }
    if (pushed_out) {
      asio::post(pushed_out->executor, [pushed_out] {
        if (pushed_out->socket == nullptr) return;
        beast::error_code ignored;
        pushed_out->socket->close(ignored);
      });
    }
    return slot;
  }

  // Moves a connection whose head carried a live token to the hooks' places, out of reach of pushing
  // out; false when they are all taken, or the connection was already pushed out.
  bool make_hook(Slot& slot) {
    std::lock_guard lock(mutex_);
    if (slot.hook) return true;
    if (!slot.other || hooks_ >= kHookConnectionLimit) return false;
    drop_other(slot);
    slot.hook = true;
    ++hooks_;
    return true;
  }

  void leave(Slot& slot) {
    std::lock_guard lock(mutex_);
    drop_other(slot);
    if (slot.hook) --hooks_;
    slot.hook = false;
  }

 private:
  void drop_other(Slot& slot) {
    if (!slot.other) return;
    slot.other = false;
    others_.erase(slot.other_at);
  }

  std::mutex mutex_;
  std::list<std::shared_ptr<Slot>> others_;
  std::size_t hooks_ = 0;
};

// A connection's place on the board, for the life of its coroutine.
class ConnectionTicket {
 public:
  ConnectionTicket(std::shared_ptr<ConnectionBoard> board, std::shared_ptr<ConnectionBoard::Slot> slot,
                   tcp::socket& socket)
      : board_(std::move(board)), slot_(std::move(slot)) {
    slot_->socket = &socket;
  }
  ConnectionTicket(const ConnectionTicket&) = delete;
  ConnectionTicket& operator=(const ConnectionTicket&) = delete;
  ~ConnectionTicket() {
    slot_->socket = nullptr;
    board_->leave(*slot_);
  }

  bool make_hook() { return board_->make_hook(*slot_); }

 private:
  std::shared_ptr<ConnectionBoard> board_;
  std::shared_ptr<ConnectionBoard::Slot> slot_;
};

// ---------------------------------------------------------------------------------------------------
// HTTP.

struct Shared {
  std::shared_ptr<TerminalRuntime> runtime;
  TerminalEventReceiverOptions options;
  asio::any_io_executor check_executor;  // where the blocking checks run
  bool checks_inline = false;
};

std::string_view header_text(beast::string_view v) {
  return std::string_view(v.data(), v.size());
}

// "application/json" or any application type with the "+json" suffix, parameters allowed, compared
// without regard to case.
bool is_json_content_type(std::string_view value) {
  for (unsigned char c : value) {
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
  }
  std::string essence = ascii_lowercase(trim_white_space(value.substr(0, value.find(';'))));
  const auto slash = essence.find('/');
  if (slash == std::string::npos || essence.substr(0, slash) != "application") return false;
  const std::string subtype = essence.substr(slash + 1);
  if (subtype.empty() || subtype.find_first_of(" \t/") != std::string::npos) return false;
  if (subtype == "json") return true;
  const auto plus = subtype.rfind('+');
  return plus != std::string::npos && plus > 0 && subtype.substr(plus + 1) == "json";
}

// How much of the request was read when the reply goes out.
enum class RequestRead { whole, partly };

// Lets the peer read the reply before the connection goes: a close with unread request bytes would
// reset it and could destroy the reply in flight. Only for replies given before the body was read; the
// connection stays among those that may be pushed out meanwhile.
asio::awaitable<void> close_gracefully(beast::tcp_stream& stream, std::chrono::steady_clock::duration limit) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(limit);
  std::array<char, 4096> scratch;
  std::size_t drained = 0;
  while (drained < 4 * kTerminalEventBodyLimit) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kUseTuple);
    if (ec) break;
    drained += n;
  }
  stream.socket().close(ignored);
}

// Writes the reply and closes the connection. With the whole request read, nothing is left for a close
// to reset, so the connection ends at once, whether or not the client ever reads its reply or closes.
asio::awaitable<void> send_reply(beast::tcp_stream& stream, const Shared& shared, RequestRead read,
                                 http::status status, std::string body = {},
                                 std::string_view content_type = {}) {
  http::response<http::string_body> res{status, 11};
  res.keep_alive(false);
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  res.prepare_payload();
  stream.expires_after(shared.options.transfer_limit);
  auto [ec, n] = co_await http::async_write(stream, res, kUseTuple);
  beast::error_code ignored;
  if (ec || read == RequestRead::whole) {
    stream.socket().close(ignored);
    co_return;
  }
  co_await close_gracefully(stream, 2s);
}

asio::awaitable<void> send_text(beast::tcp_stream& stream, const Shared& shared, RequestRead read,
                                http::status status, std::string_view text) {
  co_await send_reply(stream, shared, read, status, std::string(text), "text/plain; charset=utf-8");
}

// The wait's first branch: until a decision is there, the sender is gone or the deadline passes. The
// wake-up from the answering thread is posted onto this strand, so it cannot slip in between the
// readiness check and the timer wait.
asio::awaitable<void> wait_until_ready(std::shared_ptr<asio::steady_timer> timer, DecisionWait& wait) {
  for (;;) {
    if (wait.receiver.ready()) co_return;
    auto [ec] = co_await timer->async_wait(kUseTuple);
    if (!ec) co_return;  // deadline
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

// The wait's second branch: ends when the client goes away. A hook sends nothing after its request, so
// any bytes that still come are dropped.
asio::awaitable<void> watch_hangup(tcp::socket& socket) {
  std::array<char, 512> scratch;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kUseTuple);
    if (ec) co_return;
  }
}

// The decision, when one arrived while the client was still there to be told.
asio::awaitable<std::optional<ProviderDecision>> await_decision(TerminalRuntime& runtime,
                                                                beast::tcp_stream& stream, DecisionWait& wait,
                                                                std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  timer->expires_after(limit);
  wait.receiver.on_ready([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
  stream.expires_never();
  auto which = co_await (wait_until_ready(timer, wait) || watch_hangup(stream.socket()));
  if (which.index() == 1) co_return std::nullopt;  // hung up: no decision can reach the agent now
  if (!wait.receiver.ready() && !runtime.questions().take_pending(wait.event_id, wait.serial)) {
    // The deadline passed just as an answer took the question off the pending list: that answer is
    // being handed over (or dropped) right now. Waiting for it keeps the user from being told the
    // agent has the answer while the agent is told there is none.
    timer->expires_after(kHandOverWait);
    which = co_await (wait_until_ready(timer, wait) || watch_hangup(stream.socket()));
    if (which.index() == 1) co_return std::nullopt;
  }
  co_return wait.receiver.try_take();
}

asio::awaitable<TerminalEventVerdict> run_checks(const Shared& shared,
                                                 std::optional<std::string> authorization,
                                                 ProviderEventEnvelope envelope) {
  auto body = [&]() -> TerminalEventVerdict {
    try {
      std::optional<std::string_view> auth;
      if (authorization) auth = *authorization;
      return receive_terminal_event(*shared.runtime, auth, std::move(envelope));
    } catch (...) {
      return reply(500);
    }
  };
  if (shared.checks_inline) co_return body();
  co_return co_await asio::co_spawn(
      shared.check_executor, [&]() -> asio::awaitable<TerminalEventVerdict> { co_return body(); },
      asio::use_awaitable);
}

// The answer to a request whose head carried no live token, decided from the body without the
// runtime's operation lock: the schema is checked before the token, as the handler does. None when the
// token has become valid meanwhile (its terminal was launched), and the request must be checked in full.
std::optional<http::status> refusal_without_token(const Shared& shared, std::optional<std::string_view> token,
                                                  const ProviderEventEnvelope& envelope) {
  if (envelope.schema != kTerminalEventSchema) return http::status::bad_request;
  if (!token || !shared.runtime->sessions().token_matches(envelope.terminal.id, std::string(*token)))
    return http::status::unauthorized;
  return std::nullopt;
}

// A request the endpoint answers without the checks: the status, and the plain text that explains it
// (empty: a reply without a body).
struct Refusal {
  http::status status;
  std::string_view text;
};

constexpr std::string_view kBodyNotBufferedText = "Failed to buffer the request body";

// The head's chain of checks, in the order a router takes them: the path, the method, the content type,
// the announced length. None when the request may go on to its body.
std::optional<Refusal> refuse_head(const http::request_parser<http::string_body>& parser) {
  const auto& head = parser.get();
  std::string_view target = header_text(head.target());
  target = target.substr(0, target.find('?'));
  if (target != kTerminalEventsPath) return Refusal{http::status::not_found, {}};
  if (head.method() != http::verb::post) return Refusal{http::status::method_not_allowed, {}};
  auto content_type = head.find(http::field::content_type);
  if (content_type == head.end() || !is_json_content_type(header_text(content_type->value()))) {
    return Refusal{http::status::unsupported_media_type,
                   "Expected request with `Content-Type: application/json`"};
  }
  if (auto length = parser.content_length(); length && *length > kTerminalEventBodyLimit) {
    return Refusal{http::status::payload_too_large, kBodyNotBufferedText};
  }
  return std::nullopt;
}

// How reading the body ended, as the reply to give: none when the whole body was read.
std::optional<Refusal> refuse_body_read(beast::error_code ec) {
  if (ec == http::error::body_limit) return Refusal{http::status::payload_too_large, kBodyNotBufferedText};
  if (ec) return Refusal{http::status::bad_request, kBodyNotBufferedText};
  return std::nullopt;
}

// The envelope the body carries, or why it carries none. Takes the request, so the body and its tree go
// before any wait: only the envelope is kept.
std::variant<ProviderEventEnvelope, Refusal> read_envelope(http::request<http::string_body> request) {
  auto document = parse_json(request.body());
  if (!document) return Refusal{http::status::bad_request, "Failed to parse the request body as JSON"};
  auto read = read_provider_event_envelope(*document);
  if (!read) {
    return Refusal{http::status::unprocessable_entity,
                   "Failed to deserialize the JSON body into the target type"};
  }
  return std::move(*read);
}

std::optional<std::string> authorization_of(const http::request_header<>& head) {
  if (auto field = head.find(http::field::authorization); field != head.end()) {
    return std::string(header_text(field->value()));
  }
  return std::nullopt;
}

asio::awaitable<void> send_refusal(beast::tcp_stream& stream, const Shared& shared, RequestRead read,
                                   const Refusal& refusal) {
  if (refusal.text.empty()) {
    co_await send_reply(stream, shared, read, refusal.status);
  } else {
    co_await send_text(stream, shared, read, refusal.status, refusal.text);
  }
}

// Ends a connection that gets no reply.
void drop_connection(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().close(ignored);
}

// Runs the checks on a request that holds a hook's place, waits for the user's decision when the event
// asks for one, and replies.
asio::awaitable<void> answer_event(beast::tcp_stream& stream, const Shared& shared,
                                   std::optional<std::string> authorization, ProviderEventEnvelope envelope) {
  TerminalEventVerdict verdict = co_await run_checks(shared, std::move(authorization), std::move(envelope));
  if (!verdict.wait) {
    co_await send_reply(stream, shared, RequestRead::whole, static_cast<http::status>(verdict.status));
    co_return;
  }

  DecisionWait& wait = *verdict.wait;
  std::optional<ProviderDecision> decision;
  try {
    decision = co_await await_decision(*shared.runtime, stream, wait, shared.options.decision_wait);
  } catch (...) {
    // Counts as no decision; the question must still be cleared away below.
  }
  finish_decision_wait(*shared.runtime, wait, decision.has_value());
  if (decision) {
    std::string json;
    if (write_provider_decision_json(*decision, json)) {
      co_await send_reply(stream, shared, RequestRead::whole, http::status::ok, std::move(json),
                          "application/json");
      co_return;
    }
  }
  co_await send_reply(stream, shared, RequestRead::whole, http::status::no_content);
}

asio::awaitable<void> serve_connection(beast::tcp_stream stream, std::shared_ptr<Shared> shared,
                                       std::shared_ptr<ConnectionBoard> board,
                                       std::shared_ptr<ConnectionBoard::Slot> slot) {
  ConnectionTicket ticket(std::move(board), std::move(slot), stream.socket());
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(boost::none);  // judged after the route and the content type, as a router would
  stream.expires_after(shared->options.transfer_limit);
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kUseTuple); ec) {
    drop_connection(stream);
    co_return;
  }
  if (auto refusal = refuse_head(parser)) {
    co_await send_refusal(stream, *shared, RequestRead::partly, *refusal);
    co_return;
  }
  std::optional<std::string> authorization = authorization_of(parser.get());
  const std::optional<std::string_view> token = bearer_token(authorization);
  // A hook's head carries a live token: its request gets one of the hooks' places before its body is
  // read. Any other request keeps a place that may be pushed out, and is refused without the checks.
  const bool hook = token && shared->runtime->sessions().any_token_matches(std::string(*token));
  if (hook && !ticket.make_hook()) {
    drop_connection(stream);
    co_return;
  }
  parser.body_limit(kTerminalEventBodyLimit);
  if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
      auto refusal = refuse_body_read(ec)) {
    co_await send_refusal(stream, *shared, RequestRead::partly, *refusal);
    co_return;
  }
  auto envelope = read_envelope(parser.release());
  if (auto* refusal = std::get_if<Refusal>(&envelope)) {
    co_await send_refusal(stream, *shared, RequestRead::whole, *refusal);
    co_return;
  }
  auto& event = std::get<ProviderEventEnvelope>(envelope);
  if (!hook) {
    if (auto refusal = refusal_without_token(*shared, token, event)) {
      co_await send_reply(stream, *shared, RequestRead::whole, *refusal);
      co_return;
    }
    if (!ticket.make_hook()) {
      drop_connection(stream);
      co_return;
    }
  }
  co_await answer_event(stream, *shared, std::move(authorization), std::move(event));
}

// accept4 with SOCK_CLOEXEC: Asio's accept leaves the descriptor inheritable, and an agent that inherited
// a hook's connection would keep that hook from ever seeing the end of its answer.
platform::SysResult<platform::UniqueFd> accept_cloexec(int listener) {
  return platform::sys::accept(listener, platform::sys::Blocking::non_blocking);
}

bool accept_error_is_transient(int error) {
  switch (error) {
    case EAGAIN:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

class Receiver final : public TerminalEventReceiver {
 public:
  Receiver(asio::io_context& io, tcp::acceptor acceptor)
      : io_(io), acceptor_(std::move(acceptor)), board_(std::make_shared<ConnectionBoard>()) {}

  void stop() override {
    asio::post(acceptor_.get_executor(), [self = self_.lock()] {
      if (!self) return;
      self->stopping_ = true;
      beast::error_code ignored;
      self->acceptor_.cancel(ignored);
      self->acceptor_.close(ignored);
    });
  }

  asio::awaitable<void> run(std::shared_ptr<Shared> shared) {
    asio::steady_timer backoff(acceptor_.get_executor());
    for (;;) {
      auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, kUseTuple);
      if (stopping_) co_return;
      if (ec) {
        log_problem("desktop terminals", "event receiver stopped: " + ec.message());
        co_return;
      }
      auto accepted = accept_cloexec(acceptor_.native_handle());
      if (!accepted) {
        const int error = accepted.error().number;
        if (error == EAGAIN || error == EWOULDBLOCK) continue;
        if (!accept_error_is_transient(error)) {
          log_problem("desktop terminals", "event receiver stopped: " + os_error_text(error));
          co_return;
        }
        // Out of descriptors or a connection gone before it was taken: try again shortly.
        backoff.expires_after(100ms);
        co_await backoff.async_wait(kUseTuple);
        continue;
      }
      auto strand = asio::make_strand(io_);
      tcp::socket socket(strand);
      beast::error_code assigned;
      socket.assign(tcp::v4(), accepted->get(), assigned);
      if (assigned) continue;
      ignore_result(accepted->release(), "the socket owns the descriptor now");
      auto slot = board_->admit(strand);
      asio::co_spawn(
          strand, serve_connection(beast::tcp_stream(std::move(socket)), shared, board_, std::move(slot)),
          [](std::exception_ptr failure) {
            // A connection's failure ends that connection only, and is said.
            if (!failure) return;
            try {
              std::rethrow_exception(failure);
            } catch (const std::exception& e) {
              log_problem("desktop terminals", std::string("event connection failed: ") + e.what());
            } catch (...) {
              log_problem("desktop terminals", "event connection failed");
            }
          });
    }
  }

  std::weak_ptr<Receiver> self_;

 private:
  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::shared_ptr<ConnectionBoard> board_;
  bool stopping_ = false;
};

}  // namespace

TerminalEventVerdict receive_terminal_event(TerminalRuntime& runtime,
                                            std::optional<std::string_view> authorization,
                                            ProviderEventEnvelope envelope) {
  if (envelope.schema != kTerminalEventSchema) return reply(400);
  const std::optional<std::string_view> token = bearer_token(authorization);

  auto operation = runtime.begin_operation();
  if (!token || !runtime.sessions().token_matches(envelope.terminal.id, std::string(*token)))
    return reply(401);
  auto record = clone_terminal_record(runtime, envelope.terminal.id);
  if (!record || record->device_id != runtime.terminal_device_id) return reply(400);  // terminal not found
  if (!has_running_session(runtime, record->id)) return reply(400);  // terminal is not running

  auto id = validate_identifier(envelope.id, "event ID", 200);
  auto occurred_at = validate_identifier(envelope.occurred_at, "event timestamp", 100);
  auto kind = validate_identifier(envelope.kind, "event kind", 100);
  if (!id || !occurred_at || !kind) return reply(400);
  envelope.id = std::move(*id);
  envelope.occurred_at = std::move(*occurred_at);
  envelope.kind = std::move(*kind);
  if (!is_terminal_event_kind(envelope.kind)) return reply(400);  // unsupported terminal event kind
  const std::string_view provider = to_text(record->provider);
  if (envelope.provider != provider) return reply(400);  // provider did not match its terminal
  if (!envelope.session.is_object() || !envelope.event.is_object()) return reply(400);
  if (envelope.kind == "input.elicitation-requested") {
    auto mode = envelope.event.find("mode");
    if (mode != envelope.event.end() && mode->is_string() && mode->get_ref<const std::string&>() == "url") {
      return reply(400);  // URL-mode elicitation remains in the provider browser flow
    }
  }
  envelope.event.erase("transcript_path");
  envelope.event.erase("transcriptPath");
  envelope.provider = std::string(provider);
  envelope.terminal =
      ProviderEventTarget{record->id, record->scope_id, record->channel_id, record->workspace_id};
  envelope.blocking = decides_blocking(envelope.kind, record->provider);

  if (!runtime.questions().enter_received(envelope.terminal.id, envelope.id)) return reply(409);

  const std::set<std::string> settled = runtime.questions().settled_ids();
  settle_answered_questions(runtime, envelope, settled);

  if (!envelope.blocking) {
    record_provider_event(runtime, envelope);
    return reply(202);
  }

  if (runtime.questions().pending_count() >= kPendingDecisionLimit) {
    runtime.questions().forget_received(envelope.id);
    return reply(429);
  }
  auto [sender, receiver] = make_oneshot<ProviderDecision>();
  const std::uint64_t serial = next_pending_decision_serial();
  // A question posted again under the same id replaces the older one, whose request wakes unanswered.
  runtime.questions().post_pending(
      envelope.id, PendingDecision{record->id, record->scope_id, envelope.kind, std::move(sender), serial});
  record_provider_event(runtime, envelope);
  return TerminalEventVerdict{0,
                              DecisionWait{std::move(receiver), envelope.id, envelope.terminal.id, serial}};
}

void finish_decision_wait(TerminalRuntime& runtime, DecisionWait& wait, bool answered) {
  wait.receiver.close();
  runtime.questions().end_wait(wait.event_id, wait.serial);
  settle_provider_event(runtime, wait.event_id, wait.terminal_id,
                        answered ? ProviderEventResolution::answered : ProviderEventResolution::dismissed);
}

std::shared_ptr<TerminalEventReceiver> spawn_terminal_event_receiver(asio::io_context& io,
                                                                     platform::UniqueFd listener,
                                                                     std::shared_ptr<TerminalRuntime> runtime,
                                                                     TerminalEventReceiverOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->options = options;
  if (auto app = runtime->app.lock()) {
    shared->check_executor = app->endpoint_pool().get_executor();
  } else {
    shared->checks_inline = true;
  }
  shared->runtime = std::move(runtime);

  auto strand = asio::make_strand(io);
  tcp::acceptor acceptor(strand);
  beast::error_code ec;
  acceptor.assign(tcp::v4(), listener.get(), ec);
  if (!ec) {
    ignore_result(listener.release(), "the acceptor owns the descriptor now");
    acceptor.non_blocking(true, ec);
  }
  if (ec) {
    log_problem("desktop terminals", "event receiver failed to start: " + ec.message());
    return nullptr;
  }
  auto receiver = std::make_shared<Receiver>(io, std::move(acceptor));
  receiver->self_ = receiver;
  asio::co_spawn(strand, receiver->run(shared), [receiver](std::exception_ptr) {
    // The receiver keeps itself alive while it serves; nothing escapes onto the runtime's threads.
  });
  return receiver;
}

}  // namespace zentravo::terminals

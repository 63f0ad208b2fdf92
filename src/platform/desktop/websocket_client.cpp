#include "platform/desktop/websocket_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <mutex>
#include <tuple>
#include <utility>

#include "common/result.hpp"
#include "platform/desktop/network_overrides.hpp"
#include "platform/desktop/root_certificates.hpp"

namespace zentravo::platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;

// Inbound messages waiting for the consumer; a reader that gets this far ahead waits, so a peer that
// floods the link cannot grow the queue without bound.
constexpr std::size_t kInboundQueueLength = 64;
// How long a close waits for the peer's answering close frame before the socket is dropped anyway.
constexpr std::chrono::seconds kCloseWait{5};
constexpr std::size_t kCloseReasonLimit = 123;

// What the caller learns of a failed open: a broken or unreachable network is worth retrying the same
// way as a refused connection, while TLS and protocol failures say something about the peer itself.
WebSocketOpenFailure::Kind classify(const error_code& ec) {
  const auto& category = ec.category();
  if (category == boost::system::system_category() || category == asio::error::get_misc_category() ||
      category == asio::error::get_netdb_category() || category == asio::error::get_addrinfo_category() ||
      ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message ||
      ec == ssl::error::stream_truncated || ec == beast::error::timeout)
    return WebSocketOpenFailure::Kind::network;
  return WebSocketOpenFailure::Kind::other;
}

WebSocketOpenFailure failure(WebSocketOpenFailure::Kind kind, std::string text) {
  return WebSocketOpenFailure{kind, 0, std::move(text)};
}

bool is_terminal(const WebSocketMessage& message) {
  return message.kind == WebSocketMessage::Kind::close || message.kind == WebSocketMessage::Kind::ended ||
         message.kind == WebSocketMessage::Kind::error;
}

using Inbound = asio::experimental::concurrent_channel<void(error_code, WebSocketMessage)>;
using WriteToken = asio::experimental::concurrent_channel<void(error_code)>;

struct Target {
  bool secure = false;
  std::string host;          // for SNI and the certificate check: no brackets, percent-decoded
  std::string port;          // as the URL names it, or the scheme's default
  std::string host_header;   // the URL's authority without user information
  std::string resource;      // path and query
  std::string connect_host;  // where the TCP connection goes
  std::string connect_port;
};

std::variant<Target, WebSocketOpenFailure> read_target(const std::string& url,
                                                       const NetworkOverrides& overrides) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return failure(WebSocketOpenFailure::Kind::other, "invalid WebSocket URL: " + parsed.error().message());
  const auto& u = *parsed;
  Target target;
  const auto scheme = u.scheme();
  if (scheme == "wss") {
    target.secure = true;
  } else if (scheme != "ws") {
    return failure(WebSocketOpenFailure::Kind::other,
                   "`" + std::string(scheme) + "` is not a WebSocket scheme");
  }
  if (!u.has_authority() || u.encoded_host().empty())
    return failure(WebSocketOpenFailure::Kind::other, "the WebSocket URL names no host");
  target.host = u.host_address();
  target.port = u.has_port() ? std::string(u.port()) : (target.secure ? "443" : "80");
  target.host_header = std::string(u.encoded_host_and_port());
  target.resource = std::string(u.encoded_target());
  if (target.resource.empty() || target.resource.front() != '/') target.resource.insert(0, "/");
  target.connect_host = target.host;
  target.connect_port = target.port;
  if (auto mapped = overrides.loopback_ports.find(target.host); mapped != overrides.loopback_ports.end()) {
    target.connect_host = "127.0.0.1";
    target.connect_port = std::to_string(mapped->second);
  }
  return target;
}

// How a sent message is framed: as UTF-8 text or as bytes.
enum class MessageType { text, binary };

}  // namespace

// Shared by the connection's handle, its reader and whatever socket work is in flight; every use of the
// socket runs on `strand`.
struct WebSocketConnection::State {
  explicit State(Strand s)
      : strand(std::move(s)), inbound(strand, kInboundQueueLength), write_token(strand, 1) {
    write_token.try_send(error_code{});
  }
  virtual ~State() = default;

  Strand strand;
  Inbound inbound;
  WriteToken write_token;  // holds one token while no write is in flight

  // What the consumer took out of `inbound` but could not hand over because its wait was cancelled.
  std::mutex consumer_lock;
  std::optional<WebSocketMessage> held;
  bool finished = false;  // the consumer has seen the message that ends the connection

  // On the strand.
  virtual asio::awaitable<error_code> write(MessageType type, std::string data) = 0;
  virtual asio::awaitable<error_code> close(websocket::close_reason reason) = 0;
  virtual void drop() = 0;
  virtual asio::awaitable<void> read_loop(std::shared_ptr<State> self) = 0;
};

namespace {

template <class NextLayer>
struct StreamState final : WebSocketConnection::State {
  template <class... Args>
  StreamState(Strand s, std::unique_ptr<ssl::context> context, Args&&... args)
      : State(s), tls(std::move(context)), ws(std::forward<Args>(args)...) {}

  std::unique_ptr<ssl::context> tls;  // outlives the stream that refers to it
  websocket::stream<NextLayer> ws;

  asio::awaitable<error_code> write(MessageType type, std::string data) override {
    ws.text(type == MessageType::text);
    // A message is written whole or not at all: the error alone tells which.
    [[maybe_unused]] auto [ec, written] =
        co_await ws.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  asio::awaitable<error_code> close(websocket::close_reason reason) override {
    auto [ec] = co_await ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  void drop() override {
    error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }

  asio::awaitable<void> read_loop(std::shared_ptr<State> self) override {
    for (;;) {
      beast::flat_buffer buffer;
      // The message's size is the buffer's.
      [[maybe_unused]] auto [ec, read] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      WebSocketMessage message;
      if (!ec) {
        message.kind = ws.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
        message.data = beast::buffers_to_string(buffer.data());
      } else if (ec == websocket::error::closed) {
        message.kind = WebSocketMessage::Kind::close;
        const auto code = static_cast<std::uint16_t>(ws.reason().code);
        if (code != websocket::close_code::none) message.close_code = code;
      } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        message.kind = WebSocketMessage::Kind::ended;
      } else {
        message.kind = WebSocketMessage::Kind::error;
        message.data = ec.message();
      }
      const bool last = is_terminal(message);
      auto [send_ec] = co_await self->inbound.async_send(error_code{}, std::move(message),
                                                         asio::as_tuple(asio::use_awaitable));
      if (send_ec || last) co_return;
    }
  }
};

// Trust for a wss connection: the embedded bundle and, in tests, one extra root; never the machine's.
Result<std::unique_ptr<ssl::context>> make_tls_context(const NetworkOverrides& overrides) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ec;
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  context->set_verify_mode(ssl::verify_peer, ec);
  const std::string_view roots = embedded_root_certificates();
  if (!ec) context->add_certificate_authority(asio::buffer(roots.data(), roots.size()), ec);
  if (!ec && !overrides.extra_root_pem.empty())
    context->add_certificate_authority(asio::buffer(overrides.extra_root_pem), ec);
  if (ec) return fail("could not load the root certificates: " + ec.message());
  return context;
}

// SNI carries a host name only, never an address; the certificate is checked against either.
Result<void> prepare_tls(SSL* handle, const std::string& host) {
  error_code not_an_address;
  ignore_result(asio::ip::make_address(host, not_an_address), "only whether the host is an address counts");
  if (!not_an_address) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) != 1)
      return fail("could not set the expected address of the certificate");
    return {};
  }
  if (SSL_set_tlsext_host_name(handle, host.c_str()) != 1) return fail("could not set the TLS server name");
  if (SSL_set1_host(handle, host.c_str()) != 1) return fail("could not set the expected certificate name");
  return {};
}

// Bounds the whole open: when the limit passes first, the resolver and the socket are shut so every
// pending step fails at once, and the open reports the limit rather than that step's error.
struct OpenWatch {
  std::optional<tcp::resolver> resolver;
  asio::steady_timer timer;
  bool expired = false;
  explicit OpenWatch(const Strand& strand) : timer(strand) {}
};

// Starts the watch over an open that may take `limit` at most.
template <class NextLayer>
std::shared_ptr<OpenWatch> start_open_watch(const std::shared_ptr<StreamState<NextLayer>>& state,
                                            std::chrono::milliseconds limit) {
  auto watch = std::make_shared<OpenWatch>(state->strand);
  watch->resolver.emplace(state->strand);
  watch->timer.expires_after(limit);
  asio::co_spawn(
      state->strand,
      [watch, state]() -> asio::awaitable<void> {
        auto [ec] = co_await watch->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        watch->expired = true;
        watch->resolver->cancel();
        state->drop();
      },
      asio::detached);
  return watch;
}

enum class Upgraded { no, yes };

// The stream's own waits: none before the upgrade, which the open's watch bounds; after it, only a close
// waits on the peer, and briefly. The link sends its own heartbeats.
websocket::stream_base::timeout stream_timeouts(Upgraded upgraded) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = websocket::stream_base::none();
  if (upgraded == Upgraded::yes) timeouts.handshake_timeout = kCloseWait;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  return timeouts;
}

// The credentials are in the stream's stored request decorator; replace it so they do not linger, and
// wipe the sensitive values of the headers it held.
template <class Stream>
void forget_upgrade_headers(Stream& ws, std::vector<HttpHeader>& headers) {
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  for (HttpHeader& header : headers) {
    if (header.sensitive) {
      std::fill(header.value.begin(), header.value.end(), '\0');
      header.value.clear();
    }
  }
}

template <class NextLayer>
asio::awaitable<WebSocketOpenResult> open_stream(std::shared_ptr<StreamState<NextLayer>> state, Target target,
                                                 WebSocketOpenRequest request) {
  constexpr bool secure = !std::is_same_v<NextLayer, beast::tcp_stream>;
  auto watch = start_open_watch(state, request.open_limit);
  struct StopWatch {
    OpenWatch& watch;
    ~StopWatch() { watch.timer.cancel(); }
  } stop_watch{*watch};

  auto network_failure = [&](const error_code& ec) -> WebSocketOpenResult {
    if (watch->expired)
      return failure(WebSocketOpenFailure::Kind::network,
                     "the link did not open within " + std::to_string(request.open_limit.count()) + " ms");
    return failure(classify(ec), ec.message());
  };

  auto [resolve_ec, endpoints] = co_await watch->resolver->async_resolve(
      target.connect_host, target.connect_port, asio::as_tuple(asio::use_awaitable));
  if (resolve_ec || watch->expired) co_return network_failure(resolve_ec);

  auto& lowest = beast::get_lowest_layer(state->ws);
  // Which of the resolved endpoints took the connection does not matter.
  [[maybe_unused]] auto [connect_ec, endpoint] =
      co_await lowest.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (connect_ec || watch->expired) co_return network_failure(connect_ec);

  if constexpr (secure) {
    if (auto prepared = prepare_tls(state->ws.next_layer().native_handle(), target.host); !prepared)
      co_return failure(WebSocketOpenFailure::Kind::other, prepared.error().text);
    auto [tls_ec] = co_await state->ws.next_layer().async_handshake(ssl::stream_base::client,
                                                                    asio::as_tuple(asio::use_awaitable));
    if (tls_ec || watch->expired) co_return network_failure(tls_ec);
  }

  // The open limit bounds the upgrade (through the watch, so one text reports it); afterwards only a close
  // waits on the peer, and briefly.
  state->ws.set_option(stream_timeouts(Upgraded::no));
  state->ws.read_message_max(kWebSocketMessageLimit);
  auto headers = std::make_shared<std::vector<HttpHeader>>(std::move(request.headers));
  state->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& upgrade) {
    for (const HttpHeader& header : *headers) upgrade.set(header.name, header.value);
  }));

  websocket::response_type response;
  auto [upgrade_ec] = co_await state->ws.async_handshake(response, target.host_header, target.resource,
                                                         asio::as_tuple(asio::use_awaitable));
  forget_upgrade_headers(state->ws, *headers);
  if (upgrade_ec == websocket::error::upgrade_declined && !watch->expired) {
    WebSocketOpenFailure refused{
        WebSocketOpenFailure::Kind::refused, response.result_int(),
        "the upgrade was answered with HTTP " + std::to_string(response.result_int())};
    co_return refused;
  }
  if (upgrade_ec || watch->expired) co_return network_failure(upgrade_ec);

  state->ws.set_option(stream_timeouts(Upgraded::yes));
  std::shared_ptr<WebSocketConnection::State> shared = state;
  asio::co_spawn(state->strand, state->read_loop(shared), asio::detached);
  co_return std::make_shared<WebSocketConnection>(std::move(shared));
}

asio::awaitable<WebSocketOpenResult> open_on_strand(Strand strand, WebSocketOpenRequest request) {
  const auto overrides = network_overrides();
  auto read = read_target(request.url, *overrides);
  if (auto* refused = std::get_if<WebSocketOpenFailure>(&read)) co_return std::move(*refused);
  Target target = std::get<Target>(std::move(read));
  for (const HttpHeader& header : request.headers) {
    if (!is_http_token(header.name))
      co_return failure(WebSocketOpenFailure::Kind::other, "invalid HTTP header name");
    if (!is_valid_header_value(header.value))
      co_return failure(WebSocketOpenFailure::Kind::other,
                        "invalid value for the " + header.name + " header");
  }
  if (!target.secure) {
    auto state = std::make_shared<StreamState<beast::tcp_stream>>(strand, nullptr, strand);
    co_return co_await open_stream(std::move(state), std::move(target), std::move(request));
  }
  auto context = make_tls_context(*overrides);
  if (!context) co_return failure(WebSocketOpenFailure::Kind::other, context.error().text);
  ssl::context& tls = **context;
  auto state = std::make_shared<StreamState<beast::ssl_stream<beast::tcp_stream>>>(
      strand, std::move(*context), strand, tls);
  co_return co_await open_stream(std::move(state), std::move(target), std::move(request));
}

// Runs `work` on the connection's strand and resumes the caller on its own executor. A cancellation of
// the caller is carried to the strand by a signal both sides own: co_spawn in this Boost carries it across
// executors by a bare pointer to a signal that dies with the spawned work, so a cancellation that arrives
// while the work finishes (a link superseded as its open fails) wrote into freed memory.
template <class T>
asio::awaitable<T> on_strand(const Strand& strand, asio::awaitable<T> work) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([signal, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
  }
  T result = co_await asio::co_spawn(strand, std::move(work),
                                     asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  if (caller.is_connected()) caller.clear();
  co_return result;
}

asio::awaitable<Result<void>> locked_write(std::shared_ptr<WebSocketConnection::State> state,
                                           MessageType type, std::string data) {
  auto [token_ec] = co_await state->write_token.async_receive(asio::as_tuple(asio::use_awaitable));
  if (token_ec) co_return fail("the link is closed");
  const error_code ec = co_await state->write(type, std::move(data));
  state->write_token.try_send(error_code{});
  if (ec) co_return fail(ec.message());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> locked_close(std::shared_ptr<WebSocketConnection::State> state,
                                           websocket::close_reason reason) {
  auto [token_ec] = co_await state->write_token.async_receive(asio::as_tuple(asio::use_awaitable));
  if (token_ec) co_return fail("the link is closed");
  const error_code ec = co_await state->close(reason);
  state->write_token.try_send(error_code{});
  if (ec) co_return fail(ec.message());
  co_return Result<void>{};
}

}  // namespace

WebSocketConnection::WebSocketConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

WebSocketConnection::~WebSocketConnection() {
  if (!state_) return;
  asio::post(state_->strand, [state = state_] {
    state->drop();
    state->inbound.close();
    state->write_token.close();
  });
}

asio::awaitable<WebSocketMessage> WebSocketConnection::next_message() {
  auto state = state_;
  bool have_held = false;
  {
    std::lock_guard guard(state->consumer_lock);
    have_held = state->held.has_value();
    if (!have_held && state->finished)
      co_return WebSocketMessage{WebSocketMessage::Kind::ended, {}, std::nullopt};
  }
  WebSocketMessage message;
  error_code ec;
  if (have_held) {
    // Even a kept message is handed over only after one turn of the executor, as a wait would be: a caller
    // racing this call against something already due learns the outcome before the message leaves.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  } else {
    std::tie(ec, message) = co_await state->inbound.async_receive(asio::as_tuple(asio::use_awaitable));
  }
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  std::lock_guard guard(state->consumer_lock);
  if (cancelled != asio::cancellation_type::none ||
      ec == asio::experimental::channel_errc::channel_cancelled) {
    // The wait was given up; a message that had already left the queue is kept for the next call.
    if (!have_held && !ec) state->held = std::move(message);
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (have_held) {
    message = std::move(*state->held);
    state->held.reset();
  } else if (ec) {
    state->finished = true;
    co_return WebSocketMessage{WebSocketMessage::Kind::ended, {}, std::nullopt};
  }
  state->finished = is_terminal(message);
  co_return message;
}

asio::awaitable<Result<void>> WebSocketConnection::send_text(std::string text) {
  co_return co_await on_strand(state_->strand, locked_write(state_, MessageType::text, std::move(text)));
}

asio::awaitable<Result<void>> WebSocketConnection::send_binary(std::string data) {
  co_return co_await on_strand(state_->strand, locked_write(state_, MessageType::binary, std::move(data)));
}

asio::awaitable<Result<void>> WebSocketConnection::close(std::optional<std::uint16_t> code,
                                                         std::string reason) {
  websocket::close_reason frame;  // no code: a close frame with an empty payload
  if (code) {
    if (reason.size() > kCloseReasonLimit)
      co_return fail("the close reason is longer than " + std::to_string(kCloseReasonLimit) + " bytes");
    frame.code = *code;
    frame.reason = reason;
  }
  co_return co_await on_strand(state_->strand, locked_close(state_, frame));
}

asio::awaitable<WebSocketOpenResult> open_websocket(WebSocketOpenRequest request) {
  auto executor = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(executor);
  co_return co_await on_strand(strand, open_on_strand(strand, std::move(request)));
}

}  // namespace zentravo::platform

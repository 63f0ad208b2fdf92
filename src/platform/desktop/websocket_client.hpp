#pragma once
// A WebSocket client on Boost.Beast for the device link, over plain TCP (ws) or TLS (wss).
// - TLS trusts only the root certificates embedded at build time (never the machine's store), sends the
//   URL's host name for SNI and checks the certificate against it.
// - Opening (resolve, connect, TLS, upgrade) has one time limit for the whole sequence.
// - Redirects are never followed: an upgrade answered with any status but 101 is a refusal with that status.
// - One reader per connection reads the socket continuously and queues what arrives; pings are answered
//   by the WebSocket layer. Writes are queued and go out one at a time.
// - An inbound message larger than `kWebSocketMessageLimit` ends the connection, so a peer cannot
//   exhaust memory.
//
// Thread affinity: `open_websocket` runs on the awaiting coroutine's executor; a connection's socket work
// runs on a strand of that executor. Its methods may be awaited from any executor, but a message is only
// kept safe across a cancelled `next_message` when that wait is cancelled from its own executor (the
// usual case: it is raced with other waits in one coroutine). One consumer calls `next_message` at a time.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "platform/desktop/http_client.hpp"
#include "platform/desktop/http_fields.hpp"

namespace zentravo::platform {

inline constexpr std::size_t kWebSocketMessageLimit = std::size_t{16} << 20;

struct WebSocketOpenRequest {
  std::string url;                              // ws://host:port/path?query or wss://...
  std::vector<HttpHeader> headers;              // extra upgrade headers, e.g. authorization (sensitive)
  std::chrono::milliseconds open_limit{15000};  // resolve + connect + TLS + upgrade together
};

struct WebSocketOpenFailure {
  // refused: the upgrade was answered with another HTTP status; network: resolve, connect, read or write
  // failed, or the open limit passed; other: TLS, protocol, URL, an unusable header.
  enum class Kind { refused, network, other } kind = Kind::other;
  unsigned http_status = 0;  // for refused
  std::string text;          // the underlying error's text; never a sensitive header's value
};

struct WebSocketMessage {
  // close, ended and error end the connection: every later `next_message` answers ended.
  // ended: the stream ended without a close frame.
  enum class Kind { text, binary, close, ended, error } kind = Kind::ended;
  std::string data;                         // text/binary payload; error: the error text
  std::optional<std::uint16_t> close_code;  // close: the code, none when the close frame had no payload
};

class WebSocketConnection {
 public:
  struct State;
  explicit WebSocketConnection(std::shared_ptr<State> state);
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;
  // Drops the socket without a close frame; the reader stops.
  ~WebSocketConnection();

  // The next inbound message. Cancelling this wait never cancels the socket's read: a message that
  // arrives meanwhile stays queued for the next call.
  boost::asio::awaitable<WebSocketMessage> next_message();

  boost::asio::awaitable<Result<void>> send_text(std::string text);
  boost::asio::awaitable<Result<void>> send_binary(std::string data);

  // A close frame with the code and reason; with no code, a close frame with an empty payload. Completes
  // when the peer answered the close, or after a short wait for that answer.
  boost::asio::awaitable<Result<void>> close(std::optional<std::uint16_t> code, std::string reason);

 private:
  std::shared_ptr<State> state_;
};

using WebSocketOpenResult = std::variant<std::shared_ptr<WebSocketConnection>, WebSocketOpenFailure>;

boost::asio::awaitable<WebSocketOpenResult> open_websocket(WebSocketOpenRequest request);

}  // namespace zentravo::platform

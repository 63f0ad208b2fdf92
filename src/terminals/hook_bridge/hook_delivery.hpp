#pragma once
// Delivery of one hook event: a hand-written HTTP/1.1 POST on a blocking loopback socket (the hook mode
// carries no HTTP client library), the whole answer read until the desktop closes, and the reply line
// an agent expects for a permission or elicitation question.
//
// Thread affinity: the hook mode's one thread; every call blocks at most as long as its limits say.
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "common/result.hpp"
#include "platform/os/socket.hpp"

namespace zentravo::terminals {

// Each of these waits also ends at the exchange's deadline, whichever comes first.
inline constexpr std::chrono::milliseconds kHookConnectLimit{2000};
inline constexpr std::chrono::milliseconds kHookSendLimit{2000};
// The whole exchange (connect, send, the whole answer) is bounded once, not per read: a desktop that
// dribbles its answer a byte at a time would otherwise keep the hook, and the agent waiting on it,
// alive for ever. A blocking delivery's bound is longer than the desktop's 535 s wait, so an unanswered
// question ends with its 204, not a read error.
inline constexpr std::chrono::milliseconds kHookBlockingExchangeLimit{540000};
inline constexpr std::chrono::milliseconds kHookExchangeLimit{2000};
inline constexpr std::size_t kHookAnswerLimit = 65536;
inline constexpr std::size_t kHookDenyMessageLimit = 4000;

// The checked destination of the one delivery.
struct HookEndpoint {
  std::string authority;  // host and port as the URL wrote them; the Host header
  std::string path;       // "/" and what followed the authority
  std::string token;
  std::string terminal_id;
  std::optional<std::string> channel_id;
  std::optional<std::string> workspace_id;
  platform::SocketAddress address;  // the loopback address to connect to
};

// The desktop's answer: none (a status other than 200, or an empty body) or the parsed body.
using HookAnswer = std::optional<nlohmann::json>;

// Posts the envelope and reads the answer. The error texts are the hook's own, e.g. "could not connect to
// desktop: {e}", "desktop answer exceeded size limit", "desktop returned an invalid HTTP response".
Result<HookAnswer> post_terminal_event(const HookEndpoint& endpoint, const nlohmann::json& envelope,
                                       bool blocking);
// The same within a chosen bound for the whole exchange; `post_terminal_event` gives the blocking or the
// non-blocking bound above. A bound that passes is a read (or send, or connect) error.
Result<HookAnswer> post_terminal_event_within(const HookEndpoint& endpoint, const nlohmann::json& envelope,
                                              std::chrono::milliseconds exchange_limit);

// What a status line and body mean, apart from the socket: the same rules and texts as above for the
// bytes of a complete answer.
Result<HookAnswer> read_desktop_answer(std::string_view bytes);

// The reply an agent expects for a permission request (any provider) or a claude-code elicitation, or
// none when the answer is not one of the decisions those questions take.
std::optional<nlohmann::json> build_hook_reply(const HookAnswer& answer, std::string_view provider,
                                               std::string_view hook_event_name);

}  // namespace zentravo::terminals

/*
 * Encodes a JSON envelope, posts it over a new socket and reduces the reply to an optional JSON
 * value. One steady-clock deadline, taken before the encoding, runs through the connect, the sends
 * and the receives, so time spent in one step shrinks what the next may use. The collected bytes
 * go to read_desktop_answer, which needs no socket and chooses between an error, no answer and a
 * parsed body. build_hook_reply takes such a result and shapes it for the agent, or yields
 * nothing. No state is kept between calls.
 */
#include "terminals/hook_bridge/hook_delivery.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"

namespace zentravo::terminals {
namespace {

using Clock = std::chrono::steady_clock;

// A socket wait that runs out reports this error; a deadline that passes between two waits is told the
// same way, so the hook says one thing however the desktop was too slow.
constexpr int kTimedOut = EAGAIN;

// The time left before `deadline`, at most `cap`, rounded up so that a wait is never armed with zero
// (which a socket takes as no limit at all); zero only once the deadline has passed.
std::chrono::milliseconds time_left(Clock::time_point deadline, std::chrono::milliseconds cap) {
  // With 0.3 ms left this gives 1 ms; 5 ms past the deadline it gives -5, which the clamp raises
  // to 0. `cap` must not be negative, since std::clamp is undefined when its bounds are reversed.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), cap);
}

// An unsigned 16-bit decimal number; one leading "+" is accepted.
std::optional<unsigned> parse_status(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so `value` never exceeds 655359 before the refusal and a long run
    // of digits cannot wrap round to a plausible status.
    if (value > 65535) return std::nullopt;
  }
  return value;
}

// The second piece of the line split on Unicode white space.
std::optional<std::string_view> second_word(std::string_view line) {
  // Both inner loops advance by the decoded length, so that must be non-zero even for an invalid
  // sequence, which counts as part of a word. For "HTTP/1.1 200 OK" the second word starts at 9
  // and is 3 bytes long, "200".
  std::size_t pos = 0;
  int word = 0;
  while (pos < line.size()) {
    while (pos < line.size()) {
      auto s = decode_utf8_at(line, pos);
      if (!(s.valid && is_white_space(s.value))) break;
      pos += s.length;
    }
    if (pos >= line.size()) break;
    const std::size_t start = pos;
    while (pos < line.size()) {
      auto s = decode_utf8_at(line, pos);
      if (s.valid && is_white_space(s.value)) break;
      pos += s.length;
    }
    if (++word == 2) return line.substr(start, pos - start);
  }
  return std::nullopt;
}

}  // namespace

Result<HookAnswer> read_desktop_answer(std::string_view bytes) {
  // Exactly 65536 bytes still pass. The receive loop collects one byte more than that, so an
  // oversized answer is refused here instead of being parsed cut short.
  if (bytes.size() > kHookAnswerLimit) return fail("desktop answer exceeded size limit");
  const std::size_t end = bytes.size() < 4 ? std::string_view::npos : bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return fail("desktop returned an invalid HTTP response");
  const std::string_view head = bytes.substr(0, end);
  const std::string_view body = bytes.substr(end + 4);
  if (!is_valid_utf8(head)) return fail("desktop returned invalid HTTP headers");
  // With no newline in the head, find gives npos and substr takes the whole head, so a reply made
  // of a status line alone still parses.
  std::string_view first_line = head.substr(0, head.find('\n'));
  if (first_line.ends_with('\r')) first_line.remove_suffix(1);
  const auto word = second_word(first_line);
  const auto status = word ? parse_status(*word) : std::nullopt;
  if (!status) return fail("desktop returned an invalid HTTP response");
  // Decided before the body is parsed: a 500 with an HTML page is no answer, not a JSON error.
  if (*status != 200 || body.empty()) return HookAnswer{};
  auto parsed = parse_json(body);
  if (!parsed) return fail("desktop answer was not JSON: " + parsed.error().text);
  return HookAnswer{to_nlohmann_json(*parsed)};
}

Result<HookAnswer> post_terminal_event(const HookEndpoint& endpoint, const nlohmann::json& envelope,
                                       bool blocking) {
  return post_terminal_event_within(endpoint, envelope,
                                    blocking ? kHookBlockingExchangeLimit : kHookExchangeLimit);
}

Result<HookAnswer> post_terminal_event_within(const HookEndpoint& endpoint, const nlohmann::json& envelope,
                                              std::chrono::milliseconds exchange_limit) {
  const auto deadline = Clock::now() + exchange_limit;
  // Strict: text that is not UTF-8 is an encoding error, never replaced.
  auto encoded = write_json_checked(envelope);
  if (!encoded) return fail("could not encode terminal event: " + encoded.error().text);
  const std::string body = std::move(*encoded);

  auto connected = platform::connect_with_timeout(endpoint.address, time_left(deadline, kHookConnectLimit));
  if (!connected) return fail("could not connect to desktop: " + connected.error().text);
  const platform::UniqueFd socket = std::move(*connected);

  std::string request;
  // Only a capacity estimate: 256 covers the fixed header text and the authority, and a longer
  // request simply grows the string.
  request.reserve(256 + endpoint.path.size() + endpoint.token.size() + body.size());
  request += "POST " + endpoint.path + " HTTP/1.1\r\n";
  request += "Host: " + endpoint.authority + "\r\n";
  request += "Authorization: Bearer " + endpoint.token + "\r\n";
  request += "Content-Type: application/json\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // The request for closing matters to the read loop below, which takes the end of the stream as
  // the end of the reply.
  request += "Connection: close\r\n\r\n";
  // Head and body leave in one write: a second small write would wait for the desktop's delayed
  // acknowledgement of the first (Nagle), some 40 ms on every hook event.
  request += body;
  // A send may take only part of the request: if 65536 of 70000 bytes go, the loop continues with
  // the last 4464. The timeout is set again on every pass because the deadline has come closer;
  // kHookSendLimit caps each wait, not the sum of them.
  for (std::string_view rest = request; !rest.empty();) {
    const auto left = time_left(deadline, kHookSendLimit);
    if (left.count() == 0) return fail("could not send terminal event: " + os_error_text(kTimedOut));
    if (auto set = platform::set_send_timeout(socket.get(), left); !set)
      return fail("could not configure desktop connection: " + set.error().text);
    auto sent = platform::send_some(socket.get(), rest);
    if (!sent) return fail("could not send terminal event: " + sent.error().text);
    rest.remove_prefix(*sent);
  }

  // The answer's own Content-Length is not trusted: the desktop closes after every reply.
  std::string answer;
  char chunk[16384];
  while (answer.size() < kHookAnswerLimit + 1) {
    // Passing the full exchange limit as the cap adds no bound of its own, as the deadline is
    // never further away than that.
    const auto left = time_left(deadline, exchange_limit);
    if (left.count() == 0) return fail("could not read desktop answer: " + os_error_text(kTimedOut));
    if (auto set = platform::set_receive_timeout(socket.get(), left); !set)
      return fail("could not configure desktop connection: " + set.error().text);
    // Never asks for more than one byte past the limit: with 65530 bytes held, it asks for 65537 -
    // 65530 = 7.
    const std::size_t want = std::min(sizeof chunk, kHookAnswerLimit + 1 - answer.size());
    const auto got = platform::receive_some(socket.get(), chunk, want);
    // A close before any byte also ends here; the empty answer is then refused by
    // read_desktop_answer as an invalid HTTP response.
    if (got.status == platform::ReceiveStatus::end_of_stream) break;
    if (got.status != platform::ReceiveStatus::data) {
      return fail("could not read desktop answer: " + os_error_text(got.error));
    }
    answer.append(chunk, got.size);
  }
  return read_desktop_answer(answer);
}

std::optional<nlohmann::json> build_hook_reply(const HookAnswer& answer, std::string_view provider,
                                               std::string_view hook_event_name) {
  if (!answer || !answer->is_object()) return std::nullopt;
  auto action_member = answer->find("action");
  // The type is tested before get_ref, which throws when the value is not a string.
  if (action_member == answer->end() || !action_member->is_string()) return std::nullopt;
  const std::string& action = action_member->get_ref<const std::string&>();

  if (hook_event_name == "PermissionRequest" && (action == "allow" || action == "deny")) {
    nlohmann::json decision = nlohmann::json::object();
    decision["behavior"] = action;
    if (action == "deny") {
      // The message is optional: when it is absent or not a string, the denial goes out without
      // one.
      auto message = answer->find("message");
      if (message != answer->end() && message->is_string()) {
        decision["message"] =
            std::string(cut_to_scalars(message->get_ref<const std::string&>(), kHookDenyMessageLimit));
      }
    }
    nlohmann::json output = nlohmann::json::object();
    output["hookEventName"] = "PermissionRequest";
    output["decision"] = std::move(decision);
    nlohmann::json reply = nlohmann::json::object();
    reply["hookSpecificOutput"] = std::move(output);
    return reply;
  }
  if (provider == "claude-code" && hook_event_name == "Elicitation" &&
      (action == "accept" || action == "decline" || action == "cancel")) {
    nlohmann::json output = nlohmann::json::object();
    output["hookEventName"] = "Elicitation";
    output["action"] = action;
    if (action == "accept") {
      auto content = answer->find("content");
      // An acceptance without an object as content gives no reply at all, while "decline" and
      // "cancel" need no content.
      if (content == answer->end() || !content->is_object()) return std::nullopt;
      output["content"] = *content;
    }
    nlohmann::json reply = nlohmann::json::object();
    reply["hookSpecificOutput"] = std::move(output);
    return reply;
  }
  // Reached when the action does not fit the question, such as "accept" for a PermissionRequest,
  // or when an Elicitation comes from another provider.
  return std::nullopt;
}

}  // namespace zentravo::terminals

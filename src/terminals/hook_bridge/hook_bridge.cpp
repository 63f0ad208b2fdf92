/*
 * Carries one agent hook event from standard input to a loopback HTTP endpoint as a JSON envelope
 * and, for a blocking question, prints the answer as one line. run_terminal_hook wraps run_hook,
 * which works in a fixed order: arguments, environment, endpoint, input, event kind, envelope,
 * delivery, reply. The helpers return a Result or an optional, and the first error becomes a Stop
 * that ends the run. HookEndpoint gathers the checked address, the token and the ids, and both the
 * envelope and the delivery draw on it. Nothing is kept between runs.
 */
#include "terminals/hook_bridge/hook_bridge.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "common/clock.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "platform/os/process.hpp"
#include "platform/os/sys.hpp"
#include "terminals/hook_bridge/hook_delivery.hpp"

namespace zentravo::terminals {
namespace {

using nlohmann::json;

constexpr std::string_view kSchema = "zentravo.terminal-event.v1";
constexpr std::size_t kUrlLimit = 2048;
constexpr std::size_t kTokenLimit = 4096;
constexpr std::size_t kIdLimit = 200;
// Counts bytes, while the limits above count characters. Input past it is refused and not cut,
// since a cut JSON text would no longer parse.
constexpr std::size_t kInputLimit = 1024 * 1024;

// A hook run ends at its first error, or quietly (a URL-mode elicitation stays in the browser).
struct Stop {
  // Empty means a quiet end, which covers both success and a deliberate skip; only a set text
  // reaches report_debug.
  std::optional<std::string> error;
};

Stop error(std::string text) {
  return Stop{std::move(text)};
}

// blocking_delivery is only what the caller asked for; run_hook grants it just for the events that
// can carry an answer.
struct HookArguments {
  std::string provider;
  bool blocking_delivery = false;
};

// Reads strict name and value pairs, so "--provider codex --delivery" fails at its third word,
// which has no value. A repeated option keeps its last value, and the values are checked only
// after the loop. Without "--delivery" the hook is asynchronous; the provider has no default.
Result<HookArguments> read_arguments(const std::vector<std::string>& args) {
  std::optional<std::string> provider;
  std::string delivery = "async";
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return fail("invalid terminal hook arguments");
    if (args[i] == "--provider") {
      provider = args[i + 1];
    } else if (args[i] == "--delivery") {
      delivery = args[i + 1];
    } else {
      return fail("invalid terminal hook arguments");
    }
  }
  if (!provider) return fail("terminal hook provider was missing");
  if (*provider != "claude-code" && *provider != "codex" && *provider != "cursor" &&
      *provider != "kimi-code") {
    return fail("terminal hook provider is unsupported");
  }
  if (delivery != "async" && delivery != "blocking") return fail("terminal hook delivery is unsupported");
  return HookArguments{*provider, delivery == "blocking"};
}

// Unset, not UTF-8, blank or holding NUL all count as absent; otherwise trimmed and cut to `limit`
// characters.
std::optional<std::string> read_optional_env(const char* name, std::size_t limit) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  const std::string_view value(raw);
  if (!is_valid_utf8(value)) return std::nullopt;
  const std::string_view cut = cut_to_scalars(trim_white_space(value), limit);
  if (cut.empty() || cut.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(cut);
}

// The error names the variable and leaves out its value, so a malformed token never shows up in
// the debug output. A blank or malformed value is reported as missing too.
Result<std::string> read_required_env(const char* name, std::size_t limit) {
  auto value = read_optional_env(name, limit);
  if (!value) return fail(std::string(name) + " was missing");
  return std::move(*value);
}

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// Splits at the last colon because an IPv6 host has colons of its own: "[::1]:4100" gives host
// "[::1]" and port 4100. The host comes back unchecked; the caller compares it with the accepted
// names. One leading "+" before the port is tolerated.
Result<HostPort> split_endpoint_host_port(std::string_view authority) {
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return fail("terminal event endpoint port was missing");
  std::string_view digits = authority.substr(colon + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("terminal event endpoint port was invalid");
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("terminal event endpoint port was invalid");
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so the value is at most 65535 before the next multiplication and
    // can reach no more than 655359. A long run of digits therefore cannot wrap round to a valid
    // port.
    if (value > 65535) return fail("terminal event endpoint port was invalid");
  }
  return HostPort{std::string(authority.substr(0, colon)), static_cast<std::uint16_t>(value)};
}

// Takes the first loopback address and passes over the others, since a name may resolve to
// several. An empty list gives no address.
std::optional<platform::SocketAddress> pick_loopback_address(
    const std::vector<platform::SocketAddress>& found) {
  for (const auto& address : found) {
    if (address.is_loopback()) return address;
  }
  return std::nullopt;
}

// Checks the URL (only plain HTTP to a loopback host with a port) and finds the address to connect to.
Result<HookEndpoint> check_endpoint_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return fail("terminal event endpoint must use HTTP loopback");
  const std::string_view rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  HookEndpoint endpoint;
  endpoint.authority = std::string(rest.substr(0, slash));
  endpoint.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // A line break in the path would end the HTTP request line early. The authority needs no such
  // test, because its host must equal one of three names and its port may hold only digits after
  // an optional "+".
  if (endpoint.authority.find('@') != std::string::npos ||
      endpoint.path.find_first_of("\r\n") != std::string::npos) {
    return fail("terminal event endpoint was invalid");
  }
  auto host_port = split_endpoint_host_port(endpoint.authority);
  if (!host_port) return host_port.error();
  const std::string& host = host_port->host;
  if (host != "[::1]" && host != "127.0.0.1" && host != "localhost") {
    return fail("terminal event endpoint was not loopback");
  }
  // The resolver takes an IPv6 address without its brackets.
  const std::string lookup = host == "[::1]" ? "::1" : host;
  auto resolved = platform::resolve_stream_addresses(lookup, host_port->port);
  if (!resolved) return fail("could not resolve terminal event endpoint: " + resolved.error().text);
  // The name alone does not settle it: what "localhost" means is up to the system's resolver, so
  // the resolved address must be loopback as well.
  auto address = pick_loopback_address(*resolved);
  if (!address) return fail("terminal event endpoint did not resolve to loopback");
  endpoint.address = *address;
  return endpoint;
}

// Grows with what arrives: most hook events are a few hundred bytes, and touching a whole mebibyte
// up front costs more than the event.
Result<std::string> read_standard_input() {
  std::string input;
  char chunk[16384];
  while (input.size() <= kInputLimit) {
    // Asks for up to one byte past the limit, which tells a full input from an oversized one. With
    // 1048576 bytes read, the next read wants a single byte: end of input accepts the event, one
    // more byte makes it too large.
    const std::size_t want = std::min(sizeof chunk, kInputLimit + 1 - input.size());
    const auto n = platform::sys::read(platform::sys::kStandardInput, std::span<char>(chunk, want));
    if (!n) return fail("could not read provider event: " + platform::error_text(n.error()));
    if (*n == 0) break;
    input.append(chunk, *n);
  }
  if (input.size() > kInputLimit) return fail("provider event exceeded size limit");
  return input;
}

// The member's text without surrounding white space, when it is a string with text left.
std::optional<std::string> read_string_member(const json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const std::string_view text = trim_white_space(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Matching is case-sensitive and has to stay so: "Stop" means a completed turn, "stop" a stopped
// one. The returned view points at a string literal and stays valid. A new row needs the array's
// size raised with it.
std::optional<std::string_view> map_provider_event_kind(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTable = {{
      {"SessionStart", "session.started"},
      {"sessionStart", "session.started"},
      {"SessionEnd", "session.ended"},
      {"sessionEnd", "session.ended"},
      {"UserPromptSubmit", "turn.prompt-submitted"},
      {"beforeSubmitPrompt", "turn.prompt-submitted"},
      {"Stop", "turn.completed"},
      {"afterAgentResponse", "turn.completed"},
      {"stop", "turn.stopped"},
      {"Notification", "input.attention-requested"},
      {"PermissionRequest", "input.permission-requested"},
      {"PermissionResult", "input.permission-resolved"},
      {"Elicitation", "input.elicitation-requested"},
      {"ElicitationResult", "input.elicitation-resolved"},
  }};
  for (const auto& [hook_name, kind] : kTable) {
    if (hook_name == name) return kind;
  }
  return std::nullopt;
}

// The envelope as a map sorted by member name at every level, so it is written in byte order of names.
json build_terminal_event(std::string_view provider, std::string_view kind, bool blocking,
                          const HookEndpoint& endpoint, json payload) {
  json terminal = json::object();
  terminal["id"] = endpoint.terminal_id;
  if (endpoint.channel_id) terminal["channelId"] = *endpoint.channel_id;
  if (endpoint.workspace_id) terminal["workspaceId"] = *endpoint.workspace_id;

  json session = json::object();
  // An absent value leaves its member out of the session instead of writing null.
  auto put = [&](const char* member, std::optional<std::string> value) {
    if (value) session[member] = std::move(*value);
  };
  // Agents name the same thing differently, so the first name holding non-blank text wins: a blank
  // "session_id" falls through to "conversation_id". The turn id below works the same way with
  // three names.
  auto session_id = read_string_member(payload, "session_id");
  if (!session_id) session_id = read_string_member(payload, "conversation_id");
  put("id", std::move(session_id));
  auto turn_id = read_string_member(payload, "turn_id");
  if (!turn_id) turn_id = read_string_member(payload, "prompt_id");
  if (!turn_id) turn_id = read_string_member(payload, "generation_id");
  put("turnId", std::move(turn_id));
  put("cwd", read_string_member(payload, "cwd"));
  put("model", read_string_member(payload, "model"));
  put("permissionMode", read_string_member(payload, "permission_mode"));
  put("source", read_string_member(payload, "source"));

  // The transcript's location is the agent's private business.
  payload.erase("transcript_path");

  json envelope = json::object();
  envelope["schema"] = kSchema;
  envelope["id"] = new_uuid_v4();
  envelope["occurredAt"] = now_rfc3339_utc();
  envelope["provider"] = provider;
  envelope["kind"] = kind;
  envelope["blocking"] = blocking;
  envelope["terminal"] = std::move(terminal);
  envelope["session"] = std::move(session);
  // The payload is moved in last because the session members above are read from it. Apart from
  // the erased member, it travels on whole.
  envelope["event"] = std::move(payload);
  return envelope;
}

// Arguments, environment and endpoint are checked before standard input is read, so a hook that is
// set up wrongly ends without waiting for the event.
Stop run_hook(const std::vector<std::string>& args) {
  auto arguments = read_arguments(args);
  if (!arguments) return error(arguments.error().text);

  auto url = read_required_env("ZENTRAVO_TERMINAL_EVENTS_URL", kUrlLimit);
  if (!url) return error(url.error().text);
  auto token = read_required_env("ZENTRAVO_TERMINAL_EVENTS_TOKEN", kTokenLimit);
  if (!token) return error(token.error().text);
  // The ends were trimmed already, so this catches a line break inside the token.
  if (token->find_first_of("\r\n") != std::string::npos) return error("terminal event token was invalid");
  auto terminal_id = read_required_env("ZENTRAVO_TERMINAL_ID", kIdLimit);
  if (!terminal_id) return error(terminal_id.error().text);

  auto endpoint = check_endpoint_url(*url);
  if (!endpoint) return error(endpoint.error().text);
  endpoint->token = std::move(*token);
  endpoint->terminal_id = std::move(*terminal_id);
  endpoint->channel_id = read_optional_env("ZENTRAVO_CHANNEL_ID", kIdLimit);
  endpoint->workspace_id = read_optional_env("ZENTRAVO_WORKSPACE_ID", kIdLimit);

  auto input = read_standard_input();
  if (!input) return error(input.error().text);
  auto document = parse_json(*input);
  if (!document) return error("provider event was not JSON: " + document.error().text);
  if (!document->is_object()) return error("provider event was not an object");
  json payload = to_nlohmann_json(*document);
  // The payload owns its strings, so up to a mebibyte of raw text can go before the delivery,
  // which may last as long as the user takes to answer.
  input->clear();
  input->shrink_to_fit();

  auto hook_event_name = read_string_member(payload, "hook_event_name");
  if (!hook_event_name) return error("provider event name was missing");
  auto kind = map_provider_event_kind(*hook_event_name);
  if (!kind) return error("provider event is not supported");

  if (arguments->provider == "claude-code" && *hook_event_name == "Elicitation" &&
      read_string_member(payload, "mode") == "url") {
    return Stop{};
  }

  // With "--delivery blocking", a "SessionStart" event is still sent as non-blocking, because only
  // these two events put a question to the user.
  const bool blocking = arguments->blocking_delivery &&
                        (*hook_event_name == "PermissionRequest" || *hook_event_name == "Elicitation");
  const json envelope =
      build_terminal_event(arguments->provider, *kind, blocking, *endpoint, std::move(payload));

  auto answer = post_terminal_event(*endpoint, envelope, blocking);
  if (!answer) return error(answer.error().text);
  if (!blocking) return Stop{};
  auto reply = build_hook_reply(*answer, arguments->provider, *hook_event_name);
  // An answer that yields no reply prints nothing and is not an error.
  if (!reply) return Stop{};
  // The reply is encoded in full before anything is written, so an encoding error leaves standard
  // output empty instead of holding half a line.
  auto encoded = write_json_checked(*reply);
  if (!encoded) return error("could not encode hook answer: " + encoded.error().text);
  std::string line = std::move(*encoded);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  return Stop{};
}

void report_debug(const std::string& text) {
  const char* debug = std::getenv("ZENTRAVO_TERMINAL_EVENTS_DEBUG");
  if (debug == nullptr || std::strcmp(debug, "1") != 0) return;
  log_problem("zentravo terminal events", text);
}

}  // namespace

void run_terminal_hook(const std::vector<std::string>& args) {
  // An agent that stopped listening must not turn the reply line into a signal death: the hook always
  // ends with exit code 0.
  platform::ignore_signal(platform::Signal::pipe);
  Stop stop;
  // Both handlers turn an exception into an ordinary Stop, so a throw from any step ends like a
  // returned error. The second one takes whatever does not derive from std::exception.
  try {
    stop = run_hook(args);
  } catch (const std::exception& e) {
    stop = error(e.what());
  } catch (...) {
    stop = error("terminal hook failed");
  }
  if (stop.error) report_debug(*stop.error);
}

}  // namespace zentravo::terminals

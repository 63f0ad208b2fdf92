// The hook mode as a real process against a loopback stand-in for the desktop's endpoint.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/subprocess.hpp"
#include "terminals/loopback_http_server.hpp"

namespace zentravo::terminals::hook_bridge_test {
namespace {

using nlohmann::json;
using zentravo::testing::LoopbackHttpServer;
using zentravo::testing::ProcessResult;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kDebugPrefix = "[zentravo terminal events] ";

// Runs the desktop executable in hook mode to its end. The environment is built in two layers: a
// neutral base first, then the caller's entries, so a test can override anything in the base, the
// debug switch included.
ProcessResult run_hook(const std::vector<std::string>& args, const Env& env, const std::string& input,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  zentravo::testing::ProcessOptions options;
  // Removes the variables a surrounding terminal may have set. Without this, a test run started
  // inside one of the application's own terminals would pass that terminal's endpoint and ids on
  // to the hook, and cases such as a missing channel id would depend on where the tests run.
  options.env = {
      {"ZENTRAVO_TERMINAL_EVENTS_URL", std::nullopt}, {"ZENTRAVO_TERMINAL_EVENTS_TOKEN", std::nullopt},
      {"ZENTRAVO_TERMINAL_ID", std::nullopt},         {"ZENTRAVO_CHANNEL_ID", std::nullopt},
      {"ZENTRAVO_WORKSPACE_ID", std::nullopt},        {"ZENTRAVO_TERMINAL_EVENTS_DEBUG", "1"},
  };
  // Must come after the base is assigned, since a later write to the same name wins. An entry of
  // nullopt is kept as a removal, not turned into an empty value.
  for (const auto& [k, v] : env) options.env[k] = v;
  options.input = input;
  options.limit = limit;
  std::vector<std::string> argv = {ZENTRAVO_DESKTOP_BIN, "--terminal-hook"};
  argv.insert(argv.end(), args.begin(), args.end());
  return zentravo::testing::run_process(argv, options);
}

// The smallest environment with which the hook posts. Channel and workspace are left out on
// purpose: `run_hook` removes them, so a request carries them only when a test adds them.
Env endpoint_env(const std::string& url) {
  return {{"ZENTRAVO_TERMINAL_EVENTS_URL", url},
          {"ZENTRAVO_TERMINAL_EVENTS_TOKEN", "tok-1"},
          {"ZENTRAVO_TERMINAL_ID", "term-1"}};
}

// Everything after the first blank line, skipping the four bytes of the separator. A request
// without one gives an empty string, on which `json::parse` throws, so a truncated request fails
// the test instead of passing unnoticed.
std::string request_body(const std::string& request) {
  const auto end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

// Fixes the request byte for byte, together with the clean-up the hook applies to the event and to
// the environment before sending.
TEST(HookBridge, PostsTheExactRequest) {
  LoopbackHttpServer server("HTTP/1.1 202 Accepted\r\ncontent-length: 0\r\n\r\n");
  Env env = endpoint_env(server.url());
  env["ZENTRAVO_TERMINAL_EVENTS_TOKEN"] = "  tok-1\n";  // a trailing line feed is trimmed away
  env["ZENTRAVO_CHANNEL_ID"] = " chan ";
  env["ZENTRAVO_WORKSPACE_ID"] = "ws-1";
  // Each odd member has a matching expectation below. The blank `session_id` is passed over and
  // the session id becomes `conv-1`; `prompt_id` wins over `generation_id`, so the turn id is
  // `p-1`; `transcript_path` is dropped while `transcriptPath` is kept, which shows the filter
  // matches that exact name. The event name is trimmed only to choose the kind: the forwarded
  // event still says " Stop ".
  const std::string input =
      R"({"hook_event_name":" Stop ","session_id":"  ","conversation_id":"conv-1","prompt_id":"p-1",)"
      R"("generation_id":"g-1","cwd":"/w","model":"m","permission_mode":"plan","source":7,)"
      R"("transcript_path":"/secret","transcriptPath":"/kept","z":{"b":1.5,"a":[1,-2]}})";
  auto r = run_hook({"--provider", "cursor"}, env, input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  const std::string request = server.request();
  // The expected Content-Length is taken from the body that actually arrived, because the body
  // holds a fresh id and time and cannot be written out beforehand. A header that disagreed with
  // the bytes sent would fail the comparison of the heads.
  const std::string body = request_body(request);
  const std::string head =
      "POST /v1/terminal-events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
      "\r\nAuthorization: Bearer tok-1\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  // The expected head ends with the blank line, so an added, missing or reordered header breaks
  // the comparison.
  EXPECT_EQ(request.substr(0, head.size()), head);

  // Members in byte order of their names at every level, no white space.
  const std::regex shape(
      R"(\{"blocking":false,"event":\{"conversation_id":"conv-1","cwd":"/w","generation_id":"g-1",)"
      R"("hook_event_name":" Stop ","model":"m","permission_mode":"plan","prompt_id":"p-1",)"
      R"("session_id":"  ","source":7,"transcriptPath":"/kept","z":\{"a":\[1,-2\],"b":1\.5\}\},)"
      R"("id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",)"
      R"("kind":"turn.completed",)"
      R"("occurredAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00",)"
      R"("provider":"cursor","schema":"zentravo.terminal-event.v1",)"
      R"("session":\{"cwd":"/w","id":"conv-1","model":"m","permissionMode":"plan","turnId":"p-1"\},)"
      R"("terminal":\{"channelId":"chan","id":"term-1","workspaceId":"ws-1"\}\})");
  // `regex_match` has to cover the whole body, so an extra member or a stray blank fails as well.
  // Only the id and the time may vary: the id must have the form of a version 4 UUID, and the time
  // may have no fraction or one of 3, 6 or 9 digits, always with the offset +00:00.
  EXPECT_TRUE(std::regex_match(body, shape)) << body;
}

TEST(HookBridge, UrlWithoutPathPostsToRootAndLocalhostResolves) {
  LoopbackHttpServer server("HTTP/1.1 202 Accepted\r\n\r\n");
  auto r =
      run_hook({"--provider", "codex"}, endpoint_env("http://localhost:" + std::to_string(server.port())),
               R"({"hook_event_name":"SessionStart"})");
  EXPECT_EQ(r.err, "");
  const std::string request = server.request();
  // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
  // Host header keeps the name `localhost` as given in the URL, not the address it resolved to.
  EXPECT_EQ(request.rfind("POST / HTTP/1.1\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n", 0),
            0u)
      << request;
  const json body = json::parse(request_body(request));
  // An event with nothing to say about the session still sends an empty object, whereas absent
  // channel and workspace ids are left out of `terminal` altogether, not sent as null.
  EXPECT_EQ(body["session"], json::object());
  EXPECT_EQ(body["terminal"], json({{"id", "term-1"}}));
  EXPECT_EQ(body["kind"], "session.started");
}

// One run the hook must turn down before it reaches the server. `env` is laid over `endpoint_env`,
// so a case names only what it breaks.
struct Refusal {
  std::string what;
  std::vector<std::string> args;
  Env env;  // on top of a working endpoint environment; nullopt removes
  std::string input;
  std::string error;  // the whole debug line's text, or its start when `prefix`
  bool prefix = false;
};

// Runs each case against a listening stand-in, which no refused run may reach.
class HookRefusal : public ::testing::TestWithParam<Refusal> {};

// Several cases break two things at once to fix the order of the checks. With the terminal id
// missing and an https URL, the missing id is reported; with all three variables gone, the URL is.
// The provider given last is the one used, and its case matters: `codex` followed by `Codex` is
// refused. Port 0 passes as a number and fails only at connecting, and since the rest of that
// message comes from the system, only its start is compared.
std::vector<Refusal> refusal_cases() {
  const std::string ok_input = R"({"hook_event_name":"Notification"})";
  const std::vector<std::string> codex = {"--provider", "codex"};
  const std::string port = "{port}";  // replaced by the stand-in's port
  const std::vector<Refusal> cases = {
      {"no arguments", {}, {}, ok_input, "terminal hook provider was missing"},
      {"flag without value", {"--provider"}, {}, ok_input, "invalid terminal hook arguments"},
      {"delivery without value",
       {"--provider", "codex", "--delivery"},
       {},
       ok_input,
       "invalid terminal hook arguments"},
      {"unknown flag",
       {"--provider", "codex", "--mode", "x"},
       {},
       ok_input,
       "invalid terminal hook arguments"},
      {"only delivery", {"--delivery", "async"}, {}, ok_input, "terminal hook provider was missing"},
      {"shell provider", {"--provider", "shell"}, {}, ok_input, "terminal hook provider is unsupported"},
      {"second provider wins",
       {"--provider", "codex", "--provider", "Codex"},
       {},
       ok_input,
       "terminal hook provider is unsupported"},
      {"delivery",
       {"--provider", "codex", "--delivery", "sync"},
       {},
       ok_input,
       "terminal hook delivery is unsupported"},
      {"outside a terminal",
       codex,
       {{"ZENTRAVO_TERMINAL_EVENTS_URL", std::nullopt},
        {"ZENTRAVO_TERMINAL_EVENTS_TOKEN", std::nullopt},
        {"ZENTRAVO_TERMINAL_ID", std::nullopt}},
       ok_input,
       "ZENTRAVO_TERMINAL_EVENTS_URL was missing"},
      {"blank url",
       codex,
       {{"ZENTRAVO_TERMINAL_EVENTS_URL", " \t"}},
       ok_input,
       "ZENTRAVO_TERMINAL_EVENTS_URL was missing"},
      {"token missing",
       codex,
       {{"ZENTRAVO_TERMINAL_EVENTS_TOKEN", std::nullopt}},
       ok_input,
       "ZENTRAVO_TERMINAL_EVENTS_TOKEN was missing"},
      {"token with line feed",
       codex,
       {{"ZENTRAVO_TERMINAL_EVENTS_TOKEN", "a\nb"}},
       ok_input,
       "terminal event token was invalid"},
      {"token with carriage return",
       codex,
       {{"ZENTRAVO_TERMINAL_EVENTS_TOKEN", "a\rb"}},
       ok_input,
       "terminal event token was invalid"},
      {"terminal id before url",
       codex,
       {{"ZENTRAVO_TERMINAL_ID", std::nullopt}, {"ZENTRAVO_TERMINAL_EVENTS_URL", "https://127.0.0.1:1/"}},
       ok_input,
       "ZENTRAVO_TERMINAL_ID was missing"},
      {"https",
       codex,
       {{"ZENTRAVO_TERMINAL_EVENTS_URL", "https://127.0.0.1:" + port + "/v1"}},
       ok_input,
       "terminal event endpoint must use HTTP loopback"},
      {"upper-case scheme",
       codex,
       {{"ZENTRAVO_TERMINAL_EVENTS_URL", "HTTP://127.0.0.1:" + port}},
       ok_input,
       "terminal event endpoint must use HTTP loopback"},
      {"user information",
       codex,
       {{"ZENTRAVO_TERMINAL_EVENTS_URL", "http://u@127.0.0.1:" + port + "/"}},
       ok_input,
       "terminal event endpoint was invalid"},
      {"carriage return in path",
       codex,
       {{"ZENTRAVO_TERMINAL_EVENTS_URL", "http://127.0.0.1:" + port + "/a\rb"}},
       ok_input,
       "terminal event endpoint was invalid"},
      {"no port",
       codex,
       {{"ZENTRAVO_TERMINAL_EVENTS_URL", "http://127.0.0.1/v1"}},
       ok_input,
       "terminal event endpoint port was missing"},
      {"port too large",
       codex,
       {{"ZENTRAVO_TERMINAL_EVENTS_URL", "http://127.0.0.1:70000/"}},
       ok_input,
       "terminal event endpoint port was invalid"},
      {"sign alone",
       codex,
       {{"ZENTRAVO_TERMINAL_EVENTS_URL", "http://127.0.0.1:+/"}},
       ok_input,
       "terminal event endpoint port was invalid"},
      {"negative port",
       codex,
       {{"ZENTRAVO_TERMINAL_EVENTS_URL", "http://127.0.0.1:-1/"}},
       ok_input,
       "terminal event endpoint port was invalid"},
      {"ipv6 without port",
       codex,
       {{"ZENTRAVO_TERMINAL_EVENTS_URL", "http://[::1]/"}},
       ok_input,
       "terminal event endpoint port was invalid"},
      {"private address",
       codex,
       {{"ZENTRAVO_TERMINAL_EVENTS_URL", "http://10.0.0.1:80/"}},
       ok_input,
       "terminal event endpoint was not loopback"},
      {"other loopback spelling",
       codex,
       {{"ZENTRAVO_TERMINAL_EVENTS_URL", "http://127.0.0.2:80/"}},
       ok_input,
       "terminal event endpoint was not loopback"},
      {"input too large", codex, {}, std::string(1024 * 1024 + 1, ' '), "provider event exceeded size limit"},
      {"not json", codex, {}, "{\"hook_event_name\":", "provider event was not JSON: ", true},
      {"not an object", codex, {}, "[1]", "provider event was not an object"},
      {"name missing", codex, {}, R"({"hook_event_name":"  "})", "provider event name was missing"},
      {"name not a string", codex, {}, R"({"hook_event_name":1})", "provider event name was missing"},
      {"name in capitals", codex, {}, R"({"hook_event_name":"STOP"})", "provider event is not supported"},
      {"nobody listening",
       codex,
       {{"ZENTRAVO_TERMINAL_EVENTS_URL", "http://127.0.0.1:0/"}},
       ok_input,
       "could not connect to desktop: ",
       true},
  };
  return cases;
}

// Fills in the port, which is known only once the test's server listens, long after the table was
// built. The 6 is the length of `{port}`; a text without the placeholder, such as the one with
// port 70000, comes back unchanged.
std::string with_port(std::string text, int port) {
  const auto at = text.find("{port}");
  if (at != std::string::npos) text.replace(at, 6, std::to_string(port));
  return text;
}

// Runs each case twice against the same server: first with debug at "1", where the reason must
// appear, then at "true", which does not switch it on, so nothing may be printed. The exit code is
// 0 both times.
TEST_P(HookRefusal, IsReportedOnlyInDebug) {
  const Refusal& c = GetParam();
  LoopbackHttpServer server("HTTP/1.1 202 Accepted\r\n\r\n");
  Env env = endpoint_env(server.url());
  // A nullopt is copied as it is, which replaces the working value from `endpoint_env` and makes
  // `run_hook` remove the variable.
  for (const auto& [k, v] : c.env) env[k] = v ? std::optional<std::string>(with_port(*v, server.port())) : v;
  auto r = run_hook(c.args, env, c.input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  if (c.prefix) {
    EXPECT_EQ(r.err.rfind(kDebugPrefix + c.error, 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n"));
  } else {
    // An exact comparison, so a second debug line after the first would fail too.
    EXPECT_EQ(r.err, kDebugPrefix + c.error + "\n");
  }
  env["ZENTRAVO_TERMINAL_EVENTS_DEBUG"] = "true";
  r = run_hook(c.args, env, c.input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out + r.err, "");
  // Checked last so that it covers both runs.
  EXPECT_EQ(server.connections(), 0);
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name, so "upper-case
// scheme" becomes `upper_case_scheme`. Names must also be unique within a suite: two labels that
// differ only in punctuation would collide. The cast is needed because `isalnum` is undefined for
// negative `char` values.
std::string case_name(std::string what) {
  for (char& ch : what) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return what;
}

INSTANTIATE_TEST_SUITE_P(HookBridge, HookRefusal, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return case_name(info.param.what); });

// The accepted side of the input limit; the "input too large" case above is one byte longer and is
// refused.
TEST(HookBridge, InputOfExactlyOneMebibyteIsPosted) {
  LoopbackHttpServer server("HTTP/1.1 202 Accepted\r\n\r\n");
  std::string input = R"({"hook_event_name":"Notification","pad":")";
  // The 2 leaves room for the closing quote and brace. The opening is 41 bytes, so 1048533 letters
  // are added and 41 + 1048533 + 2 gives 1048576.
  input += std::string(1024 * 1024 - input.size() - 2, 'x') + "\"}";
  ASSERT_EQ(input.size(), 1024u * 1024u);
  auto r = run_hook({"--provider", "kimi-code"}, endpoint_env(server.url()), input);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server.connections(), 1);
}

// An elicitation whose mode is `url`, blanks around it ignored, is not forwarded for
// `claude-code`: the hook ends without output and without connecting. The same input from `codex`
// is posted as a blocking question, so the exception hangs on the provider.
TEST(HookBridge, UrlModeElicitationStopsQuietlyForClaudeCodeOnly) {
  const std::string input = R"({"hook_event_name":"Elicitation","mode":" url "})";
  {
    LoopbackHttpServer server("HTTP/1.1 202 Accepted\r\n\r\n");
    auto r =
        run_hook({"--provider", "claude-code", "--delivery", "blocking"}, endpoint_env(server.url()), input);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(server.connections(), 0);
  }
  LoopbackHttpServer server("HTTP/1.1 202 Accepted\r\n\r\n");
  auto r = run_hook({"--provider", "codex", "--delivery", "blocking"}, endpoint_env(server.url()), input);
  EXPECT_EQ(r.out + r.err, "");
  const json body = json::parse(request_body(server.request()));
  EXPECT_EQ(body["kind"], "input.elicitation-requested");
  EXPECT_EQ(body["blocking"], true);
}

// The declared length of 1 is wrong on purpose. The rows below still expect the whole body to be
// understood, so the hook must not cut the answer by this header: doing so would leave only `{` of
// an 18-byte `{"action":"allow"}`.
std::string answer_200(const std::string& body) {
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 1\r\n\r\n" + body;
}

// One answer from the desktop and what the hook makes of it. When `out` and `err` are both empty,
// the answer must be passed over in silence, which differs from a malformed one, reported through
// `err`.
struct ReplyRow {
  std::string what;
  std::string provider;
  std::string hook_event_name;
  std::string delivery;
  std::string answer;    // the whole HTTP answer
  std::string out;       // what the agent receives
  std::string err = {};  // the debug line's text, if any
};

class HookReply : public ::testing::TestWithParam<ReplyRow> {};

// The rows separate answers that are unusable from answers that are broken. An unknown action, a
// 204 or a 429, even with a valid body, yields nothing at all, while a bad status line, head or
// JSON body yields a debug line. A deny message is cut from 5000 to 4000 characters, and an
// accepted content comes out with its members sorted, `b,a` turning into `a,b`. The event name is
// trimmed, the action is not.
std::vector<ReplyRow> reply_rows() {
  const std::string long_message(5000, 'm');
  const std::string accept_content = R"({"action":"accept","content":{"b":2,"a":"x"},"message":null})";
  const std::vector<ReplyRow> rows = {
      {"deny with a long message", "claude-code", "PermissionRequest", "blocking",
       answer_200(R"({"action":"deny","message":")" + long_message + R"(","content":null})"),
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":")" + long_message.substr(0, 4000) +
           R"("},"hookEventName":"PermissionRequest"}})" + "\n"},
      {"deny with an empty message", "codex", "PermissionRequest", "blocking",
       answer_200(R"({"action":"deny","message":""})"),
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":""},"hookEventName":"PermissionRequest"}})"
       "\n"},
      {"allow carries no message", "codex", "PermissionRequest", "blocking",
       answer_200(R"({"action":"allow","message":"why","content":null})"),
       R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"
       "\n"},
      {"permission reply for any provider", "cursor", " PermissionRequest ", "blocking",
       answer_200(R"({"action":"allow"})"),
       R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"
       "\n"},
      {"action not trimmed", "codex", "PermissionRequest", "blocking", answer_200(R"({"action":"allow "})"),
       ""},
      {"elicitation accept", "claude-code", "Elicitation", "blocking", answer_200(accept_content),
       R"({"hookSpecificOutput":{"action":"accept","content":{"a":"x","b":2},"hookEventName":"Elicitation"}})"
       "\n"},
      {"elicitation decline", "claude-code", "Elicitation", "blocking", answer_200(R"({"action":"decline"})"),
       R"({"hookSpecificOutput":{"action":"decline","hookEventName":"Elicitation"}})"
       "\n"},
      {"accept without object content", "claude-code", "Elicitation", "blocking",
       answer_200(R"({"action":"accept","content":[1]})"), ""},
      {"codex elicitation", "codex", "Elicitation", "blocking", answer_200(accept_content), ""},
      {"permission answer for an elicitation", "claude-code", "Elicitation", "blocking",
       answer_200(R"({"action":"allow"})"), ""},
      {"null body", "codex", "PermissionRequest", "blocking", "HTTP/1.1 200 OK\r\n\r\nnull", ""},
      {"empty body", "codex", "PermissionRequest", "blocking", "HTTP/1.1 200 OK\r\n\r\n", ""},
      {"204", "codex", "PermissionRequest", "blocking", "HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"429 with a body", "codex", "PermissionRequest", "blocking",
       "HTTP/1.1 429 Too Many Requests\r\n\r\n{\"action\":\"allow\"}", ""},
      {"status with a plus", "codex", "PermissionRequest", "blocking",
       "HTTP/1.1 +200 OK\r\n\r\n{\"action\":\"allow\"}",
       R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"
       "\n"},
      {"non-blocking prints nothing", "codex", "PermissionRequest", "async",
       answer_200(R"({"action":"allow"})"), ""},
      {"result events never block", "codex", "PermissionResult", "blocking",
       answer_200(R"({"action":"allow"})"), ""},
      {"one-word status line", "codex", "PermissionRequest", "blocking", "HTTP/1.1\r\n\r\n", "",
       "desktop returned an invalid HTTP response"},
      {"no end of head", "codex", "PermissionRequest", "blocking", "HTTP/1.1 200 OK\r\n", "",
       "desktop returned an invalid HTTP response"},
      {"head not UTF-8", "codex", "PermissionRequest", "blocking", "HTTP/1.1 200 \xff\r\n\r\n{}", "",
       "desktop returned invalid HTTP headers"},
      {"body not JSON", "codex", "PermissionRequest", "blocking", "HTTP/1.1 200 OK\r\n\r\n{", "",
       "desktop answer was not JSON: EOF while parsing an object at line 1 column 1"},
  };
  return rows;
}

TEST_P(HookReply, PrintsWhatTheAgentExpects) {
  const ReplyRow& row = GetParam();
  LoopbackHttpServer server(row.answer);
  const std::string input = R"({"hook_event_name":")" + row.hook_event_name + R"(","tool_use_id":"t"})";
  auto r =
      run_hook({"--provider", row.provider, "--delivery", row.delivery}, endpoint_env(server.url()), input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, row.out);
  EXPECT_EQ(r.err, row.err.empty() ? "" : kDebugPrefix + row.err + "\n");
  // One connection for every row, so a broken answer is not followed by a second attempt.
  EXPECT_EQ(server.connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(HookBridge, HookReply, ::testing::ValuesIn(reply_rows()),
                         [](const auto& info) { return case_name(info.param.what); });

TEST(HookBridge, AnswerSizeLimit) {
  // The largest accepted size, one byte more, and a size far beyond it. The limit counts the whole
  // answer, status line included, not just the body.
  for (const std::size_t total : {std::size_t{65536}, std::size_t{65537}, std::size_t{200000}}) {
    SCOPED_TRACE(total);
    // A JSON body padded with blanks to make the whole answer exactly `total` bytes.
    std::string answer = "HTTP/1.1 200 OK\r\n\r\n{\"action\":\"allow\"}";
    // Blanks after a JSON value are legal, so the padding changes only the size. Status line,
    // blank line and body take 37 bytes, hence 65499 blanks for the first size.
    answer += std::string(total - answer.size(), ' ');
    LoopbackHttpServer server(answer);
    auto r = run_hook({"--provider", "codex", "--delivery", "blocking"}, endpoint_env(server.url()),
                      R"({"hook_event_name":"PermissionRequest"})");
    if (total == 65536) {
      EXPECT_EQ(
          r.out,
          R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"
          "\n");
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      // The prefix is made a `std::string` first because two C strings cannot be joined with `+`.
      EXPECT_EQ(r.err, std::string(kDebugPrefix) + "desktop answer exceeded size limit\n");
    }
  }
}

// The 2 s bound covers the whole answer, not each read: neither a desktop that holds the connection open
// nor one that dribbles a byte every 300 ms (some 13 s for this answer) keeps the hook, or the agent behind
// it, waiting.
TEST(HookBridge, DesktopThatHoldsOrDribblesItsAnswerTimesOutANonBlockingHook) {
  // `hold` and `drip` are handed to the server, and `at_most` is set below the time the desktop
  // would need: 7 s against a hold of 8 s, 4 s against some 13 s of dribbling. A hook that waited
  // for the desktop to finish would therefore miss the bound.
  const struct {
    const char* desktop;
    std::chrono::milliseconds hold;
    std::chrono::milliseconds drip;
    std::chrono::milliseconds at_most;
  } cases[] = {
      {"keeps the connection open", std::chrono::seconds(8), std::chrono::milliseconds(0),
       std::chrono::seconds(7)},
      {"dribbles its answer", std::chrono::milliseconds(0), std::chrono::milliseconds(300),
       std::chrono::seconds(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop);
    LoopbackHttpServer server("HTTP/1.1 202 Accepted\r\ncontent-length: 0\r\n\r\n", c.hold, c.drip);
    // Taken after the server is up, so its start-up is not counted; the start of the hook process
    // is, which is part of the slack in `at_most`.
    const auto started = std::chrono::steady_clock::now();
    // Without `--delivery` the hook is non-blocking, the mode to which the 2 s limit applies.
    auto r = run_hook({"--provider", "codex"}, endpoint_env(server.url()),
                      R"({"hook_event_name":"Notification"})");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(kDebugPrefix) +
                         "could not read desktop answer: Resource temporarily unavailable (os error 11)\n");
    // The lower bound shows that the hook did wait for an answer and did not give up at once; it
    // sits 100 ms under the limit to allow for timer inaccuracy.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, c.at_most);  // the 2 s limit, not the desktop's hold or drip
  }
}

}  // namespace
}  // namespace zentravo::terminals::hook_bridge_test

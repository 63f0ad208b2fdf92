#include "backend/session_check.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/stand_in_backend.hpp"

namespace zentravo::backend {
namespace {

using testing::BackendReply;
using testing::http_reply;
using testing::StandInBackend;
using namespace std::chrono_literals;

struct Case {
  const char* name;
  BackendReply reply;
  const char* expected;  // the user id, or the error text
  // Selects how `expected` is read: true for the user id, false for the error text.
  bool ok;
};

// The status is judged before the body: the 401 row carries a valid session and still fails, while
// 204 counts as success and then fails on its empty body. A null or absent `session` means signed
// out. A repeated `session` or `userId` is refused, but repeats of other members are ignored.
TEST(SessionCheck, BackendAnswersBecomeTheExactTexts) {
  // The row with this id expects the error for an invalid user id, not the decoding error, so the
  // length is judged after the JSON has been read.
  const std::string big(513, 'u');
  const Case cases[] = {
      {"user", http_reply(200, R"({"session":{"userId":"  user-1  ","email":"a@b"},"expires":1})"), "user-1",
       true},
      {"other 2xx", http_reply(203, R"({"session":{"userId":"u"}})"), "u", true},
      {"signed out", http_reply(200, R"({"session":null})"), "the backend session is signed out", false},
      {"empty object", http_reply(200, "{}"), "the backend session is signed out", false},
      {"no content", http_reply(204, ""),
       "the backend returned an invalid session: error decoding response body", false},
      {"redirect", http_reply(302, "", "Location: /api/auth/elsewhere\r\n"),
       "the backend rejected the desktop session (HTTP 302)", false},
      {"unauthorised", http_reply(401, R"({"session":{"userId":"u"}})"),
       "the backend rejected the desktop session (HTTP 401)", false},
      {"duplicated session", http_reply(200, R"({"session":null,"session":{"userId":"u"}})"),
       "the backend returned an invalid session: error decoding response body", false},
      {"duplicated user id", http_reply(200, R"({"session":{"userId":"a","userId":"b"}})"),
       "the backend returned an invalid session: error decoding response body", false},
      {"repeated other member", http_reply(200, R"({"x":1,"x":[2],"session":{"userId":"u","y":1,"y":2}})"),
       "u", true},
      {"user id not a string", http_reply(200, R"({"session":{"userId":7}})"),
       "the backend returned an invalid session: error decoding response body", false},
      {"user id missing", http_reply(200, R"({"session":{}})"),
       "the backend returned an invalid session: error decoding response body", false},
      {"trailing text", http_reply(200, R"({"session":null} x)"),
       "the backend returned an invalid session: error decoding response body", false},
      {"blank user id", http_reply(200, R"({"session":{"userId":"   "}})"),
       "authenticated user ID is required", false},
      {"long user id", http_reply(200, R"({"session":{"userId":")" + big + R"("}})"),
       "authenticated user ID is invalid", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh backend for each row, so the request count at the end of the loop belongs to this
    // row alone.
    StandInBackend backend([&](const std::string&) { return c.reply; });
    auto result = verify_desktop_session(backend.origin() + "/", "  token-1 ", kTerminalPrincipalUserAgent);
    if (c.ok) {
      // A failed ASSERT leaves the whole test, not just this row; it has to come before `result`
      // is dereferenced.
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_EQ(result->user_id, c.expected);
      EXPECT_EQ(result->origin, backend.origin() + "/");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text, c.expected);
    }
    // Exactly one request: a redirect's target is never fetched.
    ASSERT_EQ(backend.requests().size(), 1u);
  }
}

TEST(SessionCheck, SendsOneGetWithTheBearerTokenAndUserAgent) {
  StandInBackend backend([](const std::string&) { return http_reply(200, R"({"session":{"userId":"u"}})"); });
  // The tab and blanks round the token must be gone on the wire, as the header check below shows.
  ASSERT_TRUE(verify_desktop_session(backend.origin(), "\t secret-token ", kDeviceLinkUserAgent,
                                     &parse_session_response));
  const std::string head = backend.requests().at(0);
  // `rfind` with position 0 can match only at the start, so this is a prefix test on the request
  // line.
  EXPECT_EQ(head.rfind("GET /api/auth/session HTTP/1.1\r\n", 0), 0u) << head;
  // The line breaks on both sides pin the whole header line: a blank left after the token would
  // make the search fail.
  EXPECT_NE(head.find("\r\nAuthorization: Bearer secret-token\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: Zentravo Desktop Device Link\r\n"), std::string::npos) << head;
}

TEST(SessionCheck, RefusalsBeforeAnyRequest) {
  StandInBackend backend([](const std::string&) { return http_reply(200, R"({"session":{"userId":"u"}})"); });
  // The newline in `a\nb` stands between letters, so trimming cannot remove it and the token is
  // refused as invalid. A token of blanks alone is empty after trimming and counts as missing.
  const std::pair<std::string, std::string> cases[] = {
      {"   ", "access token is required"},
      {"a\nb", "access token is invalid"},
      {std::string(32769, 't'), "access token is invalid"},
  };
  for (const auto& [token, text] : cases) {
    auto result = verify_desktop_session(backend.origin(), token, kTerminalPrincipalUserAgent);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, text);
  }
  auto outside = verify_desktop_session("http://example.com", "t", kTerminalPrincipalUserAgent);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text, "backend URL is outside the desktop allowlist");
  auto with_path = verify_desktop_session(backend.origin() + "/api", "t", kTerminalPrincipalUserAgent);
  ASSERT_FALSE(with_path);
  // Just the prefix is compared here; the table of the URL test holds the full text for a path.
  EXPECT_EQ(with_path.error().text.rfind("backend URL", 0), 0u);
  // One check at the end is enough for the calls aimed at this backend, because they share its
  // request list.
  EXPECT_TRUE(backend.requests().empty());
}

// The byte 0x01 gets past the token check that refuses a newline, and fails later, when the
// request is built. That is why the prefix is the one for a failed request although nothing
// reached the backend.
TEST(SessionCheck, ATokenThatIsNoHeaderValueFailsAsSending) {
  StandInBackend backend([](const std::string&) { return http_reply(200, "{}"); });
  auto result = verify_desktop_session(backend.origin(), "bad\x01token", kTerminalPrincipalUserAgent);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text.rfind("could not verify the desktop session: ", 0), 0u)
      << result.error().text;
  EXPECT_EQ(result.error().text.find("bad"), std::string::npos);  // the token never shows
  EXPECT_TRUE(backend.requests().empty());
}

TEST(SessionCheck, TheTimeLimitCoversTheWholeRequest) {
  // 300 ms against replies that hold back their second part for 5 s.
  const SessionCheckOptions options{.time_limit = 300ms, .stop = {}};
  {
    // Nothing at all arrives in time: the request itself failed.
    StandInBackend backend([](const std::string&) { return BackendReply{"", 5s, "HTTP/1.1 200 X\r\n\r\n"}; });
    auto result = verify_desktop_session(backend.origin(), "t", kTerminalPrincipalUserAgent,
                                         &parse_principal_session_response, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text.rfind("could not verify the desktop session: ", 0), 0u)
        << result.error().text;
  }
  {
    // The head arrives but the body stalls: the body could not be read.
    const std::string body = R"({"session":{"userId":"u"}})";
    // The body's first byte goes out with the head and `substr(1)` follows after the pause.
    // `Content-Length` names the full size, so the client knows that more is due and keeps
    // reading.
    StandInBackend backend([&](const std::string&) {
      return BackendReply{"HTTP/1.1 200 X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n{",
                          5s, body.substr(1)};
    });
    const auto started = std::chrono::steady_clock::now();
    auto result = verify_desktop_session(backend.origin(), "t", kTerminalPrincipalUserAgent,
                                         &parse_principal_session_response, options);
    // 4 s lies between the 300 ms limit and the 5 s pause: a call that waited for the rest of the
    // body would fail here, while a slow machine still has room.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text.rfind("the backend returned an invalid session: ", 0), 0u)
        << result.error().text;
    // A body cut off by the time limit must not be reported as malformed JSON, though both share
    // the prefix.
    EXPECT_NE(result.error().text, "the backend returned an invalid session: error decoding response body");
  }
}

TEST(SessionCheck, DefaultTimeLimitIsTenSeconds) {
  EXPECT_EQ(SessionCheckOptions{}.time_limit, 10s);
}

TEST(PrincipalKey, IsByteExact) {
  // The key is a JSON array without spaces, made of the origin without its closing slashes and the
  // trimmed user id. It is compared as text, so one differing byte would make another principal.
  EXPECT_EQ(*encode_terminal_principal("http://127.0.0.1:8080/", " user "),
            R"(["http://127.0.0.1:8080","user"])");
  EXPECT_EQ(*encode_terminal_principal("http://127.0.0.1:8080///", "user"),
            R"(["http://127.0.0.1:8080","user"])");
  EXPECT_EQ(*encode_terminal_principal("https://a.example/", "q\"b\\s/\tx\x01\xc3\xa9"),
            "[\"https://a.example\",\"q\\\"b\\\\s/\\tx\\u0001\xc3\xa9\"]");
  EXPECT_EQ(encode_terminal_principal("https://a.example/", " \t").error().text,
            "authenticated user ID is required");
  // A carriage return inside the id is not trimmed away, so it is invalid, whereas the blank id
  // above counts as missing.
  EXPECT_EQ(encode_terminal_principal("https://a.example/", "a\rb").error().text,
            "authenticated user ID is invalid");
}

TEST(PrincipalKey, TrailingSlashOfTheBackendUrlMakesNoDifference) {
  StandInBackend backend([](const std::string&) { return http_reply(200, R"({"session":{"userId":"u"}})"); });
  auto with = verify_desktop_session(backend.origin() + "/", "t", kTerminalPrincipalUserAgent);
  auto without = verify_desktop_session(backend.origin(), "t", kTerminalPrincipalUserAgent);
  ASSERT_TRUE(with && without);
  EXPECT_EQ(*encode_terminal_principal(with->origin, with->user_id),
            *encode_terminal_principal(without->origin, without->user_id));
}

}  // namespace
}  // namespace zentravo::backend

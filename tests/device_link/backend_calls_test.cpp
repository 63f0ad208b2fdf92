// How a backend call's request is dressed and how its refusal becomes the text the user reads.
#include "device_link/backend_calls.hpp"

#include <gtest/gtest.h>

namespace zentravo::device_link::backend_calls_test {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(BackendCalls, RefusalsReadAsTheirMessages) {
  // 1,000 characters of which many take several bytes: the cut counts characters, never bytes.
  const std::string mixed = repeat("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 250);
  // One backend answer and the full text the user should read for it.
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::string message;
  };
  // For 401, 403 and 404 the body is ignored and the text is fixed; other statuses quote up to 300
  // characters of it. One mixed unit is 4 characters in 10 bytes, so 300 characters are 75 units,
  // or 750 bytes; a cut by bytes would stop after 30 units.
  const Case cases[] = {
      {"401", 401, "nope", "the backend rejected this desktop session; sign in again"},
      {"403", 403, "", "the backend rejected this desktop session; sign in again"},
      {"404", 404, "Not Found", "this backend does not offer device linking yet (ENABLE_DEVICE_LINK is off)"},
      {"500 with a short body", 500, "boom", "the backend refused the device (HTTP 500): boom"},
      {"409 with no body", 409, "", "the backend refused the device (HTTP 409): "},
      {"500 with 400 plain characters", 500, std::string(400, 'x'),
       "the backend refused the device (HTTP 500): " + std::string(300, 'x')},
      {"502 with 1,000 mixed characters", 502, mixed,
       "the backend refused the device (HTTP 502): " + repeat("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 75)},
      {"ill-formed bytes read as replacement characters", 500, "ok\xFF\xFE!",
       "the backend refused the device (HTTP 500): ok\xEF\xBF\xBD\xEF\xBF\xBD!"},
      {"a redirect is a refusal too", 302, "", "the backend refused the device (HTTP 302): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two steps: the status and body are first classified into a failure value, then that value is
    // put into words.
    EXPECT_EQ(describe_registration_failure(classify_backend_refusal(c.status, c.body)), c.message);
  }
  std::string out = "prefix: ";
  // This form appends to the caller's string, so the prefix has to survive. Unreachable stands for
  // a call that got no answer and so has no status.
  describe_registration_failure(backend_call::Unreachable{"connection refused"}, out);
  EXPECT_EQ(out, "prefix: could not reach the backend: connection refused");
}

TEST(BackendCalls, BearerIsSensitiveAndTheBodyKeepsAGivenContentType) {
  LinkRequest request =
      attach_bearer_token(LinkRequest{.method = "PATCH", .url = "http://127.0.0.1:1/"}, "tok");
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].name, "authorization");
  EXPECT_EQ(request.headers[0].value, "Bearer tok");
  EXPECT_TRUE(request.headers[0].sensitive);

  // The request is moved in and handed back with its earlier headers, so content-type lands behind
  // authorization. A null member such as "arch" is written as null, not dropped.
  request = attach_json_body(std::move(request), nlohmann::json{{"name", "b"}, {"arch", nullptr}});
  EXPECT_EQ(request.body, R"({"arch":null,"name":"b"})");  // compact, members sorted by key
  ASSERT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.headers[1].name, "content-type");
  EXPECT_EQ(request.headers[1].value, "application/json");

  // Header names are matched without regard to case: the given "Content-Type" keeps its value, and
  // no second lowercase header is added. An empty object still gives the body "{}".
  LinkRequest typed{
      .method = "POST", .url = "http://127.0.0.1:1/", .headers = {{"Content-Type", "text/plain"}}};
  typed = attach_json_body(std::move(typed), nlohmann::json::object());
  ASSERT_EQ(typed.headers.size(), 1u);
  EXPECT_EQ(typed.headers[0].value, "text/plain");
  EXPECT_EQ(typed.body, "{}");
}

}  // namespace
}  // namespace zentravo::device_link::backend_calls_test

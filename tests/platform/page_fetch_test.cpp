/*
 * Runs page requests through PageFetches against loopback backends that the tests start
 * themselves. A request passes through open, which checks its url against the command access and
 * scopes and gives an id, then send, which answers the head as JSON, then read_body, which hands
 * over the body as Base64. The id ties these calls together, so the order matters, and a failed
 * send or a finished body read uses it up. The last test covers the step before open, where
 * parse_page_request turns the page's JSON into a PageRequest.
 */
#include "platform/desktop/page_fetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/base64.hpp"
#include "support/stand_in_backend.hpp"
#include "support/stand_in_command_access.hpp"

namespace zentravo::platform {
namespace {

using nlohmann::json;
using test_doubles::StandInCommandAccess;
using testing::BackendReply;
using testing::http_reply;
using testing::StandInBackend;
using namespace std::chrono_literals;

constexpr ScopeRef kScope = 2;
const ScopeRef kRefs[] = {kScope};

// The page's loopback backends only, as the desktop's fetch scope admits them.
const CommandAccess& loopback_acl() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid for every test.
  static const StandInCommandAccess acl = [] {
    StandInCommandAccess a;
    // The entry stops before the port number, because a backend's port is known only once it runs.
    a.admit(kScope, "http://127.0.0.1:");
    return a;
  }();
  return acl;
}

PageFetches fetches() {
  // The limits are set against the replies below: 1024 bytes is less than the 5000-byte body, and
  // 5 s is less than the 10 s of the slow reply.
  return PageFetches({.user_agent = "t", .time_limit = 5s, .body_limit = 1024});
}

bool has_field(const json& head, const char* name, const char* value) {
  // The head lists its headers as [name, value] arrays, so a match needs both strings to be
  // exactly equal, including case.
  const auto& fields = head["headers"];
  return std::find(fields.begin(), fields.end(), json::array({name, value})) != fields.end();
}

PageRequest get(const std::string& url) {
  return PageRequest{"GET", url, {}, std::nullopt};
}

TEST(PageFetch, AnswersTheHeadThenTheBodyOnce) {
  StandInBackend backend([](const std::string&) {
    // The spaces around abc are deliberate: the head must carry the value with both ends trimmed.
    return http_reply(201, "{\"ok\":true}", "Content-Type: application/json\r\nX-Trace:  abc \r\n");
  });
  auto f = fetches();
  PageRequest request{"POST",
                      backend.origin() + "/api/items",
                      {{"Authorization", "Bearer t0k", false}, {"Content-Type", "application/json", false}},
                      std::string("{\"name\":\"x\"}")};
  const auto id = f.open(std::move(request), loopback_acl(), kRefs).value();
  auto head = f.send(id);
  ASSERT_TRUE(head) << head.error().text;
  EXPECT_EQ((*head)["status"], 201);
  // The usual phrase for 201 is "Created", so "X" shows that the text is not looked up from the
  // code.
  EXPECT_EQ((*head)["statusText"], "X");
  EXPECT_EQ((*head)["url"], backend.origin() + "/api/items");
  EXPECT_TRUE(has_field(*head, "Content-Type", "application/json"));
  EXPECT_TRUE(has_field(*head, "X-Trace", "abc"));
  EXPECT_EQ(decode_base64(f.read_body(id).value()).value(), "{\"ok\":true}");
  EXPECT_FALSE(f.read_body(id)) << "the body is handed over once";

  const auto sent = backend.requests().at(0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // space after items also rules out a longer path.
  EXPECT_EQ(sent.rfind("POST /api/items ", 0), 0u) << sent;
  EXPECT_NE(sent.find("Authorization: Bearer t0k\r\n"), std::string::npos) << sent;
}

TEST(PageFetch, ARedirectReachesThePageAsItIs) {
  StandInBackend backend(
      [](const std::string&) { return http_reply(302, "", "Location: https://example.org/\r\n"); });
  auto f = fetches();
  const auto id = f.open(get(backend.origin() + "/start"), loopback_acl(), kRefs).value();
  auto head = f.send(id).value();
  EXPECT_EQ(head["status"], 302);
  EXPECT_TRUE(has_field(head, "Location", "https://example.org/"));
  // A count of one shows that the redirect did not lead to a second request here.
  EXPECT_EQ(backend.requests().size(), 1u);
}

TEST(PageFetch, AddressesOutsideTheScopeAreRefusedBeforeAnythingIsSent) {
  auto f = fetches();
  // One address for each way to miss the scope: a public host, a private network host that is not
  // loopback, and another scheme.
  for (const char* url : {"https://example.org/", "http://192.168.1.5:8080/", "file:///etc/passwd"}) {
    auto id = f.open(get(url), loopback_acl(), kRefs);
    ASSERT_FALSE(id) << url;
    EXPECT_EQ(id.error().text, std::string("url not allowed on the configured scope: ") + url);
  }
}

TEST(PageFetch, TransportFailuresAndCancelsEndTheRequest) {
  // A port that was open a moment ago and is closed now refuses the connection.
  std::string closed_origin;
  {
    StandInBackend gone([](const std::string&) { return http_reply(200, ""); });
    // The origin is copied out because the backend is gone when this block ends.
    closed_origin = gone.origin();
  }
  auto f = fetches();
  const auto refused = f.open(get(closed_origin + "/"), loopback_acl(), kRefs).value();
  auto failed = f.send(refused);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().text.empty());
  EXPECT_FALSE(f.cancel(refused)) << "a failed request is forgotten";

  StandInBackend slow([](const std::string&) { return BackendReply{"", 10s, ""}; });
  const auto waiting = f.open(get(slow.origin() + "/"), loopback_acl(), kRefs).value();
  // send blocks the calling thread, so the cancel has to come from a second one. The 200 ms let
  // the send get under way first.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(f.cancel(waiting));
  });
  const auto started = std::chrono::steady_clock::now();
  auto abandoned = f.send(waiting);
  // Joined before the assertion below can return from the test, since destroying a thread that is
  // still joinable ends the whole program.
  canceller.join();
  // Staying under the 5 s time limit shows that the cancel, not the limit, ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().text, "the request was abandoned");
}

TEST(PageFetch, ABodyThatBrokeOffIsAnErrorOfTheBodyRead) {
  StandInBackend backend([](const std::string&) { return http_reply(200, std::string(5000, 'x')); });
  auto f = fetches();
  const auto id = f.open(get(backend.origin() + "/"), loopback_acl(), kRefs).value();
  // The head still arrives with its 200; the limit shows only when the body is read.
  ASSERT_EQ(f.send(id).value()["status"], 200);
  auto body = f.read_body(id);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, "the response body is larger than 1024 bytes");
}

TEST(PageFetch, ReadsTheRequestThePageDescribes) {
  // The second row is used again by index after the loop, so its place in the table matters.
  const struct {
    json request;
    const char* error;  // empty when the request is read
  } cases[] = {
      {{{"method", "GET"}, {"url", "http://127.0.0.1:1/"}, {"headers", json::array()}, {"body", nullptr}},
       ""},
      {{{"method", "PUT"}, {"url", "http://127.0.0.1:1/"}, {"body", "aGk="}}, ""},
      {{{"url", "http://127.0.0.1:1/"}}, "the request needs a method"},
      {{{"method", "GET"}}, "the request needs a url"},
      {{{"method", "GET"}, {"url", "u"}, {"headers", json::array({json::array({"a"})})}},
       "the request's headers must be a list of [name, value] pairs"},
      {{{"method", "GET"}, {"url", "u"}, {"body", "not base64!"}}, "the request's body is not valid Base64"},
  };
  for (const auto& c : cases) {
    auto read = parse_page_request(c.request);
    EXPECT_EQ(read ? std::string() : read.error().text, c.error) << c.request.dump();
  }
  auto put = parse_page_request(cases[1].request).value();
  // "aGk=" is Base64 for "hi", so the body is held decoded.
  EXPECT_EQ(put.body, "hi");

  // Fields the client writes itself never come from the page.
  auto filtered =
      parse_page_request(
          {{"method", "GET"},
           {"url", "u"},
           {"headers", json::array({json::array({"Host", "evil"}), json::array({"Content-Length", "9"}),
                                    json::array({"Accept", "x"})})}})
          .value();
  // Three headers go in; Host and Content-Length are dropped, which leaves Accept alone.
  ASSERT_EQ(filtered.headers.size(), 1u);
  EXPECT_EQ(filtered.headers[0].name, "Accept");
}

}  // namespace
}  // namespace zentravo::platform

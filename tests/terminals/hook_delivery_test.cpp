// Delivery against a loopback stand-in for the desktop, with a bound for the whole exchange chosen by the
// test: the blocking delivery's real bound is nine minutes.
#include "terminals/hook_bridge/hook_delivery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "terminals/loopback_http_server.hpp"

namespace zentravo::terminals::hook_delivery_test {
namespace {

using namespace std::chrono_literals;
using zentravo::testing::LoopbackHttpServer;

HookEndpoint endpoint_of(const LoopbackHttpServer& server) {
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  return HookEndpoint{.authority = authority,
                      .path = "/v1/terminal-events",
                      .token = "tok-1",
                      .terminal_id = "term-1",
                      .address = *platform::parse_socket_address(authority)};
}

// An answer that keeps coming is cut off at the bound for the whole exchange, however short the pause
// between its bytes; one that ends within the bound is read whole.
TEST(HookDelivery, TheBoundCoversTheWholeAnswer) {
  const std::string answer = "HTTP/1.1 200 OK\r\n\r\n{\"action\":\"allow\"}";
  const struct {
    const char* name;
    std::chrono::milliseconds drip;
    std::chrono::milliseconds bound;
    bool answered;
  } cases[] = {
      {"a byte every 250 ms against a 1 s bound", 250ms, 1000ms, false},
      {"a byte every 10 ms against a 3 s bound", 10ms, 3000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server(answer, 0ms, c.drip);
    const auto started = std::chrono::steady_clock::now();
    auto got =
        post_terminal_event_within(endpoint_of(server), {{"kind", "input.permission-requested"}}, c.bound);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.answered) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, HookAnswer(nlohmann::json{{"action", "allow"}}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text,
                "could not read desktop answer: Resource temporarily unavailable (os error 11)");
      EXPECT_GE(took, c.bound - 50ms);
      EXPECT_LT(took, c.bound + 1500ms);
    }
  }
}

}  // namespace
}  // namespace zentravo::terminals::hook_delivery_test

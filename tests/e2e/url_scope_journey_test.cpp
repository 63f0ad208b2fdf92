// The page's fetch and link opening in the real desktop window reach only the hosts their scopes name,
// even when a URL is written to look like a loopback address while naming another host.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/journey_window.hpp"
#include "support/stand_in_backend.hpp"

namespace zentravo::url_scope_journey_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class UrlScopeJourney : public testing::JourneyWindow {};

// "127.0.0.1.localhost" is a name of its own that libcurl resolves to loopback, so the listener below
// would answer it: only the scope stands between page script and that body.
TEST_F(UrlScopeJourney, APageReadsAnAdmittedLoopbackUrlButNotANameThatStartsWithOne) {
  testing::StandInBackend listener(
      [](const std::string&) { return testing::http_reply(200, "loopback body"); });
  const std::string port = std::to_string(listener.port());
  ASSERT_NO_FATAL_FAILURE(open_window("login-screen"));

  const std::string script = R"JS(
const [admitted, disguised, opened, done] = arguments;
const ipc = window.__ZENTRAVO_IPC__;
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e) }));
const read = async (url) => {
  const rid = await ipc.invoke('plugin:http|fetch', { request: { method: 'GET', url, headers: [], body: null } });
  await ipc.invoke('plugin:http|fetch_send', { rid });
  return atob(await ipc.invoke('plugin:http|fetch_read_body', { rid }));
};
(async () => ({
  admitted: await settle(read(admitted)),
  disguised: await settle(read(disguised)),
  opened: await settle(ipc.invoke('plugin:opener|open_url', { url: opened })),
}))().then(done, (e) => done({ failed: String(e) }));
)JS";
  const std::string disguised = "http://127.0.0.1.localhost:" + port + "/disguised";
  const std::string opened = "http://127.0.0.1.evil.example/";
  const testing::WebDriverReply answers = driver_->send(
      "POST", "/session/" + session_ + "/execute/async",
      json{{"script", script}, {"args", {listener.origin() + "/admitted", disguised, opened}}}, 30s);
  ASSERT_EQ(answers.status, 200) << answers.value.dump() << driver_->log_text();
  EXPECT_EQ(answers.value,
            (json{{"admitted", {{"ok", "loopback body"}}},
                  {"disguised", {{"err", "url not allowed on the configured scope: " + disguised}}},
                  {"opened", {{"err", "Not allowed to open url " + opened}}}}));
  for (const std::string& request : listener.requests())
    EXPECT_EQ(request.find("/disguised"), std::string::npos) << request;
}

}  // namespace
}  // namespace zentravo::url_scope_journey_test

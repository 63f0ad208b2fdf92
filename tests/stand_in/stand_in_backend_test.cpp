// `zentravo-stand-in-backend` as a real process on loopback: signing in with the code it prints, the
// desktop's own session check and device link against it, and its control requests.
#include <gtest/gtest.h>

#include <string>

#include "backend/session_check.hpp"
#include "support/device_link_desktop.hpp"
#include "support/stand_in_program.hpp"

namespace zentravo::stand_in {
namespace {

using nlohmann::json;
using testing::StandInProgram;
using namespace std::chrono_literals;

class StandInBackend : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(backend_.started()); }

  // The signed-in user's id for `token`, or null when the session is gone.
  json session_user_id(const std::string& token) {
    const auto reply = backend_.call("GET", "/api/auth/session", std::nullopt, token);
    EXPECT_EQ(reply.status, 200);
    return reply.body["session"].is_null() ? json(nullptr) : reply.body["session"]["userId"];
  }

  StandInProgram backend_;
};

TEST_F(StandInBackend, SignsInWithThePrintedCodeRefreshesAndSignsOut) {
  const auto requested =
      backend_.call("POST", "/api/auth/otp/request", json{{"email", " Ada@Example.com"}, {"flow", "mobile"}});
  ASSERT_EQ(requested.status, 200) << requested.error;
  EXPECT_EQ(requested.body["success"], true);
  const std::string code = backend_.printed_code("ada@example.com");
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(backend_.call("GET", "/__stand-in/codes?email=ada@example.com").body["code"], code);

  const std::string wrong = code == "000000" ? "111111" : "000000";
  struct Refusal {
    const char* name;
    json body;
  };
  const Refusal refusals[] = {
      {"another code", {{"email", "ada@example.com"}, {"code", wrong}}},
      {"no code", {{"email", "ada@example.com"}}},
      {"the code of another address", {{"email", "bob@example.com"}, {"code", code}}},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    const auto refused = backend_.call("POST", "/api/auth/otp/verify", refusal.body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["error"], "Invalid or expired code");
  }

  const auto verified =
      backend_.call("POST", "/api/auth/otp/verify", json{{"email", "ada@example.com"}, {"code", code}});
  ASSERT_EQ(verified.status, 200);
  const std::string token = verified.body["accessToken"];
  const json user_id = verified.body["session"]["userId"];
  EXPECT_EQ(verified.body["session"]["email"], "ada@example.com");
  EXPECT_EQ(session_user_id(token), user_id);
  EXPECT_EQ(backend_.call("POST", "/api/auth/otp/verify", json{{"email", "ada@example.com"}, {"code", code}})
                .status,
            400)
      << "a code signs in once";

  // Refreshing replaces the token; even an expired one refreshes until it is signed out.
  backend_.call("POST", "/__stand-in/sessions/expire", json{{"email", "ada@example.com"}});
  EXPECT_EQ(session_user_id(token), nullptr);
  const auto refreshed = backend_.call("POST", "/api/auth/refresh", json::object(), token);
  ASSERT_EQ(refreshed.status, 200);
  const std::string fresh = refreshed.body["accessToken"];
  EXPECT_NE(fresh, token);
  EXPECT_EQ(refreshed.body["session"]["userId"], user_id);
  EXPECT_EQ(session_user_id(fresh), user_id);
  EXPECT_EQ(backend_.call("POST", "/api/auth/refresh", json::object(), token).status, 401);
  EXPECT_EQ(
      backend_.call("GET", "/api/jam/list?preview=lite&limit=50", std::nullopt, fresh).body["jams"].size(),
      2u);

  const auto signed_out = backend_.call("POST", "/api/auth/signout", json::object(), fresh);
  EXPECT_EQ(signed_out.body["success"], true);
  EXPECT_EQ(session_user_id(fresh), nullptr);
  EXPECT_EQ(backend_.call("POST", "/api/auth/refresh", json::object(), fresh).status, 401);
  EXPECT_EQ(backend_.call("GET", "/api/jam/list", std::nullopt, fresh).status, 401);
}

TEST_F(StandInBackend, TheDesktopSessionCheckSeesTheSignedInUser) {
  const json grant = backend_.sign_in("ada@example.com");
  ASSERT_FALSE(grant.is_null());
  const std::string token = grant["accessToken"];
  const std::string port = backend_.origin().substr(backend_.origin().rfind(':'));
  // "localhost" is the origin the "Local" environment names; it may resolve to ::1 first.
  for (const std::string& origin : {backend_.origin(), "http://localhost" + port}) {
    SCOPED_TRACE(origin);
    auto verified = backend::verify_desktop_session(origin, token, backend::kDeviceLinkUserAgent,
                                                    &backend::parse_session_response);
    ASSERT_TRUE(verified) << verified.error().text;
    EXPECT_EQ(verified->user_id, grant["session"]["userId"]);
  }

  backend_.call("POST", "/api/auth/signout", json::object(), token);
  auto after = backend::verify_desktop_session(backend_.origin(), token, backend::kDeviceLinkUserAgent,
                                               &backend::parse_session_response);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text, "the backend session is signed out");
}

TEST_F(StandInBackend, FaultsAnswerTheNextRequestsOfARouteThenItRecovers) {
  const std::string token = backend_.sign_in("ada@example.com")["accessToken"];
  ASSERT_EQ(backend_
                .call("POST", "/__stand-in/faults",
                      json{{"method", "GET"}, {"path", "/api/jam/*"}, {"count", 2}, {"status", 503}})
                .status,
            200);
  ASSERT_EQ(backend_
                .call("POST", "/__stand-in/faults",
                      json{{"method", "GET"}, {"path", "/api/auth/session"}, {"hang", true}})
                .status,
            200);
  EXPECT_EQ(backend_.call("GET", "/api/jam/list", std::nullopt, token).status, 503);
  EXPECT_EQ(backend_.call("GET", "/api/jam/list", std::nullopt, token).status, 503);
  EXPECT_EQ(backend_.call("GET", "/api/jam/list", std::nullopt, token).status, 200);
  const auto hung = backend_.call("GET", "/api/auth/session", std::nullopt, token, 300ms);
  EXPECT_EQ(hung.status, 0) << "a hanging route never answers";
  EXPECT_EQ(backend_.call("GET", "/api/auth/session", std::nullopt, token).status, 200);
}

TEST_F(StandInBackend, TheDesktopRegistersAndComesOnlineThenReconnectsAfterARestartClose) {
  const json grant = backend_.sign_in("ada@example.com");
  ASSERT_FALSE(grant.is_null());
  const std::string token = grant["accessToken"];
  testing::DeviceLinkDesktop desktop;
  ASSERT_TRUE(desktop.start(R"({"remoteControl":true})"));
  const json bound = desktop.harness().call("device_link_bind_principal",
                                            {{"apiBaseUrl", backend_.origin()}, {"accessToken", token}});
  ASSERT_TRUE(bound.contains("ok")) << bound.dump();
  const auto online = desktop.wait_state("online");
  ASSERT_TRUE(online.has_value());
  EXPECT_EQ((*online)["userId"], grant["session"]["userId"]);

  const auto devices = backend_.call("GET", "/api/devices", std::nullopt, token).body["devices"];
  ASSERT_EQ(devices.size(), 1u) << devices.dump();
  EXPECT_EQ(devices[0]["id"], (*online)["deviceId"]);
  EXPECT_EQ(devices[0]["online"], true);
  EXPECT_EQ(devices[0]["remoteControl"], true);
  const json renamed = desktop.harness().call("device_link_rename_device", {{"name", "Desk"}});
  ASSERT_TRUE(renamed.contains("ok")) << renamed.dump();
  EXPECT_EQ(backend_.call("GET", "/api/devices", std::nullopt, token).body["devices"][0]["name"], "Desk");

  // The restart close makes the desktop reconnect at once, as the same device.
  const std::size_t seen = desktop.status_events().size();
  EXPECT_EQ(backend_.call("POST", "/__stand-in/link/close", json{{"code", 4005}}).body["closed"], 1);
  ASSERT_TRUE(desktop.wait_state("online", seen).has_value());
  const json links = backend_.call("GET", "/__stand-in/link/frames").body["links"];
  ASSERT_EQ(links.size(), 2u) << links.dump();
  EXPECT_EQ(links[0]["open"], false);
  EXPECT_EQ(links[1]["open"], true);
  EXPECT_EQ(links[1]["deviceId"], (*online)["deviceId"]);
  EXPECT_EQ(json::parse(links[1]["frames"][0]["text"].get<std::string>())["type"], "hello");
  EXPECT_EQ(desktop.finish(), 0);
}

}  // namespace
}  // namespace zentravo::stand_in

// `zentravo-stand-in-backend` as a real process on loopback: signing in with the code it prints, the
// desktop's own session check and device link against it, and its control requests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "backend/session_check.hpp"
#include "support/device_link_desktop.hpp"
#include "support/stand_in_program.hpp"

namespace zentravo::stand_in {
namespace {

using nlohmann::json;
using testing::StandInProgram;
using namespace std::chrono_literals;

// Each test gets its own `StandInProgram`, since gtest builds a new fixture object per test;
// accounts, codes, faults and recorded requests of one test never show up in the next. That is why
// tests can expect exact counts, such as one device or three listed requests.
class StandInBackend : public ::testing::Test {
 protected:
  // A fatal failure in `SetUp` makes gtest skip the test body, so no test runs against a backend
  // that did not come up.
  void SetUp() override { ASSERT_TRUE(backend_.started()); }

  // The signed-in user's id for `token`, or null when the session is gone.
  json session_user_id(const std::string& token) {
    // The session route answers 200 for a dead token too and tells the two apart only by a null
    // "session". The null check must come first, because indexing a const null json with "userId"
    // throws.
    const auto reply = backend_.call("GET", "/api/auth/session", std::nullopt, token);
    EXPECT_EQ(reply.status, 200);
    return reply.body["session"].is_null() ? json(nullptr) : reply.body["session"]["userId"];
  }

  StandInProgram backend_;
};

// Tests measure when a request reached the backend: each API request is listed with its time of arrival,
// a refused one too, and the control requests never.
TEST_F(StandInBackend, ListsTheApiRequestsAsTheyArrived) {
  // The backend stamps arrivals in Unix milliseconds, so the bounds are taken from the system
  // clock in the same unit; a steady clock could not be compared with them.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // No token is sent in these three calls. The list route needs a signed-in user and refuses with
  // 401, while the session route reports "no session" with 200; all three must still be recorded.
  EXPECT_EQ(backend_.call("GET", "/api/jam/list").status, 401);
  EXPECT_EQ(backend_.call("GET", "/api/auth/session").status, 200);
  EXPECT_EQ(backend_.call("GET", "/api/jam/list?preview=lite").status, 401);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();

  // Exactly three entries also proves that this control request did not list itself.
  const json all = backend_.call("GET", "/__stand-in/requests").body["requests"];
  ASSERT_EQ(all.size(), 3u) << all.dump();
  std::int64_t last = before;
  for (const json& request : all) {
    EXPECT_EQ(request["method"], "GET");
    // Equality is allowed because several requests can arrive within one millisecond; what is
    // checked is that the times never go backwards and stay within the two bounds.
    EXPECT_GE(request["at"].get<std::int64_t>(), last);
    EXPECT_LE(request["at"].get<std::int64_t>(), after);
    last = request["at"].get<std::int64_t>();
  }
  // The filter compares the path without its query, so both the plain call and the one with
  // `?preview=lite` match, and the session request drops out: 2 of 3.
  const json lists = backend_.call("GET", "/__stand-in/requests?path=/api/jam/list").body["requests"];
  ASSERT_EQ(lists.size(), 2u) << lists.dump();
  EXPECT_EQ(lists[0]["path"], "/api/jam/list");
}

TEST_F(StandInBackend, SignsInWithThePrintedCodeRefreshesAndSignsOut) {
  const auto requested =
      backend_.call("POST", "/api/auth/otp/request", json{{"email", " Ada@Example.com"}, {"flow", "mobile"}});
  ASSERT_EQ(requested.status, 200) << requested.error;
  EXPECT_EQ(requested.body["success"], true);
  const std::string code = backend_.printed_code("ada@example.com");
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(backend_.call("GET", "/__stand-in/codes?email=ada@example.com").body["code"], code);

  // The code is random and could itself be "000000"; switching to "111111" in that case guarantees
  // a code that differs from the issued one.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  struct Refusal {
    const char* name;
    json body;
  };
  // None of these attempts may use up the real code, because the same code has to succeed right
  // after the loop. The third entry holds a genuine code under an address that never asked for
  // one.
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

  // Signing in removes the stored code, which is why repeating the identical request further down
  // gets 400.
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
  // Expiring only moves the session's end into the past. The session route now reads it as signed
  // out, but the backend still knows the token, and the refresh that follows depends on that.
  EXPECT_EQ(session_user_id(token), nullptr);
  const auto refreshed = backend_.call("POST", "/api/auth/refresh", json::object(), token);
  ASSERT_EQ(refreshed.status, 200);
  const std::string fresh = refreshed.body["accessToken"];
  EXPECT_NE(fresh, token);
  EXPECT_EQ(refreshed.body["session"]["userId"], user_id);
  EXPECT_EQ(session_user_id(fresh), user_id);
  // Refreshing removed the old token along with its session, so the old token cannot be refreshed
  // a second time, unlike one that has merely expired.
  EXPECT_EQ(backend_.call("POST", "/api/auth/refresh", json::object(), token).status, 401);
  // The two jams are the ones the backend gives an account when it first creates it; nothing was
  // seeded in this test.
  EXPECT_EQ(
      backend_.call("GET", "/api/jam/list?preview=lite&limit=50", std::nullopt, fresh).body["jams"].size(),
      2u);

  // Signing out forgets the token altogether. That is stronger than expiry: the session reads as
  // null, and refreshing and listing are both refused with 401.
  const auto signed_out = backend_.call("POST", "/api/auth/signout", json::object(), fresh);
  EXPECT_EQ(signed_out.body["success"], true);
  EXPECT_EQ(session_user_id(fresh), nullptr);
  EXPECT_EQ(backend_.call("POST", "/api/auth/refresh", json::object(), fresh).status, 401);
  EXPECT_EQ(backend_.call("GET", "/api/jam/list", std::nullopt, fresh).status, 401);

  // A token handed back after a restart is that account's session again.
  EXPECT_EQ(backend_.call("POST", "/__stand-in/sessions", json{{"email", "ada@example.com"}}).status, 400);
  // The address again differs in case, and the user id checked below must be the earlier one:
  // adopting a token attaches it to the existing account instead of creating another.
  EXPECT_EQ(
      backend_
          .call("POST", "/__stand-in/sessions", json{{"email", "Ada@example.com"}, {"accessToken", fresh}})
          .status,
      200);
  EXPECT_EQ(session_user_id(fresh), user_id);
}

TEST_F(StandInBackend, TheDesktopSessionCheckSeesTheSignedInUser) {
  const json grant = backend_.sign_in("ada@example.com");
  ASSERT_FALSE(grant.is_null());
  const std::string token = grant["accessToken"];
  // Keeps the colon with the port, so an origin ending in ":4321" gives ":4321" and can be
  // appended directly to another host name.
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
  // The request itself still succeeds with status 200 here; the check has to conclude from the
  // null session that the user is signed out.
  auto after = backend::verify_desktop_session(backend_.origin(), token, backend::kDeviceLinkUserAgent,
                                               &backend::parse_session_response);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text, "the backend session is signed out");
}

TEST_F(StandInBackend, FaultsAnswerTheNextRequestsOfARouteThenItRecovers) {
  const std::string token = backend_.sign_in("ada@example.com")["accessToken"];
  // The pattern covers whatever lies below /api/jam/, and the count of 2 means that two matching
  // requests get 503 before the fault is gone.
  ASSERT_EQ(backend_
                .call("POST", "/__stand-in/faults",
                      json{{"method", "GET"}, {"path", "/api/jam/*"}, {"count", 2}, {"status", 503}})
                .status,
            200);
  // Without a count a fault applies once, so only the next session request hangs. The two faults
  // have different paths and do not use each other up.
  ASSERT_EQ(backend_
                .call("POST", "/__stand-in/faults",
                      json{{"method", "GET"}, {"path", "/api/auth/session"}, {"hang", true}})
                .status,
            200);
  EXPECT_EQ(backend_.call("GET", "/api/jam/list", std::nullopt, token).status, 503);
  EXPECT_EQ(backend_.call("GET", "/api/jam/list", std::nullopt, token).status, 503);
  EXPECT_EQ(backend_.call("GET", "/api/jam/list", std::nullopt, token).status, 200);
  // The short limit of 300ms keeps the test quick, since no answer will come; status 0 is how the
  // call reports that.
  const auto hung = backend_.call("GET", "/api/auth/session", std::nullopt, token, 300ms);
  EXPECT_EQ(hung.status, 0) << "a hanging route never answers";
  EXPECT_EQ(backend_.call("GET", "/api/auth/session", std::nullopt, token).status, 200);
}

TEST_F(StandInBackend, SeededWorkspacesShapeTheWorkspaceRoutesButNeverTheirAnswers) {
  const json grant = backend_.sign_in("ada@example.com");
  const std::string token = grant["accessToken"];
  const json rooms = json::array({{{"id", "plain-home"}, {"title", "Home"}}});
  // "shop" has no seed-only members and gets the default rooms and agents, "plain" sets all three
  // and switches workspaces off, and "custom" replaces only the rooms. The later checks rely on
  // these differences.
  const json seeded = {
      {"email", "ada@example.com"},
      {"jams", json::array({{{"id", "shop"}, {"name", "Shop"}, {"createdAt", 1}},
                            {{"id", "plain"},
                             {"name", "Plain"},
                             {"createdAt", 2},
                             {"rooms", rooms},
                             {"agents", json::array({{{"id", "a9"}, {"displayName", "Nine"}}})},
                             {"workspacesEnabled", false}},
                            {{"id", "custom"}, {"name", "Custom"}, {"createdAt", 3}, {"rooms", rooms}}})}};
  ASSERT_EQ(backend_.call("POST", "/__stand-in/workspaces", seeded).status, 200);

  const json listed = backend_.call("GET", "/api/jam/list?preview=lite&limit=50", std::nullopt, token).body;
  ASSERT_EQ(listed["jams"].size(), 3u);
  const json& plain = listed["jams"][1];
  // Whole-object equality is what catches a leak: an extra "rooms", "agents" or
  // "workspacesEnabled" in the answer would make the comparison fail.
  EXPECT_EQ(plain, (json{{"id", "plain"}, {"name", "Plain"}, {"createdAt", 2}}))
      << "seed-only members stay hidden";
  EXPECT_EQ(backend_.call("GET", "/api/jam/plain", std::nullopt, token).body["jam"], plain);

  struct Flag {
    const char* query;
    bool enabled;
  };
  // "%20plain%20" decodes to " plain ", which is trimmed before the lookup and so finds the plain
  // jam. An absent or unknown id reads as enabled.
  for (const Flag& flag : {Flag{"?jamId=plain", false}, Flag{"?jamId=%20plain%20", false},
                           Flag{"?jamId=shop", true}, Flag{"", true}, Flag{"?jamId=unknown", true}}) {
    SCOPED_TRACE(flag.query);
    const auto answer =
        backend_.call("GET", std::string("/api/feature-flags/workspaces") + flag.query, std::nullopt, token);
    EXPECT_EQ(answer.body["enabled"], flag.enabled);
    EXPECT_EQ(answer.body["userId"], grant["session"]["userId"]);
  }

  struct Refusal {
    const char* path;
    unsigned status;
    const char* error;
  };
  // The first two refusals come from a jam that exists without workspaces, the last two from an id
  // that is not there. The status is 404 in both cases, so the error text is what separates them.
  for (const Refusal& refusal :
       {Refusal{"/api/jam/plain/workspace", 404, "Workspaces are not enabled for this jam"},
        Refusal{"/api/jam/plain/workspace/rooms", 404, "Workspaces are not enabled for this jam"},
        Refusal{"/api/jam/gone/workspace", 404, "Jam not found"},
        Refusal{"/api/jam/gone", 404, "Jam not found"}}) {
    SCOPED_TRACE(refusal.path);
    const auto answer = backend_.call("GET", refusal.path, std::nullopt, token);
    EXPECT_EQ(answer.status, refusal.status);
    EXPECT_EQ(answer.body["error"], refusal.error);
  }

  // Without seeded rooms a workspace has its home room, channels, an app with a goal and an archived room.
  const json shop = backend_.call("GET", "/api/jam/shop/workspace/rooms", std::nullopt, token).body["rooms"];
  // Indexing by id keeps the checks independent of the order in which the rooms are listed.
  std::map<std::string, json> by_id;
  for (const json& room : shop) by_id[room["id"]] = room;
  ASSERT_TRUE(by_id.contains("shop")) << "the home room carries the jam's id: " << shop.dump();
  EXPECT_EQ(by_id.at("shop-checkout")["metadata"]["workspace"],
            (json{{"kind", "goal"}, {"appRoomId", "shop-app"}}));
  EXPECT_EQ(by_id.at("shop-app")["metadata"]["workspace"]["kind"], "app");
  EXPECT_EQ(by_id.at("shop-launch")["isArchived"], true);
  const json shell = backend_.call("GET", "/api/jam/shop/workspace", std::nullopt, token).body;
  EXPECT_EQ(shell["homeRoom"]["id"], "shop");
  EXPECT_EQ(shell["agents"][0]["agentUsername"], "builder");
  EXPECT_EQ(backend_.call("GET", "/api/jam/custom/workspace/rooms", std::nullopt, token).body["rooms"],
            rooms);

  // Each seed breaks one rule: a room without an id, agents that are not a list, and a flag that
  // is text instead of a boolean.
  const json bad_seeds[] = {
      {{"id", "x"}, {"rooms", json::array({{{"title", "no id"}}})}},
      {{"id", "x"}, {"agents", "none"}},
      {{"id", "x"}, {"workspacesEnabled", "no"}},
  };
  for (const json& bad : bad_seeds) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(
        backend_.call("POST", "/__stand-in/workspaces", json{{"email", "ada@example.com"}, {"jams", {bad}}})
            .status,
        400);
  }
  // The three earlier jams survive because a seed is checked completely before it replaces
  // anything.
  EXPECT_EQ(backend_.call("GET", "/api/jam/list", std::nullopt, token).body["jams"].size(), 3u)
      << "a refused seed changes nothing";
}

TEST_F(StandInBackend, AFaultCanCarryTheBackendsOwnWords) {
  const std::string token = backend_.sign_in("ada@example.com")["accessToken"];
  // With no count given the fault is used once, and the request it hits would otherwise have
  // succeeded, so both the status and the words must come from the fault.
  ASSERT_EQ(backend_
                .call("POST", "/__stand-in/faults",
                      json{{"method", "GET"},
                           {"path", "/api/jam/*"},
                           {"status", 404},
                           {"error", "Workspaces not enabled"}})
                .status,
            200);
  const auto refused = backend_.call("GET", "/api/jam/list", std::nullopt, token);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body["error"], "Workspaces not enabled");
  // An error that is not text is refused when the fault is added, before a request could meet it.
  EXPECT_EQ(backend_.call("POST", "/__stand-in/faults", json{{"method", "GET"}, {"path", "/x"}, {"error", 7}})
                .status,
            400);
}

// Follows one desktop through binding, registering, coming online, renaming and a reconnect. The
// order matters: the rename needs a registered device, and the close needs a link that is open.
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
  // Registration does not set this value. It comes from the capabilities in the desktop's hello,
  // and so reflects the `remoteControl` setting the desktop was started with.
  EXPECT_EQ(devices[0]["remoteControl"], true);
  const json renamed = desktop.harness().call("device_link_rename_device", {{"name", "Desk"}});
  ASSERT_TRUE(renamed.contains("ok")) << renamed.dump();
  EXPECT_EQ(backend_.call("GET", "/api/devices", std::nullopt, token).body["devices"][0]["name"], "Desk");

  // The restart close makes the desktop reconnect at once, as the same device.
  const std::size_t seen = desktop.status_events().size();
  // Exactly one link is closed, which also shows that the desktop held no second one open.
  EXPECT_EQ(backend_.call("POST", "/__stand-in/link/close", json{{"code", 4005}}).body["closed"], 1);
  ASSERT_TRUE(desktop.wait_state("online", seen).has_value());
  // Ended links stay in the list in the order they were opened, so index 0 is the closed link and
  // index 1 the reconnected one.
  const json links = backend_.call("GET", "/__stand-in/link/frames").body["links"];
  ASSERT_EQ(links.size(), 2u) << links.dump();
  EXPECT_EQ(links[0]["open"], false);
  EXPECT_EQ(links[1]["open"], true);
  // The same device id on the new link shows that the reconnect did not create a second device.
  EXPECT_EQ(links[1]["deviceId"], (*online)["deviceId"]);
  EXPECT_EQ(json::parse(links[1]["frames"][0]["text"].get<std::string>())["type"], "hello");
  EXPECT_EQ(desktop.finish(), 0);
}

}  // namespace
}  // namespace zentravo::stand_in

// The device link end to end: the real desktop setup in `zentravo-harness`, bound to an account at a
// stand-in backend, registers once, opens the link, says hello, goes online on the welcome, closes the
// link when the account is let go, and stays off when another device takes its place. Over plain HTTP
// on loopback and over TLS for a backend host name, trusted through the harness's test root.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "support/case_name.hpp"
#include "support/device_link_desktop.hpp"
#include "support/stand_in_link_backend.hpp"

namespace zentravo::shell {
namespace {

using nlohmann::json;
using zentravo::testing::DeviceLinkDesktop;
using zentravo::testing::LinkFrame;
using zentravo::testing::LinkPeer;
using zentravo::testing::StandInLinkBackend;

// Written to the data directory before the desktop starts, then expected back unchanged in the
// status, the registration body and the hello frame.
constexpr char kInstallationId[] = "e2e-installation-1";
constexpr char kToken[] = "tok-e2e";

struct Transport {
  std::string name;
  bool tls;
  // GoogleTest finds this by argument lookup and prints the name in failure messages instead of
  // the object's raw bytes.
  friend void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }
};

class DeviceLinkEndToEnd : public ::testing::TestWithParam<Transport> {
 protected:
  // Sets the answers before SetUp() starts the desktop, so no request can arrive ahead of its
  // route.
  DeviceLinkEndToEnd() {
    backend_.route("GET", "/api/auth/session", {200, R"({"session":{"userId":"user-1"}})"});
    backend_.route("POST", "/api/devices", {200, R"({"deviceId":"dev-1"})"});
    // The welcome is sent only in reply to a hello, so a desktop that opens the link without
    // greeting does not get online in these tests.
    backend_.on_link({}, [](LinkPeer& peer, const LinkFrame& frame) {
      if (frame.is_text_containing(R"("type":"hello")")) {
        peer.send_text(zentravo::testing::welcome_text("dev-1", "user-1"));
      }
    });
  }

  void SetUp() override {
    std::filesystem::create_directories(desktop_.data());
    std::ofstream(desktop_.data() / "installation-id") << kInstallationId;
    DeviceLinkDesktop::Environment env;
    // The backend's port is known only at run time, so the host name is mapped to it here, and its
    // root certificate is passed along so that the TLS handshake can succeed. The plain run needs
    // neither.
    if (GetParam().tls) {
      env["ZENTRAVO_TEST_EXTRA_ROOT_PEM"] = backend_.root_pem();
      env["ZENTRAVO_TEST_HOST_PORTS"] = "devices.zentravo.com=" + std::to_string(backend_.port());
    }
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so the tests can rely on a
    // running desktop.
    ASSERT_TRUE(desktop_.start(R"({"remoteControl":true})", env));
  }
  void TearDown() override {
    // TearDown() runs even when the start failed, and then there is no exit status to ask for.
    // Otherwise the desktop must also end with status 0, which makes an orderly exit part of each
    // test.
    if (desktop_.started()) {
      EXPECT_EQ(desktop_.finish(), 0);
    }
  }

  // Binds the account and waits for the link to come online; the status that says so.
  json bind_and_wait_online() {
    // The command's own answer only confirms the binding; being online is a later status and is
    // waited for separately.
    const json bound = desktop_.harness().call("device_link_bind_principal",
                                               {{"apiBaseUrl", backend_.origin()}, {"accessToken", kToken}});
    EXPECT_TRUE(bound.contains("ok")) << bound.dump();
    auto online = desktop_.wait_state("online");
    EXPECT_TRUE(online.has_value()) << "last statuses: " << json(desktop_.status_events()).dump();
    // Gives a null value if the link did not come online, and the callers check for that. Fatal
    // assertions need a function returning void, so this one only records failures.
    return online.value_or(json());
  }

  // Declared before desktop_, so it is destroyed after it and the desktop does not outlive its
  // backend.
  StandInLinkBackend backend_{
      StandInLinkBackend::Options{.tls = GetParam().tls, .host_name = "devices.zentravo.com"}};
  DeviceLinkDesktop desktop_;
};

TEST_P(DeviceLinkEndToEnd, BindGoesOnlineAndClearingTheAccountClosesTheLink) {
  const json online = bind_and_wait_online();
  ASSERT_FALSE(online.is_null());
  EXPECT_EQ(online["deviceId"], "dev-1");
  EXPECT_EQ(online["userId"], "user-1");
  EXPECT_EQ(online["apiBaseUrl"], backend_.origin());
  EXPECT_EQ(online["installationId"], kInstallationId);
  EXPECT_TRUE(online["connectedAt"].is_number_unsigned()) << online.dump();
  EXPECT_EQ(online["attempt"], 0);
  EXPECT_EQ(online["lastError"], nullptr);

  // The states pass through registration and connection, in that order, before online.
  std::vector<std::string> states;
  for (const json& status : desktop_.status_events()) states.push_back(status["state"]);
  // Each search starts where the previous one stopped, which enforces the order while allowing
  // other states in between. If one state is missing, its search returns end(), the later searches
  // run on an empty range and return end() too, so the single check below covers all three.
  auto registering = std::find(states.begin(), states.end(), "registering");
  auto connecting = std::find(registering, states.end(), "connecting");
  auto reached = std::find(connecting, states.end(), "online");
  EXPECT_NE(reached, states.end()) << json(states).dump();

  const auto registrations = backend_.requests_to("POST", "/api/devices");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].header("authorization"), std::string("Bearer ") + kToken);
  const json registered = json::parse(registrations[0].body, nullptr, false);
  EXPECT_EQ(registered["installationId"], kInstallationId) << registrations[0].body;
  EXPECT_EQ(registered["name"], "WORKSTATION (Zentravo Beta)");

  LinkPeer* peer = backend_.wait_link(0);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->upgrade_request().header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_NE(peer->upgrade_request().target.find("deviceId=dev-1"), std::string::npos)
      << peer->upgrade_request().target;
  // Frame 0 is the first one the desktop sent, so nothing may go out ahead of the hello.
  const auto hello = peer->wait_frame(0);
  ASSERT_TRUE(hello.has_value());
  const json hello_frame = hello->json();
  EXPECT_EQ(hello_frame["type"], "hello") << hello->data;
  EXPECT_EQ(hello_frame["protocol"], 1);
  EXPECT_EQ(hello_frame["installationId"], kInstallationId);

  const json settings = json::parse(desktop_.settings_text(), nullptr, false);
  // The settings key is the backend origin, one NUL byte and the user id. The NUL is built with
  // std::string(1, '\0') because appending the literal "\0" would add nothing: a C string ends at
  // its first NUL.
  const std::string key = backend_.origin() + std::string(1, '\0') + "user-1";
  ASSERT_TRUE(settings.contains("registrations")) << desktop_.settings_text();
  ASSERT_TRUE(settings["registrations"].contains(key)) << desktop_.settings_text();
  EXPECT_EQ(settings["registrations"][key]["deviceId"], "dev-1");

  // Remembers how many statuses there were, so that the later wait for signedOut cannot be
  // satisfied by one reported before the account was cleared.
  const std::size_t before_clear = desktop_.status_events().size();
  const json cleared = desktop_.harness().call("device_link_clear_principal");
  ASSERT_TRUE(cleared.contains("ok")) << cleared.dump();
  EXPECT_EQ(cleared["ok"]["state"], "signedOut");
  const auto closed =
      peer->wait_frame_where([](const LinkFrame& f) { return f.kind == LinkFrame::Kind::close; });
  ASSERT_TRUE(closed.has_value());
  // 1000 is the WebSocket code for normal closure, so the desktop ends the link with a proper
  // close frame and does not just drop the connection.
  EXPECT_EQ(closed->close_code, 1000);
  EXPECT_EQ(closed->data, "device_transition");
  const auto signed_out = desktop_.wait_state("signedOut", before_clear);
  ASSERT_TRUE(signed_out.has_value());
  EXPECT_EQ((*signed_out)["userId"], nullptr);
  // Still one link at the end: clearing the account has not led to a second connection.
  EXPECT_EQ(backend_.link_count(), 1u);
}

TEST_P(DeviceLinkEndToEnd, AnotherDeviceTakingThePlaceEndsTheLinkForGood) {
  ASSERT_FALSE(bind_and_wait_online().is_null());
  LinkPeer* peer = backend_.wait_link(0);
  ASSERT_NE(peer, nullptr);
  // Codes from 4000 to 4999 are left to applications by the WebSocket standard, so the meaning of
  // 4001 is an agreement between desktop and backend.
  peer->close(4001, "superseded");

  const auto superseded = desktop_.wait_state("superseded");
  ASSERT_TRUE(superseded.has_value()) << json(desktop_.status_events()).dump();
  EXPECT_EQ((*superseded)["nextAttemptAt"], nullptr);
  // The first reconnection would come within about a second; none may come at all.
  EXPECT_EQ(backend_.wait_link(1, std::chrono::milliseconds(2500)), nullptr);
  EXPECT_EQ(backend_.requests_to("POST", "/api/devices").size(), 1u);
  // Read after the wait above, so it also shows that no later status replaced superseded.
  EXPECT_EQ(desktop_.status_events().back()["state"], "superseded");
}

// Runs both tests once over plain HTTP and once over TLS, with the same expectations.
INSTANTIATE_TEST_SUITE_P(Transports, DeviceLinkEndToEnd,
                         ::testing::Values(Transport{"plain", false}, Transport{"tls", true}),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return zentravo::case_names::case_name(info.index, info.param.name);
                         });

}  // namespace
}  // namespace zentravo::shell

// Terminal events on the device link, through `zentravo-harness`: a terminal created while the link is
// online reaches the stand-in backend as a "terminal.upserted" event of its owner, and a Captain prompt
// follows as "captain.message"; a prompt made while the backend refuses the link waits for the next
// welcome.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/harness_session.hpp"
#include "support/stand_in_link_backend.hpp"
#include "terminals/stand_in_desktop.hpp"

namespace zentravo::terminals {
namespace {

using nlohmann::json;
using zentravo::testing::LinkFrame;
using zentravo::testing::LinkPeer;
using zentravo::testing::StandInLinkBackend;
using zentravo::testing::UpgradeAnswer;

constexpr const char* kAgent = R"SH(#!/bin/sh
case " $* " in *" --help "*) echo "usage: resume"; exit 0 ;; esac
echo ready
exec sleep 300
)SH";

class DeviceLinkEventsHarness : public testing::StandInDesktopTest<> {
 protected:
  void SetUp() override {
    install_agents(kAgent, {projects_ / "proj"});
    std::ofstream(data_ / "device-link.json") << R"({"remoteControl":true})";
    backend_.route("GET", "/api/auth/session", {200, R"({"session":{"userId":"user-1"}})"});
    backend_.route("POST", "/api/devices", {200, R"({"deviceId":"dev-1"})"});
    backend_.on_link({}, [](LinkPeer& peer, const LinkFrame& frame) {
      if (frame.is_text_containing("\"type\":\"hello\""))
        peer.send_text(::zentravo::testing::welcome_text("dev-1", "user-1"));
    });
    start_harness();
  }

  static std::function<bool(const LinkFrame&)> event_of_kind(std::string kind) {
    return [kind](const LinkFrame& frame) {
      const json j = frame.json();
      return j.is_object() && j.value("type", "") == "event" && j.value("kind", "") == kind;
    };
  }

  // Binds the terminals and the link to the account; the link once it said hello, else none.
  LinkPeer* bind_and_link() {
    const json args = {{"apiBaseUrl", backend_.origin() + "/"}, {"accessToken", "good"}};
    if (!harness_->call("terminal_bind_principal", args).contains("ok")) return nullptr;
    const json link_args = {{"apiBaseUrl", backend_.origin()}, {"accessToken", "good"}, {"channel", nullptr}};
    if (!harness_->call("device_link_bind_principal", link_args).contains("ok")) return nullptr;
    LinkPeer* peer = backend_.wait_link(0, std::chrono::seconds(10));
    if (!peer ||
        !peer->wait_frame_where([](const LinkFrame& f) { return f.is_text_containing("\"hello\""); }))
      return nullptr;
    return peer;
  }
  json create_terminal(const std::string& title) {
    return harness_->call("terminal_create", {{"input",
                                               {{"workspaceId", "ws-1"},
                                                {"provider", "codex"},
                                                {"cwd", (projects_ / "proj").string()},
                                                {"title", title}}}});
  }

  StandInLinkBackend backend_;
};

TEST_F(DeviceLinkEventsHarness, ACreatedTerminalAndItsCaptainPromptReachTheOnlineLink) {
  LinkPeer* peer = bind_and_link();
  ASSERT_NE(peer, nullptr);

  const json created = create_terminal("/tmp/x/y");
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string terminal_id = created["ok"]["id"];

  const auto upserted =
      peer->wait_frame_where(event_of_kind("terminal.upserted"), 0, std::chrono::seconds(10));
  ASSERT_TRUE(upserted.has_value());
  const json event = upserted->json();
  EXPECT_EQ(event["jamId"], "ws-1");
  EXPECT_EQ(event["terminalId"], terminal_id);
  EXPECT_EQ(event["payload"]["provider"], "codex");
  EXPECT_EQ(event["payload"]["folderLabel"], "proj");
  EXPECT_EQ(event["payload"]["title"], "codex \xC2\xB7 proj");
  EXPECT_EQ(event["payload"]["remoteControl"], (json{{"enabled", true}}));
  EXPECT_EQ(event["payload"]["rootId"].get<std::string>().rfind("r_", 0), 0u);
  EXPECT_EQ(upserted->data.find(projects_.string()), std::string::npos) << upserted->data;

  const json prompted =
      harness_->call("terminal_prompt", {{"terminalId", terminal_id}, {"prompt", " hello there "}});
  ASSERT_TRUE(prompted.contains("ok")) << prompted.dump();
  const auto message = peer->wait_frame_where(event_of_kind("captain.message"), 0, std::chrono::seconds(10));
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->json()["payload"]["text"], "hello there");
  EXPECT_EQ(message->json()["payload"]["role"], "user");
}

TEST_F(DeviceLinkEventsHarness, ACaptainPromptMadeWhileTheBackendRefusesTheLinkArrivesAfterTheNextWelcome) {
  LinkPeer* first = bind_and_link();
  ASSERT_NE(first, nullptr);
  const json created = create_terminal("Fix the build");
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string terminal_id = created["ok"]["id"];
  ASSERT_TRUE(first->wait_frame_where(event_of_kind("terminal.upserted"), 0, std::chrono::seconds(10)));

  // The backend goes away and then refuses the link for a while.
  backend_.default_upgrade(UpgradeAnswer::refuse(503));
  first->drop();
  const auto refused = harness_->wait_for(
      [](const json& line) {
        return line.value("event", "") == "device-link://status" &&
               line["payload"].value("lastError", json()) == "the backend refused the link (HTTP 503)";
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(refused.has_value());
  ASSERT_EQ(backend_.link_count(), 1u);

  const json prompted =
      harness_->call("terminal_prompt", {{"terminalId", terminal_id}, {"prompt", "while you were away"}});
  ASSERT_TRUE(prompted.contains("ok")) << prompted.dump();

  backend_.default_upgrade(UpgradeAnswer::accept());
  LinkPeer* second = backend_.wait_link(1, std::chrono::seconds(15));
  ASSERT_NE(second, nullptr);
  const auto message =
      second->wait_frame_where(event_of_kind("captain.message"), 0, std::chrono::seconds(10));
  ASSERT_TRUE(message.has_value());
  const json event = message->json();
  EXPECT_EQ(event["terminalId"], terminal_id);
  EXPECT_EQ(event["payload"]["text"], "while you were away");
  // Sent in the replay after the welcome, which answered this link's hello.
  const auto frames = second->frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames[0].is_text_containing("\"type\":\"hello\""));
  for (const auto& frame : first->frames()) EXPECT_FALSE(event_of_kind("captain.message")(frame));
}

}  // namespace
}  // namespace zentravo::terminals

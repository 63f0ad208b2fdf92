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

namespace zentravo::terminals::device_link_events_harness_test {
namespace {

using nlohmann::json;
using zentravo::testing::LinkFrame;
using zentravo::testing::LinkPeer;
using zentravo::testing::StandInLinkBackend;
using zentravo::testing::UpgradeAnswer;

// Every stand-in agent answers a help probe and idles; in a folder named "leaky" it first reports a
// question, a permission request and a stop whose texts carry secrets; in a folder named "hostile" it
// reports a notification of nearly 1 MiB made of "pwd=" over and over, then reads what it is sent.
constexpr const char* kAgent = R"SH(#!/bin/sh
case " $* " in *" --help "*) echo "usage: resume"; exit 0 ;; esac
echo ready
if [ "$(basename "$PWD")" = hostile ]; then
  { printf '{"hook_event_name":"Notification","session_id":"s-1","message":"'
    yes 'pwd=' | head -n 262000 | tr -d '\n'
    printf '"}'
  } | "$STANDIN_HOOK_BIN" --terminal-hook --provider codex
  exec cat >/dev/null
fi
if [ "$(basename "$PWD")" = leaky ]; then
  for event in \
    '{"hook_event_name":"Notification","session_id":"s-1","message":"Run deploy --password hunter2 with X-Api-Key:\tkey123"}' \
    '{"hook_event_name":"PermissionRequest","session_id":"s-1","tool_name":"Bash","tool_input":{"command":"curl -u admin:hunter2 https://x"}}' \
    '{"hook_event_name":"stop","session_id":"s-1","reason":"AWS_SECRET=abc123 and https://user:pw123@host/"}'; do
    printf '%s' "$event" | "$STANDIN_HOOK_BIN" --terminal-hook --provider codex
  done
fi
exec sleep 300
)SH";

class DeviceLinkEventsHarness : public testing::StandInDesktopTest<> {
 protected:
  void SetUp() override {
    install_agents(kAgent, {projects_ / "proj", projects_ / "leaky", projects_ / "hostile"});
    std::ofstream(data_ / "device-link.json") << R"({"remoteControl":true})";
    backend_.route("GET", "/api/auth/session", {200, R"({"session":{"userId":"user-1"}})"});
    backend_.route("POST", "/api/devices", {200, R"({"deviceId":"dev-1"})"});
    backend_.on_link({}, [](LinkPeer& peer, const LinkFrame& frame) {
      if (frame.is_text_containing("\"type\":\"hello\""))
        peer.send_text(::zentravo::testing::welcome_text("dev-1", "user-1"));
    });
    start_harness({{"STANDIN_HOOK_BIN", ZENTRAVO_HARNESS_BIN}});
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
  json create_terminal(const std::string& title, const std::string& folder = "proj") {
    return harness_->call("terminal_create", {{"input",
                                               {{"workspaceId", "ws-1"},
                                                {"provider", "codex"},
                                                {"cwd", (projects_ / folder).string()},
                                                {"title", title}}}});
  }
  static std::function<bool(const LinkFrame&)> provider_event_of_kind(std::string kind) {
    return [kind](const LinkFrame& frame) {
      const json j = frame.json();
      return event_of_kind("provider.event")(frame) && j["payload"].value("kind", "") == kind;
    };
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

TEST_F(DeviceLinkEventsHarness, NoSecretInATitleAPromptASummaryOrACaptainTextReachesTheBackend) {
  LinkPeer* peer = bind_and_link();
  ASSERT_NE(peer, nullptr);
  const json created = create_terminal("deploy --password hunter2 ghp_abcdefghij0123456789", "leaky");
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string terminal_id = created["ok"]["id"];
  const json prompted = harness_->call(
      "terminal_prompt",
      {{"terminalId", terminal_id}, {"prompt", "use eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl"}});
  ASSERT_TRUE(prompted.contains("ok")) << prompted.dump();

  const std::string b = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
  const auto wait = [&](const std::function<bool(const LinkFrame&)>& which) {
    auto frame = peer->wait_frame_where(which, 0, std::chrono::seconds(10));
    return frame ? frame->json()["payload"] : json();
  };
  EXPECT_EQ(wait(event_of_kind("terminal.upserted"))["title"], "deploy --password " + b + " " + b);
  EXPECT_EQ(wait(provider_event_of_kind("input.attention-requested"))["question"]["prompt"],
            "Run deploy --password " + b + " with X-Api-Key:\t" + b);
  EXPECT_EQ(wait(provider_event_of_kind("input.permission-requested"))["question"]["prompt"],
            "Bash wants to run `curl -u admin:" + b + " https://x`.");
  EXPECT_EQ(wait(provider_event_of_kind("turn.stopped"))["summary"],
            "AWS_SECRET=" + b + " and https://user:" + b + "@host/");
  EXPECT_EQ(wait(event_of_kind("captain.message"))["text"], "use " + b);

  // Not one of the secrets is anywhere in what the backend received.
  for (const auto& frame : peer->frames()) {
    for (const char* secret :
         {"hunter2", "abcdefghij0123456789", "key123", "abc123", "pw123", "eyJhbGciOiJIUzI1NiJ9"}) {
      EXPECT_EQ(frame.data.find(secret), std::string::npos) << frame.data;
    }
  }
}

// The privacy filter runs apart from the runtime's operation lock and from the commands' answers: while the
// hostile notification's frame is built, the window's listing is answered, and so is a Captain prompt of
// 200 KB of the same text. Each took minutes or seconds while the filter ran under the lock (a listing
// waited 254 s behind a 1 MiB event); the limit here is generous for a loaded machine and far below that.
TEST_F(DeviceLinkEventsHarness, ListingAndPromptsAreAnsweredWhileAHostileEventIsFiltered) {
  LinkPeer* peer = bind_and_link();
  ASSERT_NE(peer, nullptr);
  const json created = create_terminal("Hostile notes", "hostile");
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string terminal_id = created["ok"]["id"];

  // Shown to the window once recorded, before the device link is handed the event.
  const auto shown = harness_->wait_for(
      [](const json& line) {
        return line.value("event", "") == "zentravo-terminal-provider-event" &&
               line["payload"].value("kind", "") == "input.attention-requested";
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(shown.has_value());
  EXPECT_GT(shown->at("payload").at("event").at("message").get<std::string>().size(), 1000000u);

  const auto timed = [&](const std::string& command, const json& args) {
    const auto start = std::chrono::steady_clock::now();
    const json answer = harness_->call(command, args);
    return std::pair{answer, std::chrono::steady_clock::now() - start};
  };
  const auto [listed, listing_took] = timed("terminal_list", {{"workspaceId", "ws-1"}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  EXPECT_EQ(listed["ok"].size(), 1u);
  EXPECT_LT(listing_took, std::chrono::seconds(2));

  std::string hostile;
  while (hostile.size() < 200000) hostile += "pwd=";
  const auto [prompted, prompt_took] =
      timed("terminal_prompt", {{"terminalId", terminal_id}, {"prompt", hostile}});
  ASSERT_TRUE(prompted.contains("ok")) << prompted.dump();
  EXPECT_LT(prompt_took, std::chrono::seconds(2));

  // Both still leave, bounded and filtered.
  const auto attention = peer->wait_frame_where(provider_event_of_kind("input.attention-requested"), 0,
                                                std::chrono::seconds(60));
  ASSERT_TRUE(attention.has_value());
  const std::string prompt = attention->json()["payload"]["question"]["prompt"];
  EXPECT_LE(prompt.size(), 4000u * 3);
  EXPECT_EQ(prompt.find("pwd=pwd="), std::string::npos) << prompt.substr(0, 200);
  const auto message = peer->wait_frame_where(event_of_kind("captain.message"), 0, std::chrono::seconds(60));
  ASSERT_TRUE(message.has_value());
  const std::string text = message->json()["payload"]["text"];
  EXPECT_LE(text.size(), 32000u * 3);
  EXPECT_EQ(text.find("pwd=pwd="), std::string::npos) << text.substr(0, 200);
}

}  // namespace
}  // namespace zentravo::terminals::device_link_events_harness_test

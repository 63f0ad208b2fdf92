#include "device_link/terminal_events.hpp"

#include <gtest/gtest.h>

#include "device_link/privacy_filter.hpp"
#include "link_fixture.hpp"

namespace zentravo::device_link::terminal_events_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using terminals::ProviderEventEnvelope;
using terminals::TerminalRecord;

TerminalRecord record_in(std::string cwd) {
  TerminalRecord record;
  record.id = "t-1";
  record.scope_id = " owner-a ";
  record.workspace_id = " jam-1 ";
  record.channel_id = "chan-9";
  record.title = "Fix the build";
  record.provider = terminals::TerminalProvider::claude_code;
  record.cwd = std::move(cwd);
  record.status = terminals::TerminalStatus::running;
  record.updated_at = 77;
  return record;
}

DeviceLinkSettings settings_of(bool remote_control) {
  DeviceLinkSettings settings;
  settings.remote_control = remote_control;
  settings.question_policy = "ask";
  return settings;
}

TEST(TerminalEventPayloads, UpsertedSummaryKeepsPathsAndInternalChannelsOut) {
  const TerminalRecord record = record_in("/no/such/home/proj");
  const json payload = terminal_upserted_payload(record, settings_of(true), 2);
  EXPECT_EQ(payload,
            (json{
                {"title", "Fix the build"},
                {"provider", "claude-code"},
                {"status", "running"},
                {"stopReason", nullptr},
                {"folderLabel", "proj"},
                {"rootId", terminal_root_id("/no/such/home/proj")},
                {"channelId", "chan-9"},
                {"providerSessionEstablished", false},
                {"resumeCapabilityVerified", false},
                {"transcript", {{"supported", false}, {"adapter", nullptr}, {"shareToolResults", false}}},
                {"questionPolicy", "ask"},
                {"remoteControl", {{"enabled", true}}},
                {"pendingQuestions", 2},
                {"lastEventAt", 77},
            }));

  struct Case {
    std::string title;
    std::string channel;
    json shown_title;
    json shown_channel;
  };
  const Case cases[] = {
      {"   ", "terminal:t-1", "claude-code \xC2\xB7 proj", nullptr},
      {"edit /home/me/proj/a.rs", "", "claude-code \xC2\xB7 proj", nullptr},
      {"  " + std::string(310, 'x') + " ", "c", std::string(300, 'x'), "c"},
  };
  for (const auto& c : cases) {
    TerminalRecord changed = record;
    changed.title = c.title;
    changed.channel_id = c.channel;
    const json shown = terminal_upserted_payload(changed, settings_of(false), 0);
    EXPECT_EQ(shown["title"], c.shown_title) << c.title;
    EXPECT_EQ(shown["channelId"], c.shown_channel) << c.channel;
  }

  TerminalRecord archived = record;
  archived.archived_at = 99;
  archived.stop_reason = terminals::TerminalStopReason::stopped_by_app_quit;
  EXPECT_EQ(terminal_archived_payload(archived), (json{{"reason", "stopped_by_app_quit"}, {"at", 99}}));
}

ProviderEventEnvelope envelope_of(std::string kind, json event) {
  ProviderEventEnvelope envelope;
  envelope.id = "ev-1";
  envelope.occurred_at = "2025-01-02T03:04:05Z";
  envelope.provider = "claude";
  envelope.kind = std::move(kind);
  envelope.terminal.id = "t-1";
  envelope.event = std::move(event);
  return envelope;
}

TEST(TerminalEventPayloads, ProviderEventsAskOnlyPathFreeQuestions) {
  const TerminalRecord record = record_in("/home/me/proj");
  struct Case {
    std::string kind;
    json event;
    json question;  // null: none expected
    json summary;
  };
  const json options_yes_no =
      json::array({{{"id", "accept"}, {"label", "Accept"}}, {{"id", "decline"}, {"label", "Decline"}}});
  const Case cases[] = {
      {"input.permission-requested",
       {{"tool_name", "Bash"}, {"tool_input", {{"command", "/usr/bin/env TOKEN=1"}}}},
       {{"questionId", "ev-1"},
        {"kind", "permission"},
        {"prompt", "claude needs an answer in proj."},
        {"options",
         json::array({{{"id", "allow"}, {"label", "Allow"}}, {{"id", "deny"}, {"label", "Deny"}}})},
        {"policy", "ask"}},
       nullptr},
      {"input.elicitation-requested",
       {{"message", " Pick one "}},
       {{"questionId", "ev-1"},
        {"kind", "elicitation"},
        {"prompt", "Pick one"},
        {"options", options_yes_no},
        {"policy", "ask"}},
       nullptr},
      {"input.elicitation-requested",
       {{"message", ""}},
       {{"questionId", "ev-1"},
        {"kind", "elicitation"},
        {"prompt", "The provider has a question."},
        {"options", options_yes_no},
        {"policy", "ask"}},
       nullptr},
      {"input.elicitation-requested",
       {{"message", std::string(4100, 'q')}},
       {{"questionId", "ev-1"},
        {"kind", "elicitation"},
        {"prompt", std::string(4000, 'q')},
        {"options", options_yes_no},
        {"policy", "ask"}},
       nullptr},
      {"input.attention-requested",
       {{"message", "Look"}, {"title", "Done"}},
       {{"questionId", "ev-1"},
        {"kind", "attention"},
        {"prompt", "Look"},
        {"options", json::array({{{"id", "acknowledge"}, {"label", "Got it"}}})},
        {"policy", "ask"}},
       nullptr},
      {"input.attention-requested",
       {{"title", "Done"}},
       {{"questionId", "ev-1"},
        {"kind", "attention"},
        {"prompt", "Done"},
        {"options", json::array({{{"id", "acknowledge"}, {"label", "Got it"}}})},
        {"policy", "ask"}},
       nullptr},
      {"input.permission-requested", "not an object", nullptr, nullptr},
      {"turn.stopped", {{"stop_reason", " user interrupt "}}, nullptr, "user interrupt"},
      {"turn.stopped", {{"reason", "wrote ~/notes.txt"}}, nullptr, nullptr},
      {"turn.stopped", {{"reason", std::string(1100, 'r')}}, nullptr, std::string(1000, 'r')},
      {"session.started", {{"message", "hi"}}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto payload = provider_event_payload(record, envelope_of(c.kind, c.event), "ask", 5);
    ASSERT_TRUE(payload.has_value()) << c.kind;
    EXPECT_EQ((*payload)["question"], c.question) << c.event.dump();
    EXPECT_EQ((*payload)["summary"], c.summary) << c.event.dump();
    EXPECT_EQ((*payload)["provider"], "claude-code");
    EXPECT_EQ((*payload)["kind"], c.kind);
    EXPECT_EQ((*payload)["at"], 1735787045000u);
  }

  EXPECT_FALSE(
      provider_event_payload(record, envelope_of("input.permission-resolved", json::object()), "ask", 5));
  auto undated = envelope_of("turn.completed", json::object());
  undated.occurred_at = "soon";
  EXPECT_EQ((*provider_event_payload(record, undated, "ask", 5))["at"], 5u);
}

TEST(TerminalEventPayloads, NoTextLeavesWithASecretInIt) {
  // Each text goes out as a title, a folder label, a tool name, an attention and an elicitation prompt,
  // a stop summary and a Captain text; the secret in it must be gone from all of them.
  struct Case {
    std::string text;
    std::string secret;
  };
  const Case cases[] = {
      {"deploy --password hunter2", "hunter2"},
      {"login -u admin:hunter2 now", "hunter2"},
      {"fetch https://user:pw123@host/", "pw123"},
      {"sent Authorization:Bearer tok123", "tok123"},
      {"sent X-Api-Key:\tkey123", "key123"},
      {"AWS_SECRET=abc123 was set", "abc123"},
      {"token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", "eyJhbGciOiJIUzI1NiJ9"},
      {"key AKIAIOSFODNN7EXAMPLE", "AKIAIOSFODNN7EXAMPLE"},
      {"use ghp_abcdefghij0123456789", "abcdefghij0123456789"},
      {"ran mysql -phunter2 shop", "hunter2"},
      {"config {\"token\": \"abc123\"}", "abc123"},
      {"secret 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "9f86d081884c7d65"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TerminalRecord record = record_in("/home/me/" + c.text);
    record.title = c.text;
    std::string sent = terminal_upserted_payload(record, settings_of(true), 0).dump();
    for (const char* kind : {"input.attention-requested", "input.elicitation-requested"}) {
      sent += provider_event_payload(record, envelope_of(kind, {{"message", c.text}}), "ask", 5)->dump();
    }
    sent +=
        provider_event_payload(record, envelope_of("turn.stopped", {{"reason", c.text}}), "ask", 5)->dump();
    sent += provider_event_payload(record,
                                   envelope_of("input.permission-requested",
                                               {{"tool_name", c.text}, {"tool_input", {{"path", c.text}}}}),
                                   "ask", 5)
                ->dump();
    sent += captain_message_payload("m-1", c.text, 5).dump();
    EXPECT_EQ(sent.find(c.secret), std::string::npos) << sent;
  }

  // What is left keeps the shape of the text, with the secret standing as four bullets.
  const std::string b(kMaskedSecret);
  TerminalRecord record = record_in("/home/me/deploy --password hunter2");
  record.title = "deploy --password hunter2";
  const json upserted = terminal_upserted_payload(record, settings_of(true), 0);
  EXPECT_EQ(upserted["title"], "deploy --password " + b);
  EXPECT_EQ(upserted["folderLabel"], "deploy --password " + b);
  const auto stopped = provider_event_payload(
      record, envelope_of("turn.stopped", {{"reason", "AWS_SECRET=abc123 set"}}), "ask", 5);
  EXPECT_EQ((*stopped)["summary"], "AWS_SECRET=" + b + " set");
  EXPECT_EQ(captain_message_payload("m-1", " curl -u admin:hunter2 x ", 5)["text"],
            "curl -u admin:" + b + " x");
}

TEST(TerminalRootIds, HashTheCanonicalFolderOrTheTextAsStored) {
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  // A folder that does not exist is hashed as written.
  EXPECT_EQ(
      terminal_root_id("/no/such/folder-here"), "r_" + [] {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx",
                      static_cast<unsigned long long>(fnv1a_64("/no/such/folder-here")));
        return std::string(hex);
      }());
  // One folder written two ways is one root.
  EXPECT_EQ(terminal_root_id("/tmp/"), terminal_root_id("/tmp/."));
}

TEST(TerminalEventPayloads, CaptainTextIsTrimmedAndCutByCharacters) {
  const std::string long_text = "  " + std::string(39999, 'a') + "\xC3\xA9 ";
  const json payload = captain_message_payload("m-1", long_text, 8);
  EXPECT_EQ(payload["text"], std::string(32000, 'a'));
  EXPECT_EQ(payload["role"], "user");
  EXPECT_EQ(payload["at"], 8u);
  EXPECT_EQ(captain_message_payload("m-2", "   ", 8)["text"], "");
}

LinkPrincipal principal_keyed(std::string key) {
  return LinkPrincipal{.backend_url = "http://127.0.0.1:9/",
                       .origin = "http://127.0.0.1:9",
                       .access_token = "token",
                       .user_id = "user",
                       .principal_key = std::move(key)};
}

class TerminalEventPublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceLinkConfig config = runtime_.config();
    config.settings_path = "/nonexistent/device-link.json";
    config.settings = settings_of(true);
    config.timings.clock = [] { return std::uint64_t{1234}; };
    config.session = [](std::shared_ptr<DeviceLinkShared> link,
                        std::uint64_t generation) -> boost::asio::awaitable<void> {
      co_await link->generation_counter().wait_change(generation);
    };
    link_ = runtime_.make(std::move(config));
    publisher_ = std::make_shared<TerminalEventPublisher>(link_);
  }

  std::optional<DeviceFrame> next(OutboundReceiver& receiver) { return runtime_.run(receiver.receive(), 2s); }

  testing::LinkRuntime runtime_;
  std::shared_ptr<DeviceLinkShared> link_;
  std::shared_ptr<TerminalEventPublisher> publisher_;
};

TEST_F(TerminalEventPublisherTest, EventsQueueUnderTheirOwnerAndReachOnlyThatOwnersSession) {
  restart_device_link(*link_, principal_keyed("owner-a"));
  OutboundReceiver receiver = link_->open_outbound(link_->generation_counter().current());

  TerminalRecord record = record_in("/home/me/proj");
  publisher_->publish_terminal_changed(record);
  auto sent = next(receiver);
  ASSERT_TRUE(sent.has_value());
  const auto& frame = std::get<outbound::Event>(*sent);
  EXPECT_EQ(frame.kind, "terminal.upserted");
  EXPECT_EQ(frame.jam_id, "jam-1");
  EXPECT_EQ(frame.terminal_id, "t-1");
  EXPECT_EQ(frame.at, 1234u);
  EXPECT_EQ(frame.payload["title"], "Fix the build");
  const auto queued = link_->queued_events("owner-a");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].id, frame.id);

  // Another owner's events wait for that owner's link.
  TerminalRecord other = record;
  other.scope_id = "owner-b";
  publisher_->publish_captain_message(other, "m-1", "hello");
  publisher_->wait_idle_for_test();
  EXPECT_EQ(link_->queued_events("owner-b").size(), 1u);

  // No workspace or no owner: nothing is kept.
  TerminalRecord homeless = record;
  homeless.workspace_id = "  ";
  publisher_->publish_terminal_changed(homeless);
  TerminalRecord orphan = record;
  orphan.scope_id = " ";
  ::testing::internal::CaptureStderr();
  publisher_->publish_terminal_changed(orphan);
  publisher_->wait_idle_for_test();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[device link] terminal t-1 produced a `terminal.upserted` event with no owning principal; "
            "dropped\n");
  EXPECT_EQ(link_->queued_events("owner-a").size(), 1u);
  EXPECT_TRUE(link_->queued_events("").empty());

  // A resolved question is not published.
  publisher_->publish_provider_event(record, envelope_of("input.permission-resolved", json::object()));
  publisher_->wait_idle_for_test();
  EXPECT_EQ(link_->queued_events("owner-a").size(), 1u);

  // Once the link belongs to owner-b, owner-a's new events stay queued even though the new session listens.
  restart_device_link(*link_, principal_keyed("owner-b"));
  OutboundReceiver next_session = link_->open_outbound(link_->generation_counter().current());
  publisher_->publish_terminal_changed(record);
  publisher_->wait_idle_for_test();
  EXPECT_EQ(link_->queued_events("owner-a").size(), 2u);
  publisher_->publish_captain_message(other, "m-2", "again");
  auto to_b = next(next_session);
  ASSERT_TRUE(to_b.has_value());
  EXPECT_EQ(std::get<outbound::Event>(*to_b).payload["messageId"], "m-2");
  EXPECT_EQ(std::get<outbound::Event>(*to_b).kind, "captain.message");

  EXPECT_EQ(link_->acknowledge_event("owner-a", frame.id), 1u);
  EXPECT_EQ(link_->queued_events("owner-a").size(), 1u);
}

TEST_F(TerminalEventPublisherTest, PendingQuestionsCountOnlyTheTerminalsOwnOpenQuestions) {
  auto terminals = std::make_shared<terminals::TerminalRuntime>(terminals::TerminalRuntimeConfig{});
  for (const auto& [event_id, terminal_id] :
       {std::pair{"q-1", "t-1"}, std::pair{"q-2", "t-1"}, std::pair{"q-3", "t-2"}}) {
    auto open = envelope_of("input.permission-requested", json::object());
    open.id = event_id;
    open.terminal.id = terminal_id;
    terminals->questions().seed_open_for_test(open);
  }
  DeviceLinkConfig config = runtime_.config();
  config.settings = settings_of(true);
  config.terminals = terminals;
  config.session = [](std::shared_ptr<DeviceLinkShared> link,
                      std::uint64_t generation) -> boost::asio::awaitable<void> {
    co_await link->generation_counter().wait_change(generation);
  };
  auto link = runtime_.make(std::move(config));
  TerminalEventPublisher publisher(link);
  publisher.publish_terminal_changed(record_in("/home/me/proj"));
  publisher.wait_idle_for_test();
  const auto queued = link->queued_events("owner-a");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].payload["pendingQuestions"], 2);
}

TEST_F(TerminalEventPublisherTest, DoesNothingOnceTheLinkIsGone) {
  auto publisher = std::make_shared<TerminalEventPublisher>(std::weak_ptr<DeviceLinkShared>{});
  publisher->publish_terminal_changed(record_in("/x"));
  publisher->publish_captain_message(record_in("/x"), "m", "t");
  publisher->publish_provider_event(record_in("/x"), envelope_of("turn.completed", json::object()));
  EXPECT_TRUE(link_->queued_events("owner-a").empty());
}

}  // namespace
}  // namespace zentravo::device_link::terminal_events_test

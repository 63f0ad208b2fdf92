// The privacy filter is no part of recording an event: a hook's event posted by the real hook process is
// answered, recorded and its terminal listed while the publisher's work (building and filtering the
// frame) is still held back; released, that work queues the frame.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/terminal_listing.hpp"
#include "common/text.hpp"
#include "device_link/link_fixture.hpp"
#include "device_link/terminal_events.hpp"
#include "platform/os/tcp_listener.hpp"
#include "support/subprocess.hpp"
#include "terminals/data_folder_fixture.hpp"
#include "terminals/runtime/questions/event_endpoint.hpp"
#include "terminals/runtime/sessions/terminal_session.hpp"

namespace zentravo::device_link::publisher_off_the_lock_test {
namespace {

using nlohmann::json;
using terminals::TerminalRecord;

constexpr const char* kTerminal = "11111111-1111-4111-8111-111111111111";

class PublishingOffTheLock : public ::testing::Test {
 protected:
  void SetUp() override {
    terminals_ = std::shared_ptr<terminals::TerminalRuntime>(folder_.runtime(runtime_.app));
    TerminalRecord record = terminals::testing::sample_record(kTerminal, 1000);
    record.provider = terminals::TerminalProvider::claude_code;
    record.status = terminals::TerminalStatus::running;
    record.scope_id = "owner-a";
    record.workspace_id = "jam-1";
    terminals_->records().put(record);
    terminals_->sessions().set_token_for_test(kTerminal, "tok-1");
    terminals_->sessions().insert_for_test(kTerminal, std::make_shared<terminals::TerminalSession>());
    terminals_->principal().bind("owner-a");

    DeviceLinkConfig config = runtime_.config();
    config.settings_path = folder_.root / "device-link.json";
    config.terminals = terminals_;
    config.timings.clock = [this] { return ++clock_reads_; };
    link_ = runtime_.make(std::move(config));
    publisher_ = std::make_shared<TerminalEventPublisher>(link_, held_.get_executor());
    terminals_->event_sink().attach(publisher_);

    auto listener = platform::bind_loopback_listener();
    ASSERT_TRUE(listener);
    ASSERT_TRUE(platform::set_nonblocking(listener->get()));
    auto address = platform::local_address(listener->get());
    ASSERT_TRUE(address);
    port_ = address->substr(address->rfind(':') + 1);
    receiver_ = terminals::spawn_terminal_event_receiver(runtime_.io, std::move(*listener), terminals_);
    ASSERT_NE(receiver_, nullptr);
  }
  void TearDown() override {
    if (receiver_) receiver_->stop();
  }

  // Runs the hook process as the agent's Notification hook would, with `input` on its standard input.
  zentravo::testing::ProcessResult run_hook(const std::string& input) {
    zentravo::testing::ProcessOptions options;
    options.env = {{"ZENTRAVO_TERMINAL_EVENTS_URL", "http://127.0.0.1:" + port_ + "/v1/terminal-events"},
                   {"ZENTRAVO_TERMINAL_EVENTS_TOKEN", "tok-1"},
                   {"ZENTRAVO_TERMINAL_ID", kTerminal},
                   {"ZENTRAVO_CHANNEL_ID", std::nullopt},
                   {"ZENTRAVO_WORKSPACE_ID", std::nullopt},
                   {"ZENTRAVO_TERMINAL_EVENTS_DEBUG", "1"}};
    options.input = input;
    return zentravo::testing::run_process(
        {ZENTRAVO_DESKTOP_BIN, "--terminal-hook", "--provider", "claude-code"}, options);
  }

  // The publisher's work waits here until the test runs it.
  boost::asio::io_context held_;
  std::atomic<std::uint64_t> clock_reads_{0};  // the link's clock: each reading one later
  testing::LinkRuntime runtime_;
  terminals::testing::DataFolder folder_;
  std::shared_ptr<terminals::TerminalRuntime> terminals_;
  std::shared_ptr<DeviceLinkShared> link_;
  std::shared_ptr<TerminalEventPublisher> publisher_;
  std::shared_ptr<terminals::TerminalEventReceiver> receiver_;
  std::string port_;
};

TEST_F(PublishingOffTheLock, AHostileEventIsRecordedAndTerminalsListedBeforeItsFrameIsFiltered) {
  // Nearly the hook's whole 1 MiB of input: a secret name whose value never ends, over and over.
  std::string message;
  while (message.size() < 1040000) message += "pwd=";
  const auto hook =
      run_hook(json{{"hook_event_name", "Notification"}, {"session_id", "s-1"}, {"message", message}}.dump());
  EXPECT_EQ(hook.exit_code, 0);
  EXPECT_EQ(hook.err, "");

  // Accepted and recorded, with the publisher's work not yet run.
  const auto recorded = terminals_->questions().recent_events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].kind, "input.attention-requested");
  EXPECT_EQ(recorded[0].event["message"], message);
  EXPECT_TRUE(link_->queued_events("owner-a").empty());
  auto listed = commands::list_workspace_terminals(*terminals_, "jam-1");
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ(listed->size(), 1u);

  // Released, the frame is built: one question, its prompt filtered and bounded.
  held_.run();
  const auto queued = link_->queued_events("owner-a");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].kind, "provider.event");
  EXPECT_EQ(queued[0].payload["question"]["kind"], "attention");
  EXPECT_LE(count_scalars(queued[0].payload["question"]["prompt"].get<std::string>()), 4000u);
}

// A Captain prompt too: the command's publication only hands the text over, and the frames keep the order
// in which they were published, each stamped when it was published.
TEST_F(PublishingOffTheLock, PublishedFramesKeepTheirOrderAndTheirTimeOnceBuilt) {
  std::string prompt;
  while (prompt.size() < 200000) prompt += "pwd=";
  TerminalRecord record = *terminals_->records().find(kTerminal);
  publisher_->publish_captain_message(record, "m-1", prompt);
  publisher_->publish_terminal_changed(record);
  publisher_->publish_captain_message(record, "m-2", "short");
  EXPECT_TRUE(link_->queued_events("owner-a").empty());

  held_.run();
  const auto queued = link_->queued_events("owner-a");
  ASSERT_EQ(queued.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(queued[i].at, i + 1);
  EXPECT_EQ(queued[0].payload["messageId"], "m-1");
  EXPECT_LE(count_scalars(queued[0].payload["text"].get<std::string>()), 32000u);
  EXPECT_EQ(queued[1].kind, "terminal.upserted");
  EXPECT_EQ(queued[2].payload["messageId"], "m-2");
  EXPECT_EQ(queued[2].payload["text"], "short");
}

}  // namespace
}  // namespace zentravo::device_link::publisher_off_the_lock_test

// Every class of secret, in every text of a terminal that leaves the machine, published through the
// terminal-event publisher over a live link to `zentravo-stand-in-backend`, then read back from the frames
// that program captured: no secret arrives, and texts that hold none arrive as they were written.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "device_link/link_fixture.hpp"
#include "device_link/link_state.hpp"
#include "device_link/privacy_filter.hpp"
#include "device_link/secret_cases.hpp"
#include "device_link/terminal_events.hpp"
#include "support/stand_in_program.hpp"
#include "support/subprocess.hpp"

namespace zentravo::device_link::secret_link_table_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using terminals::ProviderEventEnvelope;
using terminals::TerminalRecord;

using secret_cases::InCommands;
using secret_cases::kLeakCases;
using secret_cases::kPlainCases;

// What a terminal whose texts are all `text` publishes: a record titled `text` in a folder named `text`
// (the part after its last slash, when it has one), and events that carry it in every other field.
TerminalRecord record_of(const std::string& terminal_id, const std::string& text) {
  TerminalRecord record;
  record.id = terminal_id;
  record.scope_id = "key-1";
  record.workspace_id = "jam-1";
  record.title = text;
  record.provider = terminals::TerminalProvider::claude_code;
  record.cwd = text.find_first_of("/\\") == std::string::npos ? "/home/me/" + text : "/home/me/proj";
  record.status = terminals::TerminalStatus::running;
  return record;
}

ProviderEventEnvelope envelope_of(const std::string& terminal_id, const std::string& id, std::string kind,
                                  json event) {
  ProviderEventEnvelope envelope;
  envelope.id = id;
  envelope.occurred_at = "2025-01-02T03:04:05Z";
  envelope.provider = "claude-code";
  envelope.kind = std::move(kind);
  envelope.terminal.id = terminal_id;
  envelope.event = std::move(event);
  return envelope;
}

// Each field of the frames that left for one terminal, as it arrived.
struct Arrived {
  std::map<std::string, std::string> fields;  // field name -> the text shown
};

class SecretsOnTheLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.started());
    const json grant = backend_.sign_in("ada@example.com");
    ASSERT_FALSE(grant.is_null());
    DeviceLinkConfig config = runtime_.config();
    config.settings_path = dir_.path() + "/device-link.json";
    config.settings.remote_control = true;
    link_ = runtime_.make(std::move(config));
    restart_device_link(*link_, LinkPrincipal{.backend_url = backend_.origin() + "/",
                                              .origin = backend_.origin(),
                                              .access_token = grant["accessToken"],
                                              .user_id = grant["session"]["userId"],
                                              .principal_key = "key-1"});
    ASSERT_TRUE(testing::eventually(
        [&] { return link_->status_board().status().state == DeviceLinkState::online; }, 15s));
  }
  void TearDown() override { restart_device_link(*link_, std::nullopt); }

  // Publishes `text` in every field that leaves, as terminal "t-{index}".
  void publish_everywhere(TerminalEventPublisher& publisher, std::size_t index, const std::string& text) {
    const std::string id = "t-" + std::to_string(index);
    const TerminalRecord record = record_of(id, text);
    publisher.publish_terminal_changed(record);
    publisher.publish_provider_event(
        record, envelope_of(id, id + "-attention", "input.attention-requested", {{"message", text}}));
    publisher.publish_provider_event(
        record, envelope_of(id, id + "-elicitation", "input.elicitation-requested", {{"message", text}}));
    publisher.publish_provider_event(
        record, envelope_of(id, id + "-command", "input.permission-requested",
                            {{"tool_name", "Bash"}, {"tool_input", {{"command", text}}}}));
    publisher.publish_provider_event(
        record, envelope_of(id, id + "-tool", "input.permission-requested", {{"tool_name", text}}));
    publisher.publish_provider_event(record,
                                     envelope_of(id, id + "-stop", "turn.stopped", {{"reason", text}}));
    publisher.publish_captain_message(record, id + "-captain", text);
  }

  // Every text frame the stand-in captured on this device's links, once the Captain message of terminal
  // "t-{last}" (the last published) is among them.
  std::vector<json> captured_events(std::size_t last) {
    const std::string closing = "t-" + std::to_string(last) + "-captain";
    std::vector<json> events;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      events.clear();
      bool closed = false;
      const json links = backend_.call("GET", "/__stand-in/link/frames").body["links"];
      for (const json& link : links) {
        for (const json& frame : link["frames"]) {
          if (frame["kind"] != "text") continue;
          json event = json::parse(frame["text"].get<std::string>(), nullptr, false);
          if (!event.is_object() || event.value("type", "") != "event") continue;
          if (event["payload"].value("messageId", "") == closing) closed = true;
          events.push_back(std::move(event));
        }
      }
      if (closed) return events;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the last Captain message never reached the stand-in backend";
    return events;
  }

  // The captured events of each terminal, by its index.
  static std::map<std::size_t, Arrived> by_terminal(const std::vector<json>& events) {
    std::map<std::size_t, Arrived> arrived;
    for (const json& event : events) {
      const std::string terminal = event.value("terminalId", "");
      if (!terminal.starts_with("t-")) continue;
      Arrived& into = arrived[std::stoul(terminal.substr(2))];
      const json& payload = event["payload"];
      const std::string kind = event.value("kind", "");
      if (kind == "terminal.upserted") {
        into.fields["title"] = payload["title"];
        into.fields["folder label"] = payload["folderLabel"];
      } else if (kind == "captain.message") {
        into.fields["captain text"] = payload["text"];
      } else if (kind == "provider.event") {
        const std::string id = payload["eventId"];
        const std::string what = id.substr(id.rfind('-') + 1);
        if (what == "stop") {
          into.fields["summary"] =
              payload["summary"].is_string() ? payload["summary"].get<std::string>() : "";
        } else {
          const std::map<std::string, std::string> names = {{"attention", "attention prompt"},
                                                            {"elicitation", "elicitation prompt"},
                                                            {"command", "command"},
                                                            {"tool", "tool name"}};
          into.fields[names.at(what)] = payload["question"]["prompt"];
        }
      }
    }
    return arrived;
  }

  zentravo::testing::StandInProgram backend_;
  testing::LinkRuntime runtime_;
  zentravo::testing::TempDir dir_;
  std::shared_ptr<DeviceLinkShared> link_;
};

constexpr std::size_t kFieldCount = 8;

TEST_F(SecretsOnTheLink, NoSecretOfAnyClassArrivesInAnyField) {
  TerminalEventPublisher publisher(link_);
  const std::size_t count = kLeakCases.size();
  for (std::size_t i = 0; i < count; ++i) publish_everywhere(publisher, i, kLeakCases[i].text);
  const auto arrived = by_terminal(captured_events(count - 1));

  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(std::string(kLeakCases[i].rule_class) + ": " + kLeakCases[i].text);
    if (arrived.count(i) == 0) {
      ADD_FAILURE() << "nothing arrived";
      continue;
    }
    const Arrived& terminal = arrived.at(i);
    EXPECT_EQ(terminal.fields.size(), kFieldCount);
    for (const std::string& secret : kLeakCases[i].secrets) {
      // Searched in the texts as they arrived, not in the frames' own ids, where a short secret's
      // letters may stand by chance.
      std::string where;
      for (const auto& [field, shown] : terminal.fields) {
        if (shown.find(secret) != std::string::npos) where += "\n  " + field + ": " + shown;
      }
      EXPECT_EQ(where, "") << secret << " arrived";
    }
  }
}

TEST_F(SecretsOnTheLink, TextsWithoutASecretArriveAsWritten) {
  TerminalEventPublisher publisher(link_);
  const std::size_t count = kPlainCases.size();
  for (std::size_t i = 0; i < count; ++i) publish_everywhere(publisher, i, kPlainCases[i].text);
  const auto arrived = by_terminal(captured_events(count - 1));

  for (std::size_t i = 0; i < count; ++i) {
    const std::string& text = kPlainCases[i].text;
    SCOPED_TRACE(std::string(kPlainCases[i].rule_class) + ": " + text);
    // A title or prompt that names a path is replaced as a whole; the table holds none.
    EXPECT_FALSE(looks_like_path(text));
    if (arrived.count(i) == 0 || arrived.at(i).fields.size() != kFieldCount) {
      ADD_FAILURE() << "not every field arrived";
      continue;
    }
    const auto& fields = arrived.at(i).fields;
    const std::string trimmed(trim_white_space(text));
    const std::map<std::string, std::string> written = {
        {"title", truncate_chars(trimmed, 300)},
        {"folder label", folder_label(record_of("t", text).cwd)},
        {"attention prompt", truncate_chars(trimmed, 4000)},
        {"elicitation prompt", truncate_chars(trimmed, 4000)},
        {"command", "Bash wants to run `" + truncate_chars(text, 120) + "`."},
        {"tool name", truncate_chars(trimmed, 120) + " is waiting for your approval."},
        {"summary", truncate_chars(trimmed, 1000)},
        {"captain text", truncate_chars(trimmed, 32000)},
    };
    for (const auto& [field, expected] : written) {
      if (field == "command" && kPlainCases[i].in_commands == InCommands::masked) {
        EXPECT_NE(fields.at(field), expected) << "the piece rules of commands mask a long run";
        continue;
      }
      EXPECT_EQ(fields.at(field), expected) << field;
    }
  }
}

}  // namespace
}  // namespace zentravo::device_link::secret_link_table_test

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "device_link/link_fixture.hpp"
#include "device_link/link_state.hpp"
#include "device_link/privacy_filter.hpp"
#include "device_link/secret_cases.hpp"
#include "device_link/secret_rules.hpp"
#include "device_link/terminal_events.hpp"
#include "support/stand_in_link_backend.hpp"
#include "support/subprocess.hpp"

namespace zentravo::device_link::privacy_table_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using terminals::ProviderEventEnvelope;
using terminals::TerminalRecord;

using secret_cases::InCommands;
using secret_cases::kLeakCases;
using secret_cases::kPlainCases;
using secret_cases::LeakCase;
using secret_cases::PlainCase;

TerminalRecord record_of(const std::string& text) {
  TerminalRecord record;
  record.id = "t-1";
  record.scope_id = "key-1";
  record.workspace_id = "jam-1";
  record.title = text;
  record.provider = terminals::TerminalProvider::claude_code;
  // A folder's name holds no slash; a text with one stands for a folder's name only after its last.
  record.cwd = text.find_first_of("/\\") == std::string::npos ? "/home/me/" + text : "/home/me/proj";
  record.status = terminals::TerminalStatus::running;
  return record;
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

std::string question_prompt(const TerminalRecord& record, std::string kind, json event) {
  return (*provider_event_payload(record, envelope_of(std::move(kind), std::move(event)), "ask",
                                  5))["question"]["prompt"];
}

// Every text of a terminal that leaves the machine, each built from `text` by the payload that carries it.
struct LeavingText {
  std::string field;
  std::string shown;
  std::string unfiltered;  // what it would be with nothing masked
};

std::vector<LeavingText> texts_leaving(const std::string& text) {
  const TerminalRecord record = record_of(text);
  const json upserted = terminal_upserted_payload(record, DeviceLinkSettings{}, 0);
  const std::string trimmed(trim_white_space(text));
  const json stopped =
      (*provider_event_payload(record, envelope_of("turn.stopped", {{"reason", text}}), "ask", 5))["summary"];
  return {
      {"title", upserted["title"], truncate_chars(trimmed, 300)},
      {"folder label", upserted["folderLabel"], folder_label(record.cwd)},
      {"attention prompt", question_prompt(record, "input.attention-requested", {{"message", text}}),
       truncate_chars(trimmed, 4000)},
      {"elicitation prompt", question_prompt(record, "input.elicitation-requested", {{"message", text}}),
       truncate_chars(trimmed, 4000)},
      {"command",
       question_prompt(record, "input.permission-requested",
                       {{"tool_name", "Bash"}, {"tool_input", {{"command", text}}}}),
       "Bash wants to run `" + truncate_chars(text, 120) + "`."},
      {"tool name", question_prompt(record, "input.permission-requested", {{"tool_name", text}}),
       truncate_chars(trimmed, 120) + " is waiting for your approval."},
      {"summary", stopped.is_string() ? stopped.get<std::string>() : "", truncate_chars(trimmed, 1000)},
      {"captain text", captain_message_payload("m-1", text, 5)["text"], truncate_chars(trimmed, 32000)},
  };
}

TEST(PrivacyTable, NoSecretLeavesInAnyText) {
  for (const LeakCase& row : kLeakCases) {
    SCOPED_TRACE(std::string(row.rule_class) + ": " + row.text);
    for (const LeavingText& leaving : texts_leaving(row.text)) {
      for (const std::string& secret : row.secrets) {
        EXPECT_EQ(leaving.shown.find(secret), std::string::npos) << leaving.field << ": " << leaving.shown;
      }
    }
  }
}

TEST(PrivacyTable, WhatIsNoSecretArrivesUnchanged) {
  for (const PlainCase& row : kPlainCases) {
    SCOPED_TRACE(std::string(row.rule_class) + ": " + row.text);
    ASSERT_FALSE(looks_like_path(row.text));
    for (const LeavingText& leaving : texts_leaving(row.text)) {
      if (leaving.field == "command" && row.in_commands == InCommands::masked) {
        EXPECT_NE(leaving.shown, leaving.unfiltered) << "the piece rules of commands mask a long run";
        continue;
      }
      EXPECT_EQ(leaving.shown, leaving.unfiltered) << leaving.field;
    }
  }
}

TEST(PrivacyTable, ASecretBecomesTheMaskWithItsNameSeparatorAndQuotesKept) {
  const std::string b(kMaskedSecret);
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {R"({"user":"me","password":"x1","n":{"apiKey":"y2"}})",
       R"({"user":"me","password":")" + b + R"(","n":{"apiKey":")" + b + R"("}})"},
      {"export DB_PASSWORD=hunter2 and more", "export DB_PASSWORD=" + b + " and more"},
      // A setting's value runs to the end of its line (before a comment), whatever punctuation it holds.
      {"db.password = two, words; # note\nuser = me", "db.password = " + b + " # note\nuser = me"},
      {"PASSWORD=a,b;c)d", "PASSWORD=" + b},
      {"password: |-\n  line one\n  line two\nuser: me", "password: |-\n  " + b + "\nuser: me"},
      {"password=\"open to the end\nnext", "password=\"" + b + "\nnext"},
      {"mysql -p'a'\"'\"'b' db", "mysql -p'" + b + "' db"},
      {"define('DB_PASSWORD', 'x1');", "define('DB_PASSWORD', '" + b + "');"},
      {"env[\"TOKEN\"] = \"x2\"", "env[\"TOKEN\"] = \"" + b + "\""},
      {"CREATE USER a IDENTIFIED BY 'x3';", "CREATE USER a IDENTIFIED BY '" + b + "';"},
      {"sqlplus scott/tiger@orcl", "sqlplus scott/" + b + "@orcl"},
      {"https://u:p@ss@host/x", "https://u:" + b + "@host/x"},
      {"user=a&pass=b1&next=2", "user=a&pass=" + b + "&next=2"},
      {"PWD=/opt make", "PWD=/opt make"},
      {R"(--password "correct horse battery staple" -v)", R"(--password ")" + b + R"(" -v)"},
      {"secretAccessKey: wJalr7", "secretAccessKey: " + b},
      {"password: lunar basalt ferry\nuser: me", "password: " + b + "\nuser: me"},
      {"the password is Tr0ub4dor.", "the password is " + b + "."},
      {"smbclient -U alice%pw1 //srv/x", "smbclient -U alice%" + b + " //srv/x"},
      {"openssl enc -passin pass:pw2 -in x", "openssl enc -passin pass:" + b + " -in x"},
      {"openssl enc -passin env:PW -in x", "openssl enc -passin env:PW -in x"},
      {"htpasswd -b site.htpasswd alice pw3", "htpasswd -b site.htpasswd alice " + b},
      {"https://hooks.slack.com/services/T1/B2/xyz.", "https://hooks.slack.com/services/" + b + "."},
      {"(https://discord.com/api/webhooks/12/tok)", "(https://discord.com/api/webhooks/" + b + ")"},
      {"postgres://app:pw@db/x", "postgres://app:" + b + "@db/x"},
      {"Authorization: Bearer abc1", "Authorization: Bearer " + b},
      {"https://h/x?a=1&api_key=zzz&b=2", "https://h/x?a=1&api_key=" + b + "&b=2"},
      {"-----BEGIN EC PRIVATE KEY-----\nAAAA\nBBBB\n-----END EC PRIVATE KEY-----",
       "-----BEGIN EC PRIVATE KEY-----\n" + b + "\n-----END EC PRIVATE KEY-----"},
      {"key AKIAIOSFODNN7EXAMPLE, done", "key " + b + ", done"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.text), c.shown) << c.text;

  // Commands keep their piece rules: a secret key=value keeps its key and "=" only, quotes and all.
  EXPECT_EQ(redact_command("export TOKEN=\"two words\" && ls"), "export TOKEN=" + b + " && ls");
  EXPECT_EQ(redact_command("run --password 'a b c' now"), "run --password '" + b + "' now");
}

TEST(PrivacyTable, EveryPatternOfTheTableCompilesAndEveryRuleHasItsOwnName) {
  std::set<std::string_view> names;
  for (const SecretRule& rule : secret_rules()) {
    EXPECT_TRUE(names.insert(rule.name).second) << rule.name;
    EXPECT_NE(rule.pattern.empty(), rule.find == nullptr) << rule.name;
    if (rule.pattern.empty()) continue;
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    const re2::RE2 pattern(re2::StringPiece(rule.pattern.data(), rule.pattern.size()), options);
    EXPECT_TRUE(pattern.ok()) << rule.name << ": " << pattern.error();
  }
}

TEST(PrivacyTable, ASecretAcrossTheBoundIsNeverHalfShown) {
  const std::string b(kMaskedSecret);
  const std::string lead(3990, '.');
  // Cut before masking, the value's first letters would stand before the bound; the text is longer than
  // the bound and its margin, which are all that is masked.
  const std::string texts[] = {
      lead + " password=" + std::string(5000, 'v') + " rest",
      lead + " ghp_" + std::string(40, 'Q'),
      lead + " -----BEGIN PRIVATE KEY-----\n" + std::string(3000, 'K'),
  };
  for (const std::string& text : texts) {
    const std::string shown = redact_and_cut_text(text, 4000);
    EXPECT_EQ(shown.find_first_of("vQK"), std::string::npos) << shown.substr(3980);
    EXPECT_LE(count_scalars(shown), 4000u);
  }
}

TEST(PrivacyTable, LongHostileTextsAreReadThrough) {
  // Texts made to trip a scan that backtracks: names without values, open quotes, many "@", long runs.
  const std::string texts[] = {
      [] {
        std::string t;
        while (t.size() < 32000) t += "password:'";
        return t;
      }(),
      [] {
        std::string t;
        while (t.size() < 32000) t += "a:b@";
        return t;
      }(),
      std::string(32000, 'A'),
      [] {
        std::string t;
        while (t.size() < 32000) t += "-----BEGIN PRIVATE KEY-----";
        return t;
      }(),
      [] {
        std::string t;
        while (t.size() < 32000) t += "https://x/hooks/";
        return t;
      }(),
  };
  // No clock is read here (a shared machine makes any bound flaky): a rule that went quadratic on these
  // texts would take minutes and stop the suite at its time limit.
  for (const std::string& text : texts) {
    EXPECT_FALSE(redact_text(text).empty());
    EXPECT_FALSE(redact_command(text).empty());
  }
}

// Real events through the publisher into a live link to the stand-in backend: what the backend receives
// carries no secret and every UUID and hash intact.
class PrivacyOnTheLink : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_.route("POST", "/api/devices", zentravo::testing::HttpAnswer{200, R"({"deviceId":"dev-1"})"});
    backend_.on_link({}, [](zentravo::testing::LinkPeer& peer, const zentravo::testing::LinkFrame& frame) {
      if (frame.is_text_containing(R"("type":"hello")")) {
        peer.send_text(zentravo::testing::welcome_text("dev-1", "user-1"));
      }
    });
    DeviceLinkConfig config = runtime_.config();
    config.settings_path = dir_.path() + "/device-link.json";
    config.settings.remote_control = true;
    link_ = runtime_.make(std::move(config));
    restart_device_link(*link_, LinkPrincipal{.backend_url = backend_.origin() + "/",
                                              .origin = backend_.origin(),
                                              .access_token = "tok",
                                              .user_id = "user-1",
                                              .principal_key = "key-1"});
  }
  void TearDown() override { restart_device_link(*link_, std::nullopt); }

  testing::LinkRuntime runtime_;
  zentravo::testing::TempDir dir_;
  zentravo::testing::StandInLinkBackend backend_;
  std::shared_ptr<DeviceLinkShared> link_;
};

TEST_F(PrivacyOnTheLink, CapturedFramesCarryNoSecretAndKeepIdentifiers) {
  zentravo::testing::LinkPeer* peer = backend_.wait_link(0);
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(
      testing::eventually([&] { return link_->status_board().status().state == DeviceLinkState::online; }));

  TerminalEventPublisher publisher(link_);
  std::vector<std::string> published;
  auto publish_everywhere = [&](const std::string& text) {
    const TerminalRecord record = record_of(text);
    publisher.publish_terminal_changed(record);
    publisher.publish_provider_event(record, envelope_of("input.attention-requested", {{"message", text}}));
    publisher.publish_provider_event(record, envelope_of("input.elicitation-requested", {{"message", text}}));
    publisher.publish_provider_event(
        record, envelope_of("input.permission-requested",
                            {{"tool_name", "Bash"}, {"tool_input", {{"command", text}}}}));
    publisher.publish_provider_event(record, envelope_of("turn.stopped", {{"reason", text}}));
    publisher.publish_captain_message(record, "m-" + std::to_string(published.size()), text);
    published.push_back(text);
  };
  // The first rows of each class.
  std::vector<const LeakCase*> leak_rows;
  std::map<std::string_view, int> per_class;
  for (const LeakCase& row : kLeakCases) {
    if (per_class[row.rule_class]++ < 3) leak_rows.push_back(&row);
  }
  for (const LeakCase* row : leak_rows) publish_everywhere(row->text);
  const std::string commit = "3f2a9c1d4e5b6a7f8e9d0c1b2a3f4e5d6c7b8a90";
  const std::string uuid = "5b0e3b8e-9c8d-4f6a-b2c1-0d9e8f7a6b5c";
  publish_everywhere("please revert " + commit + " and re-run job " + uuid);

  // Six frames for each text; the last Captain message closes the stream.
  const std::string last_id = "m-" + std::to_string(published.size() - 1);
  ASSERT_TRUE(peer->wait_frame_where(
      [&](const zentravo::testing::LinkFrame& frame) {
        return frame.is_text_containing(R"("messageId":")" + last_id + "\"");
      },
      0, 10s));
  std::string received;
  std::size_t events = 0;
  for (const auto& frame : peer->frames()) {
    if (!frame.is_text_containing(R"("type":"event")")) continue;
    ++events;
    received += frame.data;
    received += '\n';
  }
  EXPECT_EQ(events, published.size() * 6);
  for (const LeakCase* row : leak_rows) {
    for (const std::string& secret : row->secrets) {
      // The wire form of a text is JSON, so look for it as JSON writes it.
      const std::string written = json(secret).dump();
      EXPECT_EQ(received.find(written.substr(1, written.size() - 2)), std::string::npos) << row->text;
    }
  }
  // In every free text the identifiers arrive as they were: title, folder label, prompts, summary, Captain
  // text.
  const std::string sentence = "please revert " + commit + " and re-run job " + uuid;
  std::size_t count = 0;
  for (std::size_t at = received.find(sentence); at != std::string::npos;
       at = received.find(sentence, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 6u) << received;
}

}  // namespace
}  // namespace zentravo::device_link::privacy_table_test

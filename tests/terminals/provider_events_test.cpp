// Recording of accepted provider events and the rules by which a later event settles a question.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "terminals/data_folder_fixture.hpp"
#include "terminals/runtime/questions/provider_event_intake.hpp"
#include "terminals/runtime/questions/provider_questions.hpp"
#include "terminals/runtime/records/terminal_history.hpp"

namespace zentravo::terminals::provider_events_test {
namespace {

using nlohmann::json;

// Fixes schema, time and provider, so a test names just what matters to it. The provider text
// stays claude-code even where the terminal record belongs to another provider; the results of the
// session-start test therefore vary with the record. Blocking keeps its default unless a test sets
// it.
ProviderEventEnvelope event(std::string id, std::string terminal, std::string kind,
                            json payload = json::object()) {
  ProviderEventEnvelope e;
  e.schema = "zentravo.terminal-event.v1";
  e.id = std::move(id);
  e.occurred_at = "2026-01-01T00:00:00+00:00";
  e.provider = "claude-code";
  e.kind = std::move(kind);
  e.terminal.id = std::move(terminal);
  e.session = json::object();
  e.event = std::move(payload);
  return e;
}

bool is_settled(TerminalRuntime& runtime, const std::string& id) {
  return contains_id(runtime.questions().settled_ids(), id);
}

TEST(ProviderEventRecording, RingKeeps128AndForgetsSettledIdsThatLeaveIt) {
  testing::DataFolder folder;
  auto runtime = folder.runtime();
  auto blocking = event("q-0", "t", "input.permission-requested");
  blocking.blocking = true;
  record_provider_event(*runtime, blocking);
  settle_provider_event(*runtime, "q-0", "t", ProviderEventResolution::dismissed);
  // The ring holds 128 events and q-0 went in first. After i = 127 it is full with q-0 still
  // inside; i = 128 pushes q-0 out, and its settled mark goes with it, hence the comparison with
  // 128.
  for (int i = 1; i <= 128; ++i) {
    record_provider_event(*runtime, event("e-" + std::to_string(i), "t", "session.ended"));
    EXPECT_EQ(is_settled(*runtime, "q-0"), i < 128) << i;
  }
  const auto recent = runtime->questions().recent_events();
  EXPECT_EQ(recent.size(), 128u);
  // The oldest event comes first.
  EXPECT_EQ(recent.front().id, "e-1");
  EXPECT_EQ(runtime->questions().open_event_ids().count("q-0"),
            1u);  // open questions are kept apart from the ring
}

TEST(ProviderEventRecording, WhichTurnsAskAQuestion) {
  struct Row {
    json payload;
    bool asks;
  };
  // The text field is used when last_assistant_message is blank or not text. A question inside a
  // closed code fence does not count, but behind a fence that is never closed it does. A lone
  // question mark is no question, while "Ok?" is. The question need not be in the last paragraph,
  // as "Is it?" before "The end." shows. A question mark after 16000 other characters is not taken
  // as one.
  const std::vector<Row> rows = {
      {{{"last_assistant_message", "Shall I go on?"}}, true},
      {{{"last_assistant_message", "  "}, {"text", "Which one?"}}, true},
      {{{"last_assistant_message", 5}, {"text", "Which one?"}}, true},
      {{{"last_assistant_message", "Done."}}, false},
      {{{"last_assistant_message", "Run this:\n```\nwhy?\n```\nDone."}}, false},
      {{{"last_assistant_message", "Run this:\n```\nwhy?"}}, true},
      {{{"last_assistant_message", "Ok?"}}, true},
      {{{"last_assistant_message", "?"}}, false},
      {{{"last_assistant_message", "Is it?\r\n\r\nThe end."}}, true},
      {{{"last_assistant_message", "Fine.\n\n  ?  "}}, false},
      {{{"last_assistant_message", std::string(16000, 'a') + "?"}}, false},
      {{{"text", json::array()}}, false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(turn_asks_question(event("x", "t", "turn.completed", rows[i].payload)), rows[i].asks);
  }
  // A payload that is bare text has no fields to read, so it asks nothing, whatever it says.
  EXPECT_FALSE(turn_asks_question(event("x", "t", "turn.completed", json("Why?"))));
}

TEST(ProviderEventRecording, LaterEventsSettleTheQuestionsTheyAnswer) {
  testing::DataFolder folder;
  auto runtime = folder.runtime();
  auto record = [&](ProviderEventEnvelope e) { record_provider_event(*runtime, e); };
  // Passes the ids settled at the time of the call, so a question that was answered before is
  // passed over and an older one gets its turn. The event itself is not recorded.
  auto settle = [&](const ProviderEventEnvelope& e) {
    settle_answered_questions(*runtime, e, runtime->questions().settled_ids());
  };

  record(event("turn-1", "A", "turn.completed", {{"text", "First?"}}));
  record(event("turn-2", "A", "turn.completed", {{"text", "Second?"}}));
  record(event("turn-3", "A", "turn.completed", {{"text", "No question."}}));
  record(event("turn-b", "B", "turn.completed", {{"text", "Other terminal?"}}));
  // A prompt answers the newest unsettled question of its own terminal. turn-3 is newer than
  // turn-2 but asks nothing, and turn-b belongs to terminal B, so turn-2 is settled and turn-1
  // keeps waiting.
  settle(event("p-1", "A", "turn.prompt-submitted"));
  EXPECT_TRUE(is_settled(*runtime, "turn-2"));
  EXPECT_FALSE(is_settled(*runtime, "turn-1"));
  EXPECT_FALSE(is_settled(*runtime, "turn-3"));
  EXPECT_FALSE(is_settled(*runtime, "turn-b"));
  // turn-2 is settled by now, so the next prompt reaches back to turn-1.
  settle(event("p-2", "A", "turn.prompt-submitted"));
  EXPECT_TRUE(is_settled(*runtime, "turn-1"));

  record(event("perm-x", "A", "input.permission-requested", {{"tool_use_id", " X "}}));
  record(event("perm-y", "A", "input.permission-requested", {{"toolUseId", "Y"}}));
  record(event("perm-bx", "B", "input.permission-requested", {{"tool_use_id", "X"}}));
  // The numeric request_id is no usable target, so tool_use_id decides. " X " matches "X" because
  // blanks around the id are ignored, and perm-bx stays open although its id is the same, since it
  // belongs to another terminal.
  settle(event("r-1", "A", "input.permission-resolved", {{"request_id", 3}, {"tool_use_id", "X"}}));
  EXPECT_TRUE(is_settled(*runtime, "perm-x"));
  EXPECT_FALSE(is_settled(*runtime, "perm-y"));
  EXPECT_FALSE(is_settled(*runtime, "perm-bx"));

  // Without a target id a result settles the one open request, and none while two are open.
  record(event("el-1", "A", "input.elicitation-requested"));
  record(event("el-2", "A", "input.elicitation-requested"));
  settle(event("r-2", "A", "input.elicitation-resolved"));
  EXPECT_FALSE(is_settled(*runtime, "el-1"));
  EXPECT_FALSE(is_settled(*runtime, "el-2"));
  // Leaves el-2 as the one open elicitation, so the next result without an id is no longer
  // ambiguous.
  settle_provider_event(*runtime, "el-1", "A", ProviderEventResolution::dismissed);
  // perm-y is still open at this point and does not get in the way: permission and elicitation
  // requests are counted apart.
  settle(event("r-3", "A", "input.elicitation-resolved"));
  EXPECT_TRUE(is_settled(*runtime, "el-2"));
  // perm-x was settled earlier and perm-bx is on terminal B, which leaves perm-y as the single
  // candidate.
  settle(event("r-4", "A", "input.permission-resolved"));
  EXPECT_TRUE(is_settled(*runtime, "perm-y"));
}

TEST(ProviderEventRecording, SessionStartAdoptsTheProviderSessionIdOnlyWhereItCanResume) {
  constexpr const char* kChosen = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
  constexpr const char* kReported = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
  struct Row {
    std::string what;
    TerminalProvider provider;
    TerminalPurpose purpose;
    bool established;
    std::optional<std::string> stored;
    std::string reported;
    std::optional<std::string> expected;
    bool established_after;
  };
  // A claude-code terminal starts with a chosen id. Until the tool reports that same id, a
  // different one is ignored; the report, with blanks trimmed, establishes it, and from then on a
  // new id replaces the stored one. Codex has no id at first and takes the reported one, unless it
  // is malformed like "-x". Kimi-code and plug-in setup terminals take none.
  const std::vector<Row> rows = {
      {"claude-code before confirmation", TerminalProvider::claude_code, TerminalPurpose::work, false,
       kChosen, kReported, kChosen, false},
      {"claude-code confirming its own id", TerminalProvider::claude_code, TerminalPurpose::work, false,
       kChosen, std::string(" ") + kChosen, kChosen, true},
      {"claude-code once established", TerminalProvider::claude_code, TerminalPurpose::work, true, kChosen,
       kReported, kReported, true},
      {"codex", TerminalProvider::codex, TerminalPurpose::work, false, std::nullopt, "thread-1", "thread-1",
       true},
      {"codex with a bad id", TerminalProvider::codex, TerminalPurpose::work, false, std::nullopt, "-x",
       std::nullopt, false},
      {"kimi-code", TerminalProvider::kimi_code, TerminalPurpose::work, false, std::nullopt, "k1",
       std::nullopt, false},
      {"plug-in setup", TerminalProvider::codex, TerminalPurpose::plugin_setup, false, std::nullopt, "s1",
       std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new folder and runtime for each row, so no saved history carries over to the next.
    testing::DataFolder folder;
    auto runtime = folder.runtime();
    TerminalRecord r = testing::sample_record("T", 1000);
    r.provider = row.provider;
    r.purpose = row.purpose;
    // The same for each row, so that differences come from provider, purpose and ids.
    r.resume_capability_verified = true;
    r.provider_session_established = row.established;
    r.provider_session_id = row.stored;
    // The record has to be in place first, because the event finds its terminal by the id T.
    runtime->records().put(r);
    auto e = event("s", "T", "session.started");
    e.session = {{"id", row.reported}};
    record_provider_event(*runtime, e);
    const TerminalRecord after = *clone_terminal_record(*runtime, "T");
    EXPECT_EQ(after.provider_session_id, row.expected);
    EXPECT_EQ(after.provider_session_established, row.established_after);
    // The time moves on and reaches the history file even in rows where the id is refused, so
    // recording the event saves the record either way.
    EXPECT_GT(after.updated_at, 1000u);
    auto saved = load_terminal_history(folder.history);
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_EQ(saved->records.at("T").updated_at, after.updated_at);
  }
}

TEST(ProviderDecisionReader, TakesAnObjectOrExactlyThreeValues) {
  struct Row {
    std::string text;
    bool ok;
  };
  // An object needs one action that is text; unknown keys are ignored, and a repeated action is
  // refused rather than letting one of the two win. An array stands for action, message and
  // content in that order, and absent values must be written as null to make up the three.
  const std::vector<Row> rows = {
      {R"({"action":"deny","message":"no","content":null,"extra":1})", true},
      {R"({"action":"accept","content":{"a":1}})", true},
      {R"({"message":"no"})", false},
      {R"({"action":"allow","action":"deny"})", false},
      {R"({"action":7})", false},
      {R"(["allow",null,null])", true},
      {R"(["allow"])", false},
      {R"(["allow",null])", false},
      {R"(["allow",null,null,null])", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto parsed = parse_json(row.text);
    // The parser accepts each of these texts, the one with the repeated key included, so a refusal
    // comes from the decision reader.
    ASSERT_TRUE(parsed);
    auto decision = read_provider_decision(*parsed);
    EXPECT_EQ(static_cast<bool>(decision), row.ok);
  }
  auto decision = read_provider_decision(*parse_json(R"({"action":"accept","message":null,"content":null})"));
  ASSERT_TRUE(decision);
  EXPECT_FALSE(decision->message);
  EXPECT_FALSE(decision->content);  // null content counts as absent
  std::string written;
  ASSERT_TRUE(write_provider_decision_json(*decision, written));
  // Absent values are written as null and not left out, so this decision comes back as the text it
  // was read from.
  EXPECT_EQ(written, R"({"action":"accept","message":null,"content":null})");
}

}  // namespace
}  // namespace zentravo::terminals::provider_events_test

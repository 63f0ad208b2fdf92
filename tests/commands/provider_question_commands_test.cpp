// The question inbox's commands on a runtime whose events, open questions and pending decisions are set
// up by hand, as the event endpoint would leave them.
#include "commands/provider_question_commands.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "common/oneshot.hpp"
#include "platform/desktop/app.hpp"

namespace zentravo::commands::provider_question_commands_test {
namespace {

using namespace terminals;

// Keeps the settled announcements in order of arrival, so tests can count them and compare their
// payloads. Other events are dropped.
class EventFrontend final : public platform::Frontend {
 public:
  void emit_event(const std::string& name, const std::string& payload) override {
    std::lock_guard g(lock);
    // Parsing here lets the tests compare JSON values, so the order of members in the payload does
    // not matter.
    if (name == kProviderEventSettledAppEvent) settled.push_back(nlohmann::json::parse(payload));
  }
  void send_channel(std::uint64_t, std::uint64_t, const std::string&) override {}
  // Guards `settled`, both here and in the fixture's reader of the same name.
  std::mutex lock;
  std::vector<nlohmann::json> settled;
};

// Scope, device and workspace are parameters because they decide whether the commands see a
// terminal; the tests vary one at a time.
TerminalRecord record_of(std::string id, std::string scope, std::string device, std::string workspace) {
  TerminalRecord r;
  r.id = std::move(id);
  r.scope_id = std::move(scope);
  r.device_id = std::move(device);
  r.workspace_id = std::move(workspace);
  r.launch_guard_version = 1;
  return r;
}

ProviderEventEnvelope event_of(std::string id, std::string terminal, std::string at, bool blocking = false,
                               std::string kind = "turn.completed") {
  ProviderEventEnvelope e;
  e.schema = "zentravo.terminal-event.v1";
  e.id = std::move(id);
  e.occurred_at = std::move(at);
  e.provider = "codex";
  // A blocking event with the default kind becomes a permission question, so `event_of(id,
  // terminal, at, true)` is enough to make one. The comparison comes before the move, so `kind` is
  // still intact when it is read.
  e.kind = blocking && kind == "turn.completed" ? "input.permission-requested" : std::move(kind);
  e.blocking = blocking;
  e.terminal.id = std::move(terminal);
  // Fixed whatever the terminal; a test that needs another scope, or none, changes the envelope
  // afterwards.
  e.terminal.scope_id = "scope-1";
  e.session = nlohmann::json::object();
  e.event = nlohmann::json::object();
  return e;
}

class ProviderQuestions : public ::testing::Test {
 protected:
  void SetUp() override {
    app_->set_frontend(frontend_);
    TerminalRuntimeConfig config;
    config.app = app_;
    config.enabled = true;
    config.terminal_device_id = "device-1";
    // Just `t1` fits the bound principal, this device and workspace `ws`. Each other record
    // differs in one respect: `t2` in scope, `t3` in device, `t4` in workspace.
    for (auto r :
         {record_of("t1", "scope-1", "device-1", "ws"), record_of("t2", "scope-2", "device-1", "ws"),
          record_of("t3", "scope-1", "device-2", "ws"), record_of("t4", "scope-1", "device-1", "other")}) {
      config.records.emplace(r.id, r);
    }
    runtime_ = std::make_shared<TerminalRuntime>(std::move(config));
    // The key must equal the scope of the records, or every terminal would count as someone
    // else's.
    runtime_->principal().seed_for_test({"scope-1", std::nullopt, true});
    // A terminal counts as running through its session, and `t1` alone gets one; a record by
    // itself is not enough.
    runtime_->sessions().insert_for_test("t1", std::make_shared<TerminalSession>());
  }

  // A blocking question of `terminal` that waits for an answer; returns the receiving side.
  OneShotReceiver<ProviderDecision> ask(const std::string& id, const std::string& terminal,
                                        const std::string& kind = "input.permission-requested",
                                        bool in_ring = true, std::string scope = "scope-1",
                                        const std::string& occurred_at = "5") {
    // The envelope keeps `scope-1` even when `scope` differs, as that argument goes to the pending
    // decision alone. A test can thus make a question that is listed for the principal but may not
    // be answered by it.
    ProviderEventEnvelope e = event_of(id, terminal, occurred_at, true, kind);
    // Skipping this leaves the question among the open ones but out of the recent events, which
    // shows that the list draws on both.
    if (in_ring) runtime_->questions().seed_recent_for_test(e);
    runtime_->questions().seed_open_for_test(e);
    auto [sender, receiver] = make_oneshot<ProviderDecision>();
    // The same id links the recent event, the open question and the pending decision; the commands
    // find all three by it.
    runtime_->questions().seed_pending_for_test(
        id,
        PendingDecision{terminal, std::move(scope), kind, std::move(sender), next_pending_decision_serial()});
    // The move must be written out: a name from a structured binding is not moved implicitly on
    // return.
    return std::move(receiver);
  }

  std::vector<std::string> listed(std::string_view workspace = "ws") {
    auto events = list_provider_events(*runtime_, workspace);
    // A failed listing is recorded here and yields no ids, so a test that expects an empty list
    // still fails on an error.
    EXPECT_TRUE(events) << events.error().text;
    std::vector<std::string> ids;
    if (events) {
      for (const auto& e : *events) ids.push_back(e.id);
    }
    return ids;
  }

  std::vector<nlohmann::json> settled() {
    std::lock_guard g(frontend_->lock);
    return frontend_->settled;
  }

  // Success gives `<ok>`, so a call that wrongly succeeds shows up as a differing text instead of
  // reading a missing error.
  static std::string error_of(const auto& result) {
    return result ? std::string("<ok>") : result.error().text;
  }

  std::shared_ptr<platform::App> app_ =
      std::make_shared<platform::App>(std::make_shared<platform::AppContext>());
  std::shared_ptr<EventFrontend> frontend_ = std::make_shared<EventFrontend>();
  std::shared_ptr<TerminalRuntime> runtime_;
};

TEST_F(ProviderQuestions, ListShowsTheWorkspacesOwnEventsInTimeOrder) {
  auto& questions = runtime_->questions();
  questions.seed_recent_for_test(event_of("late", "t1", "2"));
  questions.seed_recent_for_test(event_of("early", "t1", "1"));
  questions.seed_recent_for_test(event_of("same-time-older", "t1", "2"));
  questions.seed_recent_for_test(event_of("other-principal", "t2", "0"));
  questions.seed_recent_for_test(event_of("other-device", "t3", "0"));
  questions.seed_recent_for_test(event_of("other-workspace", "t4", "0"));
  // Blocking, but with neither an open question nor a pending decision behind it, so there is
  // nothing left to answer and the list leaves it out.
  questions.seed_recent_for_test(event_of("no-longer-waiting", "t1", "0", true));
  questions.seed_recent_for_test(event_of("settled", "t1", "0"));
  questions.seed_settled_for_test("settled");
  auto waiting = ask("waiting", "t1", "input.permission-requested", true, "scope-1", "3");
  auto open_only = ask("open-only", "t1", "input.permission-requested", false, "scope-1", "2");

  // The blanks round the workspace id are trimmed. Three events share time "2": the two recent
  // ones keep the order they were seeded in, and the one that is merely open follows. "waiting",
  // at "3", comes last.
  EXPECT_EQ(listed(" ws "),
            (std::vector<std::string>{"early", "late", "same-time-older", "open-only", "waiting"}));
  // An unknown workspace is an empty list, not an error; only a blank or overlong id is refused.
  EXPECT_TRUE(listed("nobody").empty());
  EXPECT_EQ(error_of(list_provider_events(*runtime_, "  ")), "workspace ID is required");
  EXPECT_EQ(error_of(list_provider_events(*runtime_, std::string(201, 'w'))), "workspace ID is invalid");
  // Access stays open but no key is bound, so the refusal names the missing principal and not a
  // pause.
  runtime_->principal().seed_for_test({std::nullopt, std::nullopt, true});
  EXPECT_EQ(error_of(list_provider_events(*runtime_, "ws")), "no authenticated terminal principal is bound");
}

TEST_F(ProviderQuestions, DecisionsMustFitTheQuestion) {
  struct Row {
    std::string kind, action;
    std::optional<nlohmann::json> content;
    std::string error;  // empty: accepted
  };
  // Content counts for `accept` alone, where it must be an object, if an empty one; `deny`,
  // `decline` and `cancel` pass with whatever comes along. Actions are compared with their case,
  // so `Allow` is refused. The kind picks the set of actions, and one that asks nothing takes
  // none.
  const std::vector<Row> rows = {
      {"input.permission-requested", "allow", std::nullopt, ""},
      {"input.permission-requested", "deny", nlohmann::json::array(), ""},
      {"input.permission-requested", "Allow", std::nullopt, "permission answers must be allow or deny"},
      {"input.elicitation-requested", "accept", nlohmann::json::object(), ""},
      {"input.elicitation-requested", "accept", std::nullopt,
       "accepted elicitation answers require object content"},
      {"input.elicitation-requested", "accept", nlohmann::json::array(),
       "accepted elicitation answers require object content"},
      {"input.elicitation-requested", "accept", "text",
       "accepted elicitation answers require object content"},
      {"input.elicitation-requested", "decline", std::nullopt, ""},
      {"input.elicitation-requested", "cancel", "x", ""},
      {"input.elicitation-requested", "allow", std::nullopt,
       "elicitation answers must be accept, decline, or cancel"},
      {"turn.completed", "allow", std::nullopt, "this terminal event does not accept a structured answer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind + " " + row.action);
    auto result =
        validate_provider_decision(ProviderDecision{row.action, std::nullopt, row.content}, row.kind);
    EXPECT_EQ(error_of(result), row.error.empty() ? "<ok>" : row.error);
  }
}

TEST_F(ProviderQuestions, AnAnswerReachesTheWaitingRequestOnce) {
  auto receiver = ask("q1", "t1");
  // The decision is checked before the question is taken out, so a refused answer uses nothing up
  // and the next one can still be delivered.
  EXPECT_EQ(error_of(answer_provider_question(*runtime_, "q1", {"Allow", std::nullopt, std::nullopt})),
            "permission answers must be allow or deny");
  EXPECT_EQ(listed(), std::vector<std::string>{"q1"});  // still waiting
  ASSERT_TRUE(answer_provider_question(*runtime_, "q1", {"deny", "not now", std::nullopt}));
  // No wait is needed: the decision is already in the channel when the command returns.
  auto decision = receiver.try_take();
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->action, "deny");
  EXPECT_EQ(decision->message, "not now");
  EXPECT_FALSE(runtime_->questions().open_event_ids().contains("q1"));
  EXPECT_EQ(
      settled(),
      (std::vector<nlohmann::json>{{{"eventId", "q1"}, {"terminalId", "t1"}, {"resolution", "answered"}}}));
  EXPECT_TRUE(listed().empty());
  // The first answer removed the pending decision, so even a valid second one finds nothing to
  // answer.
  EXPECT_EQ(error_of(answer_provider_question(*runtime_, "q1", {"allow", std::nullopt, std::nullopt})),
            "this terminal question is no longer waiting for an answer");
}

TEST_F(ProviderQuestions, AnswersThatCannotBeDelivered) {
  // The pending decision belongs to `scope-2`, and that is what the answer is checked against. The
  // refusal leaves it in place for its owner.
  auto foreign = ask("foreign", "t1", "input.permission-requested", true, "scope-2");
  EXPECT_EQ(error_of(answer_provider_question(*runtime_, "foreign", {"allow", std::nullopt, std::nullopt})),
            "terminal not found");
  EXPECT_TRUE(runtime_->questions().pending_ids().contains("foreign"));

  // The hook request gave up.
  auto gone = ask("gone", "t1");
  // Closing the receiving side stands for the request that no longer listens; the answer then has
  // nowhere to go.
  gone.close();
  EXPECT_EQ(error_of(answer_provider_question(*runtime_, "gone", {"allow", std::nullopt, std::nullopt})),
            "the provider stopped waiting for this answer");

  // The terminal stopped: the waiting request wakes without an answer.
  runtime_->records().put(record_of("t5", "scope-1", "device-1", "ws"));
  // `t5` has a matching record but no session. The call therefore gets past the ownership check
  // and stops at the check for a running terminal.
  auto stopped = ask("stopped", "t5");
  EXPECT_EQ(error_of(answer_provider_question(*runtime_, "stopped", {"allow", std::nullopt, std::nullopt})),
            "the terminal is no longer running");
  // Ready but without a value: the sender has gone, so a waiting request wakes at once instead of
  // sitting out its own time limit.
  EXPECT_TRUE(stopped.ready());
  EXPECT_FALSE(stopped.try_take());
  EXPECT_FALSE(runtime_->questions().pending_ids().contains("stopped"));
  EXPECT_FALSE(runtime_->questions().open_event_ids().contains("stopped"));

  const auto announced = settled();
  // One each for "gone" and "stopped". The refused "foreign" answer announces nothing, and its
  // question is still listed at the end.
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0]["resolution"], "dismissed");
  EXPECT_EQ(announced[1],
            (nlohmann::json{{"eventId", "stopped"}, {"terminalId", "t5"}, {"resolution", "dismissed"}}));
  EXPECT_EQ(listed(), std::vector<std::string>{"foreign"});
}

TEST_F(ProviderQuestions, ResolvingSettlesOnceAndLeavesTheQuestionWaiting) {
  auto receiver = ask("q1", "t1");
  ASSERT_TRUE(resolve_provider_event(*runtime_, "q1", ProviderEventResolution::dismissed));
  // The second call succeeds without effect: the first resolution stands, and `answered` is not
  // announced after `dismissed`.
  ASSERT_TRUE(resolve_provider_event(*runtime_, "q1", ProviderEventResolution::answered));
  EXPECT_EQ(
      settled(),
      (std::vector<nlohmann::json>{{{"eventId", "q1"}, {"terminalId", "t1"}, {"resolution", "dismissed"}}}));
  EXPECT_TRUE(listed().empty());
  // Resolving hides the event from the list but does not touch the pending decision, so the
  // request behind it goes on waiting.
  EXPECT_TRUE(runtime_->questions().pending_ids().contains("q1"));

  // A later answer is still delivered, with no second announcement.
  ASSERT_TRUE(answer_provider_question(*runtime_, "q1", {"allow", std::nullopt, std::nullopt}));
  EXPECT_TRUE(receiver.try_take());
  EXPECT_EQ(settled().size(), 1u);

  ProviderEventEnvelope unowned = event_of("unowned", "t1", "1");
  // An event without a scope has no owner to match, so it is treated like one that belongs to
  // somebody else.
  unowned.terminal.scope_id.reset();
  runtime_->questions().seed_recent_for_test(unowned);
  ProviderEventEnvelope foreign = event_of("foreign", "t2", "1");
  foreign.terminal.scope_id = "scope-2";
  runtime_->questions().seed_recent_for_test(foreign);
  // The three cases share one text, so the caller cannot learn whether an id exists under another
  // principal.
  for (const char* id : {"unowned", "foreign", "missing"}) {
    EXPECT_EQ(error_of(resolve_provider_event(*runtime_, id, ProviderEventResolution::answered)),
              "terminal event not found")
        << id;
  }
}

}  // namespace
}  // namespace zentravo::commands::provider_question_commands_test

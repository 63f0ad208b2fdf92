#include "terminals/runtime/questions/provider_question_state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>

namespace zentravo::terminals::provider_question_state_test {
namespace {

ProviderEventEnvelope question(std::string id, std::string terminal, std::string scope = "owner") {
  ProviderEventEnvelope event;
  event.id = std::move(id);
  event.terminal.id = std::move(terminal);
  event.terminal.scope_id = std::move(scope);
  event.kind = "input.permission-requested";
  event.blocking = true;
  return event;
}

// Files a waiting decision under `id` and returns the request's side of it.
OneShotReceiver<ProviderDecision> wait_for(ProviderQuestions& questions, const std::string& id,
                                           std::uint64_t serial) {
  auto [sender, receiver] = make_oneshot<ProviderDecision>();
  questions.post_pending(
      id, PendingDecision{"t1", "owner", "input.permission-requested", std::move(sender), serial});
  return std::move(receiver);
}

// A wait that ends removes its own entry and the open question, but never those of a later question
// that re-used the id.
TEST(ProviderQuestionState, AnEndedWaitLeavesALaterQuestionUnderTheSameIdAlone) {
  ProviderQuestions questions;
  questions.record(question("q", "t1"));
  auto first = wait_for(questions, "q", 1);
  auto second = wait_for(questions, "q", 2);
  EXPECT_TRUE(first.ready());
  EXPECT_FALSE(first.try_take());  // replaced: woken without an answer
  EXPECT_FALSE(second.ready());

  questions.end_wait("q", 1);
  EXPECT_EQ(questions.pending_ids(), std::set<std::string>{"q"});
  EXPECT_EQ(questions.open_event_ids(), std::set<std::string>{"q"});
  EXPECT_FALSE(second.ready());

  questions.end_wait("q", 2);
  EXPECT_TRUE(questions.pending_ids().empty());
  EXPECT_TRUE(questions.open_event_ids().empty());
  EXPECT_TRUE(second.ready());
}

TEST(ProviderQuestionState, ARefusedAnswerLeavesTheQuestionWaiting) {
  ProviderQuestions questions;
  auto receiver = wait_for(questions, "q", 1);
  auto refused =
      questions.take_pending_if("q", [](const PendingDecision&) -> Result<void> { return fail("no"); });
  EXPECT_EQ(refused.error().text, "no");
  EXPECT_EQ(questions.pending_count(), 1u);
  EXPECT_FALSE(receiver.ready());

  auto taken = questions.take_pending_if("q", [](const PendingDecision&) -> Result<void> { return {}; });
  ASSERT_TRUE(taken);
  EXPECT_TRUE(send_provider_decision(taken->decision_sender, ProviderDecision{"allow", {}, {}}));
  EXPECT_EQ(receiver.try_take()->action, "allow");
  EXPECT_EQ(
      questions.take_pending_if("q", [](const PendingDecision&) -> Result<void> { return {}; }).error().text,
      "this terminal question is no longer waiting for an answer");
}

TEST(ProviderQuestionState, ClearingAScopeForgetsOnlyThatPrincipalsState) {
  ProviderQuestions questions;
  questions.record(question("mine", "t1", "owner"));
  questions.record(question("theirs", "t2", "other"));
  questions.mark_settled("mine");
  questions.mark_settled("theirs");
  ASSERT_TRUE(questions.enter_received("t1", "mine"));
  ASSERT_TRUE(questions.enter_received("t2", "theirs"));

  questions.clear_scope("owner", {"t1"});
  ASSERT_EQ(questions.recent_events().size(), 1u);
  EXPECT_EQ(questions.recent_events().front().id, "theirs");
  EXPECT_EQ(questions.open_event_ids(), std::set<std::string>{"theirs"});
  EXPECT_EQ(questions.settled_ids(), std::set<std::string>{"theirs"});
  EXPECT_EQ(questions.received_count(), 1u);
  EXPECT_TRUE(questions.enter_received("t1", "mine"));  // may be posted again
  EXPECT_FALSE(questions.enter_received("t2", "theirs"));
}

// Ending a question wakes its request on the ending thread; the owner's lock is already released then,
// so whatever the wake-up runs may use the questions again (a held lock would deadlock or abort here).
TEST(ProviderQuestionState, AWokenRequestCanReachTheQuestionsAtOnce) {
  struct Row {
    const char* how;
    void (*end)(ProviderQuestions&);
  };
  const Row rows[] = {
      {"posted again", [](ProviderQuestions& q) { (void)wait_for(q, "q", 2).ready(); }},
      {"purged", [](ProviderQuestions& q) { q.purge_terminals({"t1"}); }},
      {"wait ended", [](ProviderQuestions& q) { q.end_wait("q", 1); }},
  };
  for (const auto& row : rows) {
    ProviderQuestions questions;
    questions.record(question("q", "t1"));
    auto receiver = wait_for(questions, "q", 1);
    std::optional<std::size_t> seen;
    receiver.on_ready([&] { seen = questions.pending_count(); });
    row.end(questions);
    EXPECT_TRUE(seen) << row.how;
  }
}

}  // namespace
}  // namespace zentravo::terminals::provider_question_state_test

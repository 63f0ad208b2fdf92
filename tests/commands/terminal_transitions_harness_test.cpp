// Transitions through `zentravo-harness`, as the window runs them, and the exit path at its end of input:
// whatever still runs is settled as stopped by the quit and no agent process is left.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/harness_session.hpp"
#include "support/stand_in_backend.hpp"
#include "terminals/stand_in_desktop.hpp"

namespace zentravo::commands::terminal_transitions_harness_test {
namespace {

using namespace terminals;

using nlohmann::json;
using zentravo::testing::http_reply;

constexpr const char* kAgent = R"SH(#!/bin/sh
case " $* " in *" --help "*) echo "usage: resume"; exit 0 ;; esac
echo ready
exec sleep 300
)SH";

class TransitionsHarness : public terminals::testing::StandInDesktopTest<> {
 protected:
  void SetUp() override {
    // What a test leaves running is killed at once: the exit path already had its chance.
    linger_ = std::chrono::milliseconds(0);
    // The agent has to be in place before the harness starts, and the principal is bound only once
    // it runs. The wrapper is needed because a fatal assertion inside a helper returns from that
    // helper alone and would let SetUp go on.
    install_agents(kAgent, {project_});
    ASSERT_NO_FATAL_FAILURE(start_harness());
    ASSERT_TRUE(harness_
                    ->call("terminal_bind_principal",
                           {{"apiBaseUrl", backend_.origin() + "/"}, {"accessToken", "good"}})
                    .contains("ok"));
  }

  std::vector<pid_t> agent_processes() const { return marked_processes(); }
  // Returns the whole reply, so the same call serves to check a success and the refusal while
  // access is paused.
  json create() {
    return harness_->call(
        "terminal_create",
        {{"input", {{"workspaceId", "ws-1"}, {"provider", "codex"}, {"cwd", project_.string()}}}});
  }
  json step(const std::string& command, const json& token) {
    return harness_->call(command, {{"token", token}});
  }
  // The kept history, wherever the data folder is.
  json stored_history() {
    // Stops at the first file with that name; when there is none, the result is a null JSON value.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(config_)) {
      if (entry.path().filename() == "terminals.json") {
        return json::parse(zentravo::testing::read_text_file(entry.path()));
      }
    }
    return json();
  }

  // Gives the same user for each request, whatever its path or token, so binding twice always
  // means the same account.
  zentravo::testing::StandInBackend backend_{[](const std::string&) {
    return http_reply(200, R"({"session":{"userId":"user-1","email":"u@example.com"}})");
  }};
  // Built from home_, a base class member, which is initialized before this one.
  std::filesystem::path project_ = home_ / "project";
};

TEST_F(TransitionsHarness, AContextChangeRunsAsBeginCommitFinalize) {
  const json created = create();
  ASSERT_TRUE(created.contains("ok")) << created;

  // The unknown kind fails while the arguments are read and reserves nothing; otherwise the valid
  // begin below would be refused as a second transition.
  EXPECT_EQ(
      harness_->call("terminal_begin_transition", {{"kind", "logout"}})["err"],
      "invalid args `kind` for command `terminal_begin_transition`: unknown variant `logout`, expected one "
      "of `context_change`, `app_restart`, `app_quit`");
  const json begun = harness_->call("terminal_begin_transition", {{"kind", "context_change"}});
  ASSERT_TRUE(begun.contains("ok")) << begun;
  ASSERT_EQ(begun["ok"]["terminals"].size(), 1u);
  EXPECT_EQ(begun["ok"]["terminals"][0]["id"], created["ok"]["id"]);
  const json token = begun["ok"]["token"];
  // Creating is already refused after the begin, before anything has been committed.
  EXPECT_EQ(create()["err"], "terminal access is paused during the account transition");
  EXPECT_EQ(harness_->call("terminal_begin_transition", {{"kind", "app_restart"}})["err"],
            "another terminal transition is awaiting confirmation");
  // The early finalize does not use up the token, which the commit below still needs.
  EXPECT_EQ(step("terminal_finalize_transition", token)["err"],
            "terminal transition must be committed before it is finalized");

  EXPECT_EQ(step("terminal_commit_transition", token)["ok"], nullptr);
  // The change event is separate from the commit's reply, so it is waited for. A message without
  // an "event" key yields "" and fails the first test, so its payload is not looked at.
  EXPECT_TRUE(harness_->wait_for([&](const json& j) {
    return j.value("event", "") == "zentravo-terminal-changed" && j["payload"]["id"] == created["ok"]["id"] &&
           j["payload"]["stopReason"] == "stopped_by_context_change";
  }));
  // Tokens are matched exactly: one trailing space makes this an unknown token, and the real
  // reservation stays for the finalize.
  EXPECT_EQ(step("terminal_cancel_transition", json(token.get<std::string>() + " "))["err"],
            "terminal transition reservation was not found");
  EXPECT_EQ(step("terminal_finalize_transition", token)["ok"], nullptr);
  // A token is spent by its finalize; the second attempt finds no reservation.
  EXPECT_EQ(step("terminal_finalize_transition", token)["err"],
            "terminal transition reservation was not found");
}

// A transition that ends with the same account on the same backend (the current backend applied again):
// the finalize lets go of the terminal owner and keeps access paused, and binding that same account again
// is what gives the terminals back, under the same scope, with the terminal the commit stopped reopenable.
TEST_F(TransitionsHarness, TheSameAccountBoundAgainAfterAFinalizeGetsItsTerminalsBack) {
  const json created = create();
  ASSERT_TRUE(created.contains("ok")) << created;
  // SetUp has already bound this account. Binding it once more here only captures the reply that
  // the bind after the finalize must equal.
  const json bound = harness_->call("terminal_bind_principal",
                                    {{"apiBaseUrl", backend_.origin() + "/"}, {"accessToken", "good"}});
  ASSERT_TRUE(bound.contains("ok")) << bound;
  const json token = harness_->call("terminal_begin_transition", {{"kind", "context_change"}})["ok"]["token"];
  ASSERT_EQ(step("terminal_commit_transition", token)["ok"], nullptr);
  ASSERT_EQ(step("terminal_finalize_transition", token)["ok"], nullptr);

  const json list_args = {{"workspaceId", "ws-1"}};
  // The finalize does not reopen access: listing stays refused until a principal is bound again.
  EXPECT_EQ(harness_->call("terminal_list", list_args)["err"],
            "terminal access is paused during the account transition");
  const json again = harness_->call("terminal_bind_principal",
                                    {{"apiBaseUrl", backend_.origin() + "/"}, {"accessToken", "good"}});
  ASSERT_TRUE(again.contains("ok")) << again;
  EXPECT_EQ(again["ok"], bound["ok"]);

  const json listed = harness_->call("terminal_list", list_args);
  ASSERT_TRUE(listed.contains("ok")) << listed;
  ASSERT_EQ(listed["ok"].size(), 1u);
  EXPECT_EQ(listed["ok"][0]["id"], created["ok"]["id"]);
  EXPECT_EQ(listed["ok"][0]["stopReason"], "stopped_by_context_change");
  // The id from before the transition is still valid, and reopening starts the terminal under it
  // again.
  const json reopened =
      harness_->call("terminal_reopen", {{"terminalId", created["ok"]["id"]}, {"rows", 24}, {"cols", 80}});
  ASSERT_TRUE(reopened.contains("ok")) << reopened;
  EXPECT_EQ(reopened["ok"]["status"], "running");
}

TEST_F(TransitionsHarness, EndOfInputSettlesRunningTerminalsAndLeavesNoAgent) {
  std::vector<json> ids;
  for (int i = 0; i < 2; ++i) {
    const json created = create();
    ASSERT_TRUE(created.contains("ok")) << created;
    ids.push_back(created["ok"]["id"]);
  }
  // Proves that agents were running, without which the empty list after the exit would show
  // nothing.
  ASSERT_FALSE(agent_processes().empty());
  EXPECT_EQ(harness_->finish(std::chrono::seconds(20)), 0);
  // Drops the handle first, so the checks below look only at what the ended program left behind.
  harness_.reset();

  EXPECT_TRUE(agent_processes().empty());
  const json history = stored_history();
  ASSERT_EQ(history["terminals"].size(), 2u) << history;
  for (const json& record : history["terminals"]) {
    EXPECT_EQ(record["status"], "stopped");
    EXPECT_EQ(record["stopReason"], "stopped_by_app_quit");
    // The key has to be absent altogether; a null value would also fail.
    EXPECT_FALSE(record.contains("processId")) << record;
  }
}

}  // namespace
}  // namespace zentravo::commands::terminal_transitions_harness_test

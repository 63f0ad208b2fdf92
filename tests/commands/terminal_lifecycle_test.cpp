// The lifecycle commands on a runtime holding seeded records: what archiving writes, what a discard
// removes, and that a refusal before the launch leaves the stored record exactly as it was.
#include "commands/terminal_lifecycle.hpp"

#include <gtest/gtest.h>

#include "common/uuid.hpp"
#include "terminals/runtime/records/terminal_history.hpp"
#include "terminals/session_fixture.hpp"
#include "terminals/spawned_process.hpp"
#include "terminals/watchdog/process_identity.hpp"

namespace zentravo::commands::terminal_lifecycle_test {
namespace {

using namespace terminals;

// Puts hand-made terminal records straight into a runtime's store and runs archive, reopen,
// start-new and discard on them, so no agent has to be launched first. A test seeds a record, may
// change the returned copy and put it back under the same id, then runs the command. Depending on
// the test it checks the returned record, the store in memory or the history file read back from
// disk. Refusals are compared by their exact text, with error_of turning an unexpected success
// into a readable mismatch.
class TerminalLifecycle : public terminals::testing::SessionFixture {
 protected:
  // The caller gets a copy, so a field set on it afterwards reaches the store only through another
  // put. Scope "scope-1" is the one the commands accept here; the discard test shows that a record
  // under another scope is answered as not found.
  TerminalRecord seed(TerminalProvider provider, TerminalStatus status) {
    TerminalRecord r;
    r.id = new_uuid_v4();
    r.scope_id = "scope-1";
    r.device_id = "device-1";
    r.workspace_id = "ws-1";
    r.channel_id = "terminal:" + r.id;
    r.title = "agent";
    r.provider = provider;
    r.cwd = work_.string();
    r.status = status;
    r.launch_guard_version = 1;
    // Tiny stamps, so the time an archive writes is greater than the seeded 20.
    r.created_at = 10;
    r.updated_at = 20;
    runtime_->records().put(r);
    return r;
  }
  std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().text; }
};

TEST_F(TerminalLifecycle, ArchivingAStoppedTerminalKeepsItsExitAndOnlyAnEstablishedSession) {
  // Both rounds use the same field values apart from this flag, so a difference in the kept
  // session id can only come from it.
  for (const bool established : {true, false}) {
    SCOPED_TRACE(established);
    TerminalRecord r = seed(TerminalProvider::codex, TerminalStatus::exited);
    // The exit code has to survive, while the error, stop reason and nonce below are filled in so
    // that finding them empty later proves the archive cleared them.
    r.exit_code = 3;
    r.last_error = "old error";
    r.stop_reason = TerminalStopReason::stopped_by_app_quit;
    r.run_nonce = "nonce";
    r.provider_session_id = "thread-1";
    r.provider_session_established = established;
    runtime_->records().put(r);

    auto archived = archive_terminal(*runtime_, r.id);
    ASSERT_TRUE(archived) << error_of(archived);
    EXPECT_EQ(archived->status, TerminalStatus::archived);
    ASSERT_TRUE(archived->archived_at);
    // The archive time and the update time must be one and the same stamp, not two separate clock
    // readings.
    EXPECT_EQ(*archived->archived_at, archived->updated_at);
    EXPECT_GT(archived->updated_at, r.updated_at);
    EXPECT_EQ(archived->exit_code, 3u);
    EXPECT_EQ(archived->last_error, std::nullopt);
    EXPECT_EQ(archived->stop_reason, std::nullopt);
    EXPECT_EQ(archived->run_nonce, std::nullopt);
    EXPECT_EQ(archived->provider_session_id,
              established ? std::optional<std::string>("thread-1") : std::nullopt);
    auto saved = load_terminal_history(runtime_->history_path);
    ASSERT_TRUE(saved);
    // Compares whole records, so a field that differs between the returned record and the one on
    // disk fails the test.
    EXPECT_EQ(saved->records.at(r.id), *archived);
  }
}

TEST_F(TerminalLifecycle, ARefusalBeforeTheLaunchLeavesTheStoredRecordUnchanged) {
  // Passed only to reopen_terminal. Its failure text becomes the expected error of the
  // plugin_setup case, which shows that reopening got as far as asking for the setup command.
  const auto no_catalog = [](TerminalProvider) -> Result<PluginSetupCommand> { return fail("no catalog"); };
  struct Case {
    TerminalProvider provider;
    TerminalPurpose purpose;
    TerminalStatus status;
    // Picks the command: true runs start_new_provider_session, false runs reopen_terminal.
    bool start_new;
    std::string error;
  };
  // An unknown status is refused with the same text by both commands: the claude_code row goes
  // through reopen, the cursor row through start-new.
  const std::vector<Case> cases = {
      {TerminalProvider::shell, TerminalPurpose::work, TerminalStatus::stopped, false,
       "legacy generic shell records cannot be reopened in Durividu Rovarar v1"},
      // A claude-code terminal would get a new session id on the way; it must not reach the store.
      {TerminalProvider::claude_code, TerminalPurpose::plugin_setup, TerminalStatus::stopped, false,
       "no catalog"},
      {TerminalProvider::claude_code, TerminalPurpose::work, TerminalStatus::unknown, false,
       "Zentravo cannot prove how this stale terminal stopped; use the explicit discard-and-start-new "
       "recovery"},
      {TerminalProvider::codex, TerminalPurpose::plugin_setup, TerminalStatus::stopped, true,
       "this terminal does not support starting a provider session"},
      {TerminalProvider::shell, TerminalPurpose::work, TerminalStatus::stopped, true,
       "this terminal does not support starting a provider session"},
      {TerminalProvider::cursor, TerminalPurpose::work, TerminalStatus::unknown, true,
       "Zentravo cannot prove how this stale terminal stopped; use the explicit discard-and-start-new "
       "recovery"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TerminalRecord r = seed(c.provider, c.status);
    r.purpose = c.purpose;
    // Recognisable values for the two fields a launch attempt might replace; the comparison below
    // would show either change.
    r.provider_session_id = "5a4c7d3e-1b2f-4c6d-8e9f-0a1b2c3d4e5f";
    r.last_error = "kept";
    runtime_->records().put(r);
    auto outcome = c.start_new ? start_new_provider_session(runtime_, r.id, std::nullopt, std::nullopt)
                               : reopen_terminal(runtime_, r.id, std::nullopt, std::nullopt, no_catalog);
    EXPECT_EQ(error_of(outcome), c.error);
    // Whole-record equality also covers updated_at, which must still be the seeded 20: a refusal
    // may not even touch the stamp.
    EXPECT_EQ(runtime_->records().at(r.id), r);
    EXPECT_FALSE(runtime_->sessions().contains(r.id));
  }
}

TEST_F(TerminalLifecycle, DiscardRemovesAnUnknownRecordWithItsKeptOutput) {
  TerminalRecord unknown = seed(TerminalProvider::codex, TerminalStatus::unknown);
  OutputState output;
  append_scrollback(output, "left over");
  // Output is stored under the terminal's id apart from the record, so the discard has to remove
  // two entries, in memory and in the file.
  runtime_->records().store_output(unknown.id, output);
  TerminalRecord other = seed(TerminalProvider::codex, TerminalStatus::unknown);
  other.scope_id = "scope-2";
  runtime_->records().put(other);

  // Same status as the first record but another scope: the refusal reads as if the record did not
  // exist, and the last check finds it still in the file.
  EXPECT_EQ(error_of(discard_unknown_terminal(*runtime_, other.id)), "terminal not found");
  ASSERT_TRUE(discard_unknown_terminal(*runtime_, unknown.id));
  EXPECT_EQ(runtime_->records().count(unknown.id), 0u);
  EXPECT_FALSE(runtime_->records().stored_output(unknown.id));
  auto saved = load_terminal_history(runtime_->history_path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->records.count(unknown.id), 0u);
  EXPECT_EQ(saved->outputs.count(unknown.id), 0u);
  EXPECT_EQ(saved->records.count(other.id), 1u);
}

// A live session whose recorded leader no longer matches the group that runs under its id: the stop is
// refused, and the terminal must stay running and reachable rather than be archived over a live tree.
TEST_F(TerminalLifecycle, ArchiveKeepsATerminalRunningWhenItsTreeCannotBeProvenAndStopped) {
  // A real process, so the id in the session belongs to a group that is alive during the archive
  // attempt.
  zentravo::testing::SpawnedProcess group({"/bin/sleep", "60"});
  auto identity = query_process_identity(group.id());
  ASSERT_TRUE(identity);
  // Keeps the process id and changes only the start time, which is how a reused id would look to
  // the identity check.
  identity->started_at -= 10000000;
  TerminalRecord r = seed(TerminalProvider::codex, TerminalStatus::running);
  auto session = std::make_shared<TerminalSession>("launch-1", *identity, "nonce", platform::UniqueFd(),
                                                   platform::UniqueFd(), platform::UniqueFd(), OutputState());
  runtime_->sessions().insert_for_test(r.id, session);

  const std::string refused =
      "terminal process identity changed; refusing to signal a possibly reused process group";
  EXPECT_EQ(error_of(archive_terminal(*runtime_, r.id)), refused);
  // The same session object must still be registered, not a replacement under the same id.
  EXPECT_EQ(runtime_->sessions().find(r.id), session);
  const TerminalRecord kept = runtime_->records().at(r.id);
  EXPECT_EQ(kept.status, TerminalStatus::running);
  // The refusal is both returned to the caller and written to the record, while the status stays
  // running.
  EXPECT_EQ(kept.last_error, refused);
  EXPECT_EQ(kept.archived_at, std::nullopt);
  EXPECT_TRUE(group.still_running());
  runtime_->sessions().clear_for_test();  // the fixture's stop would wait out the same refusal
}

}  // namespace
}  // namespace zentravo::commands::terminal_lifecycle_test

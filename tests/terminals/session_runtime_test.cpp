// Live sessions end to end: stand-in agents launched through the real supervisor and crash watchdog,
// their output through the pump into the journal, the ring and an attach channel, their exit recorded,
// and their stop by a transition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "terminals/runtime/scrollback/scrollback_journal.hpp"
#include "terminals/runtime/sessions/output_pump.hpp"
#include "terminals/runtime/sessions/session_exit.hpp"
#include "terminals/runtime/sessions/session_launch.hpp"
#include "terminals/session_fixture.hpp"
#include "terminals/spawned_process.hpp"
#include "terminals/watchdog/process_identity.hpp"

namespace zentravo::terminals::session_runtime_test {
namespace {

using testing::SessionFixture;
using zentravo::testing::eventually;

struct JournalFrame {
  std::uint64_t sequence;
  std::string bytes;
};

std::vector<JournalFrame> read_journal(const std::filesystem::path& path) {
  const std::string all = zentravo::testing::read_text_file(path);
  std::vector<JournalFrame> frames;
  if (all.size() < kJournalMagic.size() || all.compare(0, kJournalMagic.size(), kJournalMagic) != 0)
    return frames;
  std::size_t at = kJournalMagic.size();
  while (at + kJournalFrameHeaderSize <= all.size()) {
    std::uint64_t sequence = 0;
    std::uint32_t length = 0;
    for (int i = 0; i < 8; ++i) sequence |= std::uint64_t(static_cast<unsigned char>(all[at + i])) << (8 * i);
    for (int i = 0; i < 4; ++i)
      length |= std::uint32_t(static_cast<unsigned char>(all[at + 8 + i])) << (8 * i);
    at += kJournalFrameHeaderSize;
    frames.push_back({sequence, all.substr(at, length)});
    at += length;
  }
  return frames;
}

// What the stand-in prints in "lines" mode, as the terminal delivers it (LF becomes CR LF).
std::string expected_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + " of the agent output\r\n";
  return text + "END-OF-OUTPUT\r\n";
}

TEST_F(SessionFixture, OutputArrivesInOrderAndCompleteInJournalRingAndSubscriber) {
  constexpr int kLines = 20000;  // about 640 KiB: many chunks, one journal, no checkpoint
  ::setenv("STANDIN_MODE", "lines", 1);
  ::setenv("STANDIN_LINES", std::to_string(kLines).c_str(), 1);
  TerminalRecord record = make_record();
  auto launched = launch_terminal_session(runtime_, record, std::nullopt, std::nullopt, Resume::no);
  ASSERT_TRUE(launched) << launched.error().text;
  EXPECT_EQ(launched->status, TerminalStatus::running);
  ASSERT_TRUE(launched->process_identity);
  EXPECT_EQ(launched->process_identity->process_id, launched->process_identity->process_group_id);
  EXPECT_EQ(launched->launch_guard_version, 1);
  EXPECT_EQ(stored(record.id)->status, TerminalStatus::running);

  auto session = session_of(record.id);
  ASSERT_TRUE(session);
  const OutputSnapshot snapshot = subscribe_session_output(*session, record.id, "sub-1", channel());
  const std::string before = snapshot.output;
  const std::string expected = expected_lines(kLines);
  // The window acknowledges what it was sent as it takes it in, as a page does.
  ASSERT_TRUE(eventually([&] {
    std::vector<std::uint64_t> sent;
    const std::string shown = collected().output_after(snapshot.sequence, &sent);
    if (!sent.empty()) session->acknowledge("sub-1", sent.back());
    return (before + shown).ends_with("END-OF-OUTPUT\r\n");
  })) << "the output did not arrive";

  std::vector<std::uint64_t> sequences;
  EXPECT_EQ(before + collected().output_after(snapshot.sequence, &sequences), expected);
  for (std::size_t i = 1; i < sequences.size(); ++i) ASSERT_GT(sequences[i], sequences[i - 1]);

  std::string ring;
  std::uint64_t last_sequence = 0;
  {
    const OutputState output = session->output_copy();
    ring = output.ring.contents();
    last_sequence = output.output_sequence;
  }
  EXPECT_EQ(ring, expected);

  const auto frames = read_journal(journals_ / (record.id + ".journal"));
  ASSERT_FALSE(frames.empty());
  std::string journalled;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].sequence, i + 1);
    EXPECT_LE(frames[i].bytes.size(), kOutputReadBytes);
    journalled += frames[i].bytes;
  }
  EXPECT_EQ(journalled, expected);
  EXPECT_EQ(frames.back().sequence, last_sequence);
  EXPECT_EQ(sequences.empty() ? snapshot.sequence : sequences.back(), last_sequence);

  // The agent's environment names this terminal and its launch.
  const std::string environ_text = zentravo::testing::read_text_file(
      "/proc/" + std::to_string(launched->process_identity->process_id) + "/environ");
  EXPECT_NE(environ_text.find("ZENTRAVO_TERMINAL_ID=" + record.id + '\0'), std::string::npos);
  EXPECT_NE(environ_text.find("ZENTRAVO_TERMINAL_RUN_NONCE=" + *launched->run_nonce + '\0'),
            std::string::npos);
  EXPECT_NE(environ_text.find("TERM=xterm-256color"), std::string::npos);
}

// A session that continues a terminal's earlier output starts its own with CAN, right after the earlier
// bytes, which stay as they were: whatever replays the history (a window attaching, the page after a
// restart) ends there any sequence the earlier session left unfinished, and draws the new session. When the
// earlier output stopped inside a line (a prompt, a title never finished), a line break follows the CAN, so
// the new session's first line is not glued to the earlier text; after a finished line none is added.
TEST_F(SessionFixture, AResumedSessionsOutputBeginsWithCancelAfterTheKeptBytesAndOnALineOfItsOwn) {
  const std::pair<std::string, std::string> cases[] = {
      {"earlier work\r\n\x1b]0;a title never finished", "\x18\r\n"},
      {"earlier work\r\n$ ", "\x18\r\n"},
      {"earlier work\r\n", "\x18"},
  };
  for (const auto& [kept, start] : cases) {
    SCOPED_TRACE(::testing::PrintToString(kept));
    TerminalRecord record = make_record();
    runtime_->records().store_output(record.id, OutputState{ScrollbackRing::from_bytes(kept), 7});
    auto launched = launch_terminal_session(runtime_, record, std::nullopt, std::nullopt, Resume::no);
    ASSERT_TRUE(launched) << launched.error().text;
    auto session = session_of(record.id);
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually(
        [&] { return session->output_copy().ring.contents().find("ready") != std::string::npos; }));

    const std::string ring = session->output_copy().ring.contents();
    EXPECT_EQ(ring.substr(0, kept.size() + start.size()), kept + start);
    EXPECT_EQ(std::count(ring.begin(), ring.end(), '\x18'), 1) << "only the session's start is marked";
    const auto frames = read_journal(journals_ / (record.id + ".journal"));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].sequence, 8u);
    EXPECT_EQ(frames[0].bytes.substr(0, start.size()), start);
    EXPECT_LE(frames[0].bytes.size(), kOutputReadBytes);
  }
}

struct ExitCase {
  const char* name;
  const char* mode;
  const char* exit_text;  // STANDIN_EXIT, or null
  std::uint32_t code;
  const char* printed;  // the last thing the agent printed
};

class SessionExitTest : public SessionFixture, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(SessionExitTest, AnAgentThatEndsIsRecordedWithItsCode) {
  const ExitCase& c = GetParam();
  ::setenv("STANDIN_MODE", c.mode, 1);
  ::setenv("STANDIN_LINES", "3", 1);
  if (c.exit_text) ::setenv("STANDIN_EXIT", c.exit_text, 1);
  TerminalRecord record = make_record(TerminalProvider::claude_code);
  record.provider_session_id = "6f1c2a4e-8f0b-4a55-9a7e-2b8c1d3e4f50";  // never established: dropped at exit
  auto launched = launch_terminal_session(runtime_, record, 24, 80, Resume::no);
  ASSERT_TRUE(launched) << launched.error().text;
  if (auto session = session_of(record.id))
    (void)subscribe_session_output(*session, record.id, "sub", channel());

  ASSERT_TRUE(eventually([&] { return stored(record.id)->status == TerminalStatus::exited; }))
      << "status " << to_text(stored(record.id)->status);
  const TerminalRecord after = *stored(record.id);
  EXPECT_EQ(after.exit_code, c.code);
  EXPECT_FALSE(after.process_id);
  EXPECT_FALSE(after.process_identity);
  EXPECT_FALSE(after.run_nonce);
  EXPECT_FALSE(after.last_error) << *after.last_error;
  EXPECT_FALSE(after.provider_session_id);
  EXPECT_FALSE(session_of(record.id));
  EXPECT_FALSE(runtime_->sessions().token_of(record.id));
  // Its output was kept, and attached windows heard of the exit once, last.
  EXPECT_NE(snapshot_terminal_output(*runtime_, record.id).output.find(c.printed), std::string::npos);
  const auto raw = collected().raw();
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.back(), "{\"event\":\"exited\",\"data\":{\"terminalId\":\"" + record.id +
                            "\",\"exitCode\":" + std::to_string(c.code) + "}}");
  EXPECT_EQ(process_group_liveness(launched->process_identity->process_group_id), ProcessLiveness::gone);
}

INSTANTIATE_TEST_SUITE_P(Codes, SessionExitTest,
                         ::testing::Values(ExitCase{"code", "lines", "7", 7, "END-OF-OUTPUT"},
                                           ExitCase{"signal", "signal", nullptr, 143, "ending by signal"},
                                           // The child it leaves in the session is stopped by the crash
                                           // watchdog; the exit is settled once the tree is gone.
                                           ExitCase{"child_left_behind", "orphan", "3", 3,
                                                    "leaving a child behind"}),
                         [](const auto& info) { return std::string(info.param.name); });

// While a command holds the operation lock, the watcher of an agent that has exited waits; what it then
// finds decides what it may touch.
TEST_F(SessionFixture, TheExitWatcherLeavesAnArchivedRecordArchivedAndANewerSessionAlone) {
  ::setenv("STANDIN_MODE", "lines", 1);
  ::setenv("STANDIN_LINES", "1", 1);
  ::setenv("STANDIN_EXIT", "0", 1);
  for (const bool relaunched : {false, true}) {
    SCOPED_TRACE(relaunched ? "relaunched" : "archived");
    TerminalRecord record = make_record();
    std::shared_ptr<TerminalSession> newer;
    {
      auto operation = runtime_->begin_operation();
      auto launched = launch_terminal_session(runtime_, record, std::nullopt, std::nullopt, Resume::no);
      ASSERT_TRUE(launched) << launched.error().text;
      auto session = session_of(record.id);
      ASSERT_TRUE(eventually([&] { return session->exited(); }));
      if (relaunched) {
        newer =
            std::make_shared<TerminalSession>("a later launch", ProcessIdentity{}, "", platform::UniqueFd(),
                                              platform::UniqueFd(), platform::UniqueFd(), OutputState{});
        runtime_->sessions().insert_for_test(record.id, newer);
      } else {
        (void)runtime_->records().update(record.id, [](TerminalRecord& stored) {
          stored.status = TerminalStatus::archived;
          stored.archived_at = 5;
        });
      }
    }
    if (relaunched) {
      // The old watcher gives up at once; nothing of the newer session or the record changes.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const auto operation = runtime_->begin_operation();
      EXPECT_EQ(session_of(record.id), newer);
      EXPECT_EQ(stored(record.id)->status, TerminalStatus::running);
      (void)runtime_->sessions().take({record.id});
    } else {
      ASSERT_TRUE(eventually([&] { return !session_of(record.id); }));
      const auto operation = runtime_->begin_operation();
      EXPECT_EQ(stored(record.id)->status, TerminalStatus::archived);
      EXPECT_EQ(stored(record.id)->archived_at, 5u);
    }
  }
}

TEST_F(SessionFixture, ASessionWhoseOutputNeverEndsIsStoppedWithTheDrainText) {
  // A session with nothing to stop and no pump: the exit and drain waits run out (2 s and 5 s).
  TerminalRecord record = make_record();
  record.status = TerminalStatus::running;
  runtime_->records().put(record);
  runtime_->sessions().insert_for_test(record.id, std::make_shared<TerminalSession>());
  const auto operation = runtime_->begin_operation();
  ASSERT_TRUE(
      settle_terminals_for_transition(*runtime_, std::nullopt, TerminalStopReason::stopped_by_app_quit));
  EXPECT_EQ(stored(record.id)->status, TerminalStatus::stopped);
  EXPECT_EQ(stored(record.id)->last_error, "terminal stopped, but its final output did not finish draining");
  EXPECT_FALSE(session_of(record.id));
}

TEST_F(SessionFixture, AQuitTransitionStopsTheWholeTreeAndSettlesTheRecord) {
  ::setenv("STANDIN_MODE", "tree", 1);
  TerminalRecord record = make_record();
  auto launched = launch_terminal_session(runtime_, record, std::nullopt, std::nullopt, Resume::no);
  ASSERT_TRUE(launched) << launched.error().text;
  const std::uint32_t group = launched->process_identity->process_group_id;
  // The agent and its background child run in the supervisor's session.
  ASSERT_TRUE(eventually(
      [&] { return zentravo::testing::find_processes("", static_cast<pid_t>(group)).size() >= 3; }));

  auto reservation = begin_terminal_transition(*runtime_, TransitionKind::app_quit);
  ASSERT_TRUE(reservation) << reservation.error().text;
  ASSERT_EQ(reservation->terminals.size(), 1u);
  EXPECT_EQ(reservation->terminals[0].id, record.id);
  auto committed = commit_terminal_transition(*runtime_, reservation->token);
  ASSERT_TRUE(committed) << committed.error().text;

  EXPECT_EQ(process_group_liveness(group), ProcessLiveness::gone);
  EXPECT_TRUE(zentravo::testing::find_processes("", static_cast<pid_t>(group)).empty());
  EXPECT_FALSE(session_of(record.id));
  const TerminalRecord after = *stored(record.id);
  EXPECT_EQ(after.status, TerminalStatus::stopped);
  EXPECT_EQ(after.stop_reason, TerminalStopReason::stopped_by_app_quit);
  EXPECT_FALSE(after.process_identity);
  EXPECT_FALSE(after.last_error) << *after.last_error;
  {
    const PrincipalSlot::State principal = runtime_->principal().state();
    ASSERT_TRUE(principal.reservation);
    EXPECT_TRUE(principal.reservation->committed);
    EXPECT_FALSE(principal.access_open);
  }
  // Committing again changes nothing; an unknown token is refused.
  EXPECT_TRUE(commit_terminal_transition(*runtime_, reservation->token));
  EXPECT_EQ(commit_terminal_transition(*runtime_, "other").error().text,
            "terminal transition reservation was not found");
}

TEST_F(SessionFixture, AContextChangeStopsOnlyItsPrincipalsTerminals) {
  TerminalRecord mine = make_record(TerminalProvider::codex, "scope-1");
  TerminalRecord theirs = make_record(TerminalProvider::cursor, "scope-2");
  ASSERT_TRUE(launch_terminal_session(runtime_, mine, std::nullopt, std::nullopt, Resume::no));
  ASSERT_TRUE(launch_terminal_session(runtime_, theirs, std::nullopt, std::nullopt, Resume::no));

  add_event("e-mine", mine);
  add_event("e-theirs", theirs);

  auto reservation = begin_terminal_transition(*runtime_, TransitionKind::context_change);
  ASSERT_TRUE(reservation) << reservation.error().text;
  ASSERT_EQ(reservation->terminals.size(), 1u);
  ASSERT_TRUE(commit_terminal_transition(*runtime_, reservation->token));

  EXPECT_EQ(stored(mine.id)->status, TerminalStatus::stopped);
  EXPECT_EQ(stored(mine.id)->stop_reason, TerminalStopReason::stopped_by_context_change);
  EXPECT_EQ(stored(theirs.id)->status, TerminalStatus::running);
  EXPECT_TRUE(session_of(theirs.id));
  // Only the left principal's event state goes.
  const auto recent = runtime_->questions().recent_events();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent.front().id, "e-theirs");
}

TEST_F(SessionFixture, AQuitStopsAStaleTreeWithoutSessionAndClearsAllEventState) {
  // A tree from an earlier run, still alive under its proven identity, that no session holds.
  zentravo::testing::SpawnedProcess leftover({"/bin/sleep", "300"});
  auto identity = wait_for_process_identity(leftover.id());
  ASSERT_TRUE(identity) << identity.error().text;
  TerminalRecord stale = make_record();
  stale.status = TerminalStatus::running;
  stale.process_id = identity->process_id;
  stale.process_identity = *identity;
  stale.run_nonce = "old-run";
  stale.last_error = "from before";
  runtime_->records().put(stale);
  add_event("e1", stale);
  runtime_->questions().seed_settled_for_test("e0");

  const auto operation = runtime_->begin_operation();
  ASSERT_TRUE(
      settle_terminals_for_transition(*runtime_, std::nullopt, TerminalStopReason::stopped_by_app_quit));
  const TerminalRecord after = *stored(stale.id);
  EXPECT_EQ(after.status, TerminalStatus::stopped);
  EXPECT_EQ(after.stop_reason, TerminalStopReason::stopped_by_app_quit);
  EXPECT_FALSE(after.process_identity);
  EXPECT_FALSE(after.process_id);
  EXPECT_FALSE(after.run_nonce);
  EXPECT_FALSE(after.last_error);
  EXPECT_FALSE(leftover.still_running());
  EXPECT_TRUE(runtime_->questions().recent_events().empty());
  EXPECT_TRUE(runtime_->questions().open_event_ids().empty());
  EXPECT_EQ(runtime_->questions().received_count(), 0u);
  EXPECT_TRUE(runtime_->questions().settled_ids().empty());
}

// The desktop's exit stops the session threads even for a session nothing settled: its supervisor is
// told to let go, its last output is kept, and no thread is left running.
TEST_F(SessionFixture, StoppingTheRuntimeEndsEverySessionThreadAndKeepsTheOutput) {
  TerminalRecord record = make_record();
  auto launched = launch_terminal_session(runtime_, record, std::nullopt, std::nullopt, Resume::no);
  ASSERT_TRUE(launched) << launched.error().text;
  auto session = session_of(record.id);
  ASSERT_TRUE(
      eventually([&] { return session->output_copy().ring.contents().find("ready") != std::string::npos; }));
  EXPECT_EQ(runtime_->session_threads().running(), 2u);
  session.reset();

  runtime_->stop();
  EXPECT_EQ(runtime_->session_threads().running(), 0u);
  EXPECT_FALSE(session_of(record.id));
  EXPECT_NE(snapshot_terminal_output(*runtime_, record.id).output.find("ready"), std::string::npos);
  EXPECT_TRUE(eventually([&] {
    return process_group_liveness(launched->process_identity->process_group_id) == ProcessLiveness::gone;
  }));
  runtime_->stop();  // a second stop finds nothing left to do
  EXPECT_EQ(runtime_->session_threads().running(), 0u);
}

TEST_F(SessionFixture, ASetupCommandIsTypedIntoTheRunningAgent) {
  ::setenv("STANDIN_MODE", "echo", 1);
  TerminalRecord record = make_record();
  record.purpose = TerminalPurpose::plugin_setup;
  auto launched = launch_terminal_session(runtime_, record, std::nullopt, std::nullopt, Resume::no,
                                          PluginSetupCommand{"/plugin install helper", false});
  ASSERT_TRUE(launched) << launched.error().text;
  EXPECT_TRUE(eventually([&] {
    return snapshot_terminal_output(*runtime_, record.id).output.find("got:/plugin install helper") !=
           std::string::npos;
  }));
}

TEST_F(SessionFixture, TheTwentyFifthLaunchIsRefusedWithoutStartingAnything) {
  for (int i = 0; i < 24; ++i)
    runtime_->sessions().insert_for_test("busy-" + std::to_string(i), std::make_shared<TerminalSession>());
  TerminalRecord record = make_record();
  record.provider_session_id = "thread-1";
  auto launched = launch_terminal_session(runtime_, record, std::nullopt, std::nullopt, Resume::no);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().text, "at most 24 terminals can run at once");
  const TerminalRecord after = *stored(record.id);
  EXPECT_EQ(after.status, TerminalStatus::failed);
  EXPECT_EQ(after.last_error, "at most 24 terminals can run at once");
  EXPECT_FALSE(after.provider_session_id);  // not resuming: the session is not kept
  EXPECT_TRUE(processes_of_test().empty());
  runtime_->sessions().clear_for_test();
}

TEST_F(SessionFixture, LaunchFailuresBeforeTheSupervisorRunsLeaveAFailedRecord) {
  struct Case {
    TerminalProvider provider;
    std::optional<std::string> session_id;
    bool resume;
    const char* error;
  };
  const Case cases[] = {
      {TerminalProvider::kimi_code, std::nullopt, false,
       "Kimi Code is not installed or is not on the desktop PATH"},
      {TerminalProvider::kimi_code, "abc", true,
       "the saved provider session ID was invalid; start a new session instead"},
      {TerminalProvider::claude_code, "not-a-uuid", false,
       "the saved provider session ID was invalid; start a new session instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TerminalRecord record = make_record(c.provider);
    record.provider_session_id = c.session_id;
    record.provider_session_established = c.session_id.has_value();
    auto launched = launch_terminal_session(runtime_, record, std::nullopt, std::nullopt,
                                            c.resume ? Resume::yes : Resume::no);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().text, c.error);
    const TerminalRecord after = *stored(record.id);
    EXPECT_EQ(after.status, TerminalStatus::failed);
    EXPECT_EQ(after.last_error, c.error);
    EXPECT_EQ(after.provider_session_id.has_value(), c.resume && c.session_id.has_value());
  }
}

struct SilentSupervisorCase {
  const char* name;
  const char* script;
  TerminalStatus status;
  const char* last_error;
};

class SilentSupervisorTest : public SessionFixture,
                             public ::testing::WithParamInterface<SilentSupervisorCase> {};

// A stand-in "supervisor" that leads its session like the real one but never takes the lease. While its
// shell stays the leader its identity holds, the tree is stopped and the launch simply failed; once it
// has become another program, nothing may be signalled and the record is left for the user.
TEST_P(SilentSupervisorTest, ALeaseNeverTakenEndsFailedOrUnknown) {
  const SilentSupervisorCase& c = GetParam();
  testing::write_executable(bin_ / "silent-supervisor", c.script);
  TerminalRuntimeConfig config;
  config.enabled = true;
  config.terminal_device_id = "device-1";
  config.history_path = root_ / "terminals.json";
  config.journal_folder = journals_;
  config.supervisor_executable = (bin_ / "silent-supervisor").string();
  auto runtime = std::make_shared<TerminalRuntime>(std::move(config));

  TerminalRecord record = make_record();
  auto launched = launch_terminal_session(runtime, record, std::nullopt, std::nullopt, Resume::no);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().text, "terminal supervisor did not become ready");
  const TerminalRecord after = *clone_terminal_record(*runtime, record.id);
  EXPECT_EQ(after.status, c.status);
  EXPECT_EQ(after.last_error, c.last_error);
  if (c.status == TerminalStatus::failed) {
    EXPECT_FALSE(after.process_identity);
    EXPECT_FALSE(after.run_nonce);
    EXPECT_TRUE(processes_of_test().empty());
  } else {
    ASSERT_TRUE(after.process_identity);
    EXPECT_EQ(after.process_id, after.process_identity->process_id);
    EXPECT_TRUE(after.run_nonce);
    EXPECT_TRUE(zentravo::testing::is_live(static_cast<pid_t>(after.process_identity->process_id)));
  }
  EXPECT_TRUE((runtime->sessions().count() == 0));
}

// The second stand-in ignores hang-ups: the closing pseudo terminal may reach it before the check, and
// what must hold is only that the desktop itself never signals a process whose identity changed.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SilentSupervisorTest,
    ::testing::Values(SilentSupervisorCase{"stopped", "#!/bin/sh\nsleep 300\n", TerminalStatus::failed,
                                           "terminal supervisor did not become ready"},
                      SilentSupervisorCase{
                          "identity_changed", "#!/bin/sh\ntrap '' HUP\nsleep 1\nexec sleep 300\n",
                          TerminalStatus::unknown,
                          "terminal supervisor did not become ready. Zentravo could not confirm the "
                          "exact spawned process group stopped."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionFixture, UninspectedRecoveryRecordsRefuseTheTransitionAndLiveSessionsGoBack) {
  auto live = std::make_shared<TerminalSession>();
  TerminalRecord running = make_record();
  running.status = TerminalStatus::running;
  runtime_->sessions().insert_for_test(running.id, live);
  std::vector<TerminalRecord> stale;
  for (const char* title : {"A", "B"}) {
    TerminalRecord r = make_record();
    r.title = title;
    r.status = TerminalStatus::running;
    stale.push_back(r);
  }
  runtime_->records().put(running);
  for (const auto& r : stale) runtime_->records().put(r);
  const auto operation = runtime_->begin_operation();
  auto settled =
      settle_terminals_for_transition(*runtime_, std::nullopt, TerminalStopReason::stopped_by_app_quit);
  ASSERT_FALSE(settled);
  const std::string prefix =
      "cannot change terminal context until these recovery records are inspected and discarded: ";
  // The titles follow the records' order in the map.
  const bool a_first = stale[0].id < stale[1].id;
  EXPECT_EQ(settled.error().text, prefix + (a_first ? "A, B" : "B, A"));
  EXPECT_EQ(session_of(running.id), live);
  EXPECT_EQ(stored(stale[0].id)->status, TerminalStatus::running);
  runtime_->sessions().clear_for_test();
}

TEST(SessionSize, RowsAndColumnsAreClamped) {
  const auto size = [](std::optional<std::uint16_t> rows, std::optional<std::uint16_t> cols) {
    const auto s = clamp_terminal_size(rows, cols);
    return std::pair<int, int>(s.rows, s.cols);
  };
  EXPECT_EQ(size(std::nullopt, std::nullopt), (std::pair<int, int>(32, 120)));
  EXPECT_EQ(size(1, 900), (std::pair<int, int>(2, 500)));
  EXPECT_EQ(size(40, 2), (std::pair<int, int>(40, 2)));
}

}  // namespace
}  // namespace zentravo::terminals::session_runtime_test

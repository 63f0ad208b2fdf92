// The terminal commands on a live runtime: creation with its refusals in order, input and output of a
// running stand-in agent, and principal changes settling the previous account's terminals.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "commands/principal_binding.hpp"
#include "commands/terminal_create.hpp"
#include "commands/terminal_io.hpp"
#include "common/uuid.hpp"
#include "terminals/runtime/records/record_changes.hpp"
#include "terminals/runtime/sessions/session_launch.hpp"
#include "terminals/runtime/terminal_guards.hpp"
#include "terminals/session_fixture.hpp"

namespace zentravo::commands::terminal_commands_test {
namespace {

using namespace terminals;

using terminals::testing::SessionFixture;
using terminals::testing::write_executable;
using zentravo::testing::eventually;
using zentravo::testing::read_text_file;

// Records every byte it receives, untranslated, into $STANDIN_RECORD; says "ready" once raw.
constexpr const char* kRecordingAgent = R"(#!/bin/sh
stty raw -echo
echo ready
exec cat > "$STANDIN_RECORD"
)";

struct CaptainMessage {
  std::string terminal_id;
  std::string message_id;
  std::string text;
};

// A terminal event sink that keeps captain messages and drops the other two kinds of event. Tests
// attach it as a shared pointer and keep their own copy, so they can read what was published after
// the runtime has used it.
class RecordingSink final : public TerminalEventSink {
 public:
  void publish_terminal_changed(const TerminalRecord&) override {}
  void publish_provider_event(const TerminalRecord&, const ProviderEventEnvelope&) override {}
  void publish_captain_message(const TerminalRecord& record, const std::string& id,
                               const std::string& text) override {
    // Publishing appends under this lock, and a test must hold the same lock while it reads the
    // messages.
    std::lock_guard g(lock);
    messages.push_back({record.id, id, text});
  }
  std::mutex lock;
  std::vector<CaptainMessage> messages;
};

// Closes terminal access as a reserved transition does, keeping the bound key.
void pause_access(TerminalRuntime& runtime) {
  // The slot's state is copied, changed in one field and put back, so the principal key survives.
  // Refusals after this come from closed access and not from a missing key.
  PrincipalSlot::State state = runtime.principal().state();
  state.access_open = false;
  runtime.principal().seed_for_test(std::move(state));
}

class TerminalCommands : public SessionFixture {
 protected:
  // A valid create request apart from the folder, which the caller chooses. The padded workspace
  // ID makes every successful create also prove trimming, since the record must hold "ws-1".
  CreateTerminalInput input(TerminalProvider provider, std::optional<std::string> cwd) {
    CreateTerminalInput in;
    in.workspace_id = " ws-1 ";
    in.provider = provider;
    in.cwd = std::move(cwd);
    return in;
  }
  std::size_t record_count() { return runtime_->records().count(); }
  // Success turns into "<ok>", so comparing against an expected refusal fails with a readable text
  // instead of reading an error that isn't there.
  std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().text; }

  // A running codex stand-in that records its raw input; returns its record.
  TerminalRecord running_recorder() {
    // The script and the variable must both be in place before the create, because the launched
    // agent reads them as it starts.
    write_executable(bin_ / "codex", kRecordingAgent);
    ::setenv("STANDIN_RECORD", record_file_.c_str(), 1);
    auto created = create_terminal(runtime_, input(TerminalProvider::codex, work_.string()));
    // ASSERT_TRUE can't be used here: it returns without a value, and this helper returns a
    // record.
    EXPECT_TRUE(created) << error_of(created);
    auto session = session_of(created->id);
    // "ready" is printed only after stty has switched the terminal to raw mode. Input sent earlier
    // could still be translated by the line discipline, for example a carriage return into a
    // newline, and the recorded bytes would differ.
    EXPECT_TRUE(eventually(
        [&] { return session->output_copy().ring.contents().find("ready") != std::string::npos; }));
    return *created;
  }

  std::filesystem::path record_file_ = root_ / "received";
};

TEST_F(TerminalCommands, CreateRefusesInOrderAndLeavesNothingBehind) {
  // An existing path that is not a folder, for the row that must fail later than the missing path
  // does.
  const std::string file = (work_ / "file.txt").string();
  std::ofstream(file) << "x";
  struct Row {
    const char* what;
    CreateTerminalInput in;
    std::string text;
  };
  // Builds a row's input from one that would be accepted, so the refusal can only come from what
  // the change broke.
  auto with = [&](auto change) {
    CreateTerminalInput in = input(TerminalProvider::codex, work_.string());
    change(in);
    return in;
  };
  // Rows with two faults fix the order of the checks: shell before workspace, workspace before
  // channel, channel before folder. The shell row, for instance, also has an empty workspace ID,
  // yet the provider is what gets refused.
  const std::vector<Row> rows = {
      {"shell first", with([](auto& in) {
         in.provider = TerminalProvider::shell;
         in.workspace_id = "";
       }),
       "generic shells are not available in Durividu Rovarar; choose a supported agent"},
      {"workspace", with([](auto& in) {
         in.workspace_id = "  ";
         in.channel_id = "";
       }),
       "workspace ID is required"},
      {"workspace long", with([](auto& in) { in.workspace_id = std::string(201, 'w'); }),
       "workspace ID is invalid"},
      {"channel", with([](auto& in) {
         in.channel_id = "";
         in.cwd = std::nullopt;
       }),
       "channel ID is required"},
      {"no cwd", with([](auto& in) { in.cwd = std::nullopt; }), "choose a project folder for this terminal"},
      {"blank cwd", with([](auto& in) { in.cwd = "   "; }), "choose a project folder for this terminal"},
      {"nul cwd", with([](auto& in) { in.cwd = std::string("a\0b", 3); }),
       "choose a project folder for this terminal"},
      {"missing", with([&](auto& in) { in.cwd = (work_ / "nope").string(); }),
       "could not open " + (work_ / "nope").string() + ": No such file or directory (os error 2)"},
      {"file", with([&](auto& in) { in.cwd = file; }), file + " is not a directory"},
      {"claude home", with([](auto& in) {
         in.provider = TerminalProvider::claude_code;
         in.cwd = "~";
       }),
       "Claude Code does not remember workspace trust for your Home folder; choose a project subfolder "
       "instead"},
      {"claude home slash", with([&](auto& in) {
         // The home folder with a trailing slash has to be recognised as the home folder too, just
         // like "~" in the row before.
         in.provider = TerminalProvider::claude_code;
         in.cwd = home_.string() + "/";
       }),
       "Claude Code does not remember workspace trust for your Home folder; choose a project subfolder "
       "instead"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(error_of(create_terminal(runtime_, row.in)), row.text);
  }
  // A refusal must come before a record is committed, so after all rows the store is still empty.
  EXPECT_EQ(record_count(), 0u);

  // The guards come before everything.
  pause_access(*runtime_);
  // The first row breaks both provider and workspace, but closed access is reported ahead of
  // either.
  EXPECT_EQ(error_of(create_terminal(runtime_, rows[0].in)),
            "terminal access is paused during the account transition");
}

TEST_F(TerminalCommands, ARelativeFolderIsStoredAbsoluteAndDotIsTheHomeForClaude) {
  // The working directory belongs to the whole process, so it is saved here and put back below.
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(home_);
  // With the working directory at the home folder, "." resolves to it and meets the same refusal
  // as "~".
  auto dot = create_terminal(runtime_, input(TerminalProvider::claude_code, "."));
  EXPECT_EQ(error_of(dot),
            "Claude Code does not remember workspace trust for your Home folder; choose a project subfolder "
            "instead");
  std::filesystem::current_path(root_);
  auto relative = create_terminal(runtime_, input(TerminalProvider::codex, "./work/."));
  // Restored before the assertion, because a failed ASSERT leaves the test at once and later tests
  // would run in the wrong folder.
  std::filesystem::current_path(saved);
  ASSERT_TRUE(relative) << error_of(relative);
  // Both dot parts of "./work/." are gone from the result, and the stored record holds the same
  // absolute path as the returned one.
  EXPECT_EQ(relative->cwd, work_.string());
  EXPECT_EQ(stored(relative->id)->cwd, work_.string());
}

TEST_F(TerminalCommands, CreateBuildsCommitsAndLaunchesTheRecord) {
  // "~/work" is only text at this point. The folder has to exist by the time create_terminal
  // resolves it, so it is made in between.
  auto in = input(TerminalProvider::claude_code, "~/work");
  std::filesystem::create_directories(home_ / "work");
  // Trimming removes the two leading spaces and leaves 119 + 5 = 124 characters. The cut to 120
  // then keeps the 119 letters and the space before "tail".
  in.title = "  " + std::string(119, 't') + " tail";
  auto created = create_terminal(runtime_, in);
  ASSERT_TRUE(created) << error_of(created);
  EXPECT_EQ(created->status, TerminalStatus::running);
  EXPECT_EQ(created->scope_id, "scope-1");
  EXPECT_EQ(created->device_id, "device-1");
  EXPECT_EQ(created->workspace_id, "ws-1");
  // The input names no channel, so one is made from the terminal's own id. A missing channel ID is
  // therefore different from an empty one, which is refused.
  EXPECT_EQ(created->channel_id, "terminal:" + created->id);
  EXPECT_EQ(created->title, std::string(119, 't') + " ");  // cut at 120, not trimmed again
  EXPECT_EQ(created->cwd, (home_ / "work").string());
  EXPECT_EQ(created->purpose, TerminalPurpose::work);
  EXPECT_EQ(created->launch_guard_version, 1);
  // Claude Code gets its session ID at creation, before the agent has reported anything. Codex,
  // further down, starts without one.
  ASSERT_TRUE(created->provider_session_id);
  EXPECT_TRUE(parses_as_uuid(*created->provider_session_id));
  EXPECT_GT(created->created_at, 0u);
  EXPECT_TRUE(session_of(created->id));

  auto codex = create_terminal(runtime_, input(TerminalProvider::codex, "~"));  // the home is fine for codex
  ASSERT_TRUE(codex) << error_of(codex);
  EXPECT_EQ(codex->title, "Codex");
  EXPECT_FALSE(codex->provider_session_id);
}

TEST_F(TerminalCommands, AFailedLaunchLeavesTheFailedRecord) {
  std::filesystem::remove(bin_ / "codex");
  ::setenv("PATH", bin_.c_str(), 1);  // no codex anywhere
  auto created = create_terminal(runtime_, input(TerminalProvider::codex, work_.string()));
  ASSERT_FALSE(created);
  // Unlike a refused request, a launch that fails happens after the record was committed, so the
  // record stays and carries the same error text the caller got.
  ASSERT_EQ(record_count(), 1u);
  const TerminalRecord left = runtime_->records().all().front();
  EXPECT_EQ(left.status, TerminalStatus::failed);
  EXPECT_EQ(left.last_error, created.error().text);
}

TEST_F(TerminalCommands, WriteAndPromptReachTheAgentByteForByte) {
  // Attached before the agent starts, so no message published during the test can be missed.
  auto sink = std::make_shared<RecordingSink>();
  runtime_->event_sink().attach(sink);
  const TerminalRecord record = running_recorder();
  // Control bytes which a terminal in its normal mode would act on: 0x7f as erase and the carriage
  // return as a line end. They must arrive unchanged.
  ASSERT_TRUE(write_terminal_input(*runtime_, record.id, std::string("a\x01\x7f\r", 4)));
  // Empty input is accepted and must add nothing to the recording.
  ASSERT_TRUE(write_terminal_input(*runtime_, record.id, ""));
  auto id = send_terminal_prompt(*runtime_, record.id, " a\r\nb\rc ");
  ASSERT_TRUE(id) << error_of(id);
  // The four raw bytes come first, then the prompt between the paste markers, then one carriage
  // return to submit it. CR LF and the lone CR have each become a single newline, while the outer
  // spaces are kept.
  const std::string expected = std::string("a\x01\x7f\r", 4) + "\x1b[200~ a\nb\nc \x1b[201~\r";
  EXPECT_TRUE(eventually([&] { return read_text_file(record_file_) == expected; }))
      << read_text_file(record_file_);
  std::lock_guard g(sink->lock);
  // Only the prompt counts as a captain message; the two raw writes before it published none.
  ASSERT_EQ(sink->messages.size(), 1u);
  EXPECT_EQ(sink->messages[0].message_id, *id);
  EXPECT_EQ(sink->messages[0].text, " a\r\nb\rc ");  // as received
  EXPECT_EQ(sink->messages[0].terminal_id, record.id);
}

TEST_F(TerminalCommands, InputLimitsAndTheirOrder) {
  const TerminalRecord record = running_recorder();
  // The limit itself is still allowed, and one byte more is refused.
  EXPECT_TRUE(write_terminal_input(*runtime_, record.id, std::string(kTerminalInputLimit, 'x')));
  EXPECT_EQ(error_of(write_terminal_input(*runtime_, record.id, std::string(kTerminalInputLimit + 1, 'x'))),
            "terminal input exceeded 256 KiB");
  // The size comes before the principal and the lookup.
  EXPECT_EQ(error_of(write_terminal_input(*runtime_, "unknown", std::string(kTerminalInputLimit + 1, 'x'))),
            "terminal input exceeded 256 KiB");
  EXPECT_EQ(error_of(write_terminal_input(*runtime_, "unknown", "x")), "terminal not found");

  // The paste wrapper costs 13 bytes: six for each marker and one for the final carriage return. A
  // text of limit - 13 fills the limit exactly, and limit - 12 exceeds it by one.
  EXPECT_TRUE(send_terminal_prompt(*runtime_, record.id, std::string(kTerminalInputLimit - 13, 'p')));
  EXPECT_EQ(error_of(send_terminal_prompt(*runtime_, record.id, std::string(kTerminalInputLimit - 12, 'p'))),
            "terminal input exceeded 256 KiB");
  // An all-whitespace prompt is refused before the terminal is looked up, as the unknown id shows.
  EXPECT_EQ(error_of(send_terminal_prompt(*runtime_, "unknown", " \r\n\t")),
            "a terminal prompt cannot be empty");
  pause_access(*runtime_);
  // The text alone is at the limit, so the wrapper pushes it over, and that is reported even
  // though access is closed.
  EXPECT_EQ(error_of(send_terminal_prompt(*runtime_, record.id, std::string(kTerminalInputLimit, 'p'))),
            "terminal input exceeded 256 KiB");
}

TEST_F(TerminalCommands, PromptBuildsOneBracketedPaste) {
  EXPECT_EQ(build_prompt_paste("a\r\nb\rc"), "\x1b[200~a\nb\nc\x1b[201~\r");
  // A CR directly before a LF pairs with it. The four characters are read as CR, CR LF and LF,
  // which gives three newlines.
  EXPECT_EQ(build_prompt_paste("\r\r\n\n"), "\x1b[200~\n\n\n\x1b[201~\r");
}

TEST_F(TerminalCommands, ResizeClampsAndNeedsARunningTerminal) {
  const TerminalRecord record = running_recorder();
  // Rows come first and columns second. Zero rows are raised to 2 and 65535 columns are lowered to
  // 500, instead of either being refused.
  ASSERT_TRUE(resize_terminal(*runtime_, record.id, 0, 65535));
  winsize size{};
  auto session = session_of(record.id);
  // The size is read back from the pseudo-terminal itself, so the test sees what the kernel holds
  // and not what the runtime remembers.
  ASSERT_EQ(::ioctl(session->pty_master_for_test(), TIOCGWINSZ, &size), 0);
  EXPECT_EQ(size.ws_row, 2);
  EXPECT_EQ(size.ws_col, 500);

  // This record is committed without ever being launched, so it is found by id but has no session
  // to resize.
  TerminalRecord stopped = make_record();
  stopped.status = TerminalStatus::stopped;
  ASSERT_TRUE(commit_terminal_record(*runtime_, stopped));
  EXPECT_EQ(error_of(resize_terminal(*runtime_, stopped.id, 40, 100)), "terminal is not running");
}

TEST_F(TerminalCommands, AttachLosesAndDoublesNothing) {
  constexpr int kLines = 20000;
  ::setenv("STANDIN_MODE", "lines", 1);
  ::setenv("STANDIN_LINES", std::to_string(kLines).c_str(), 1);
  auto created = create_terminal(runtime_, input(TerminalProvider::codex, work_.string()));
  ASSERT_TRUE(created) << error_of(created);
  auto session = session_of(created->id);
  // Attach while the agent is still writing, with some output already in the ring.
  ASSERT_TRUE(eventually([&] { return session->output_copy().output_sequence > 0; }));
  auto first = attach_terminal_output(*runtime_, created->id, channel());
  ASSERT_TRUE(first) << error_of(first);
  const auto snapshot = nlohmann::json::parse(first->json);
  EXPECT_EQ(snapshot["terminal"]["id"], created->id);
  EXPECT_EQ(snapshot["subscriptionId"].get<std::string>().size(), 36u);
  // The sequence marks where the snapshot's bytes end. Only output after it may be added to them,
  // otherwise the overlap would be counted twice.
  const std::uint64_t sequence = snapshot["sequence"].get<std::uint64_t>();
  EXPECT_EQ(first->bytes_member, "outputBase64");
  std::string seen = first->bytes;
  // The window acknowledges what it was sent as it takes it in, as a page does.
  const std::string subscription = snapshot["subscriptionId"].get<std::string>();
  ASSERT_TRUE(eventually([&] {
    std::vector<std::uint64_t> sent;
    // Each poll collects everything after the snapshot again and fills in the sequences sent. Only
    // the last one is acknowledged, and the same one may be acknowledged again on the next poll.
    const std::string shown = collected().output_after(sequence, &sent);
    if (!sent.empty()) {
      EXPECT_TRUE(acknowledge_terminal_output(*runtime_, created->id, subscription, sent.back()));
    }
    // The end marker may have been in the snapshot already, if the agent finished before the
    // attach, so both places are searched.
    return shown.find("END-OF-OUTPUT") != std::string::npos ||
           seen.find("END-OF-OUTPUT") != std::string::npos;
  }));
  // Added once, after the waiting is over. Appending inside the loop would repeat output, since
  // each poll starts from the same sequence.
  seen += collected().output_after(sequence);
  std::string ring;
  ring = session->output_copy().ring.contents();
  // The ring is the reference: a gap or an overlap between snapshot and live output would make the
  // two differ.
  EXPECT_EQ(seen, ring);

  // A second subscription gets a new id; detaching an unknown one is no error.
  auto second = attach_terminal_output(*runtime_, created->id, channel());
  ASSERT_TRUE(second);
  EXPECT_NE(nlohmann::json::parse(second->json)["subscriptionId"], snapshot["subscriptionId"]);
  EXPECT_TRUE(detach_terminal_output(*runtime_, created->id, "not-a-subscription"));
  EXPECT_TRUE(detach_terminal_output(*runtime_, created->id, snapshot["subscriptionId"].get<std::string>()));
  // The first subscription is gone and the second remains, so the unknown id did not remove
  // anyone.
  EXPECT_EQ(session->subscriber_count(), 1u);
}

TEST_F(TerminalCommands, AttachToAStoppedTerminalReadsItsStoredOutputOnce) {
  TerminalRecord stopped = make_record();
  stopped.status = TerminalStatus::stopped;
  ASSERT_TRUE(commit_terminal_record(*runtime_, stopped));
  auto empty = attach_terminal_output(*runtime_, stopped.id, channel());
  ASSERT_TRUE(empty);
  auto json = nlohmann::json::parse(empty->json);
  EXPECT_EQ(empty->bytes, "");
  EXPECT_EQ(json["sequence"], 0);
  {
    OutputState kept;
    kept.ring.append("kept");
    // Deliberately not the length of the four kept bytes: the answer must report the stored
    // sequence, not one worked out from the ring.
    kept.output_sequence = 7;
    runtime_->records().store_output(stopped.id, std::move(kept));
  }
  auto kept = attach_terminal_output(*runtime_, stopped.id, channel());
  ASSERT_TRUE(kept);
  json = nlohmann::json::parse(kept->json);
  EXPECT_EQ(kept->bytes, "kept");
  EXPECT_EQ(json["sequence"], 7);
  EXPECT_TRUE(detach_terminal_output(*runtime_, stopped.id, json["subscriptionId"].get<std::string>()));
  // The stored output came in the attach answer alone; nothing was sent through the channel as
  // well.
  EXPECT_TRUE(collected().messages().empty());
}

TEST_F(TerminalCommands, BindingAnotherPrincipalSettlesThePreviousOnesTerminals) {
  auto created = create_terminal(runtime_, input(TerminalProvider::codex, work_.string()));
  ASSERT_TRUE(created) << error_of(created);

  // The same key again while access is open changes nothing.
  ASSERT_TRUE(set_terminal_principal(*runtime_, "scope-1"));
  EXPECT_TRUE(session_of(created->id));

  ASSERT_TRUE(set_terminal_principal(*runtime_, "scope-2"));
  // The old account's session is ended as part of the binding, and its record stays behind with
  // the reason for the stop.
  EXPECT_FALSE(session_of(created->id));
  const auto settled = stored(created->id);
  EXPECT_NE(settled->status, TerminalStatus::running);
  EXPECT_EQ(settled->stop_reason, TerminalStopReason::stopped_by_context_change);
  EXPECT_EQ(*require_terminal_principal(*runtime_), "scope-2");
  // The record still exists but belongs to "scope-1". Another principal gets the same answer as
  // for an id that was never there.
  EXPECT_EQ(error_of(find_owned_terminal(*runtime_, "scope-2", created->id)), "terminal not found");

  // A reservation refuses every change; clearing twice is a no-op the second time.
  PrincipalSlot::State reserved = runtime_->principal().state();
  reserved.reservation = TransitionReservation{"token", std::nullopt, true, false, TransitionKind::app_quit};
  reserved.access_open = false;
  runtime_->principal().seed_for_test(reserved);
  EXPECT_EQ(error_of(set_terminal_principal(*runtime_, "scope-3")),
            "a confirmed terminal transition is already in progress");
  // The reservation was seeded by hand, so it is lifted by hand too; while it stands, the clearing
  // below would be refused as well.
  reserved.reservation.reset();
  reserved.access_open = true;
  runtime_->principal().seed_for_test(reserved);
  ASSERT_TRUE(set_terminal_principal(*runtime_, std::nullopt));
  // Having no principal at all is answered with the same text as paused access.
  EXPECT_EQ(error_of(require_terminal_principal(*runtime_)),
            "terminal access is paused during the account transition");
  ASSERT_TRUE(set_terminal_principal(*runtime_, std::nullopt));
  const PrincipalSlot::State principal = runtime_->principal().state();
  EXPECT_FALSE(principal.principal_key);
  EXPECT_FALSE(principal.access_open);
}

TEST_F(TerminalCommands, BindingTheSameKeyWhileAccessIsClosedReopensIt) {
  auto created = create_terminal(runtime_, input(TerminalProvider::codex, work_.string()));
  ASSERT_TRUE(created);
  // Closed access is what makes the difference here: with access open, binding the same key leaves
  // the session running.
  pause_access(*runtime_);
  ASSERT_TRUE(set_terminal_principal(*runtime_, "scope-1"));
  EXPECT_FALSE(session_of(created->id));  // its own terminals were settled first
  EXPECT_EQ(*require_terminal_principal(*runtime_), "scope-1");
}

}  // namespace
}  // namespace zentravo::commands::terminal_commands_test

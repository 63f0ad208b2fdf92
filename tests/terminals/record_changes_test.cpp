/*
 * Checks the path of a changed terminal record: into memory, into the history file, then out to
 * the window and to the event sink. Observers builds a runtime whose frontend and sink append to
 * one shared list, which makes their order comparable. The tests then call the commit functions
 * and compare the returned record, memory, file and list. A failed save must stop the
 * announcements but leaves the change in memory.
 */
#include "terminals/runtime/records/record_changes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/app.hpp"
#include "terminals/data_folder_fixture.hpp"
#include "terminals/runtime/records/terminal_history.hpp"

namespace zentravo::terminals::record_changes_test {
namespace {

using testing::DataFolder;
using testing::read_bytes;
using testing::sample_record;
namespace fs = std::filesystem;

// What the window and the sink saw, in the order they saw it. Each observer also notes whether the
// runtime's records and sink locks were free when it was called.
struct Observed {
  // Held while an observer adds its entry and while the list is copied.
  std::mutex lock;
  std::vector<std::string> calls;
  // Once one call has found a lock held, this stays false for the rest of the test.
  bool locks_were_free = true;
};

// Asked from inside an announcement, so a lock that the runtime holds while announcing shows up as
// not free.
bool runtime_locks_free(TerminalRuntime& runtime) {
  return runtime.records().unlocked_for_test() && runtime.event_sink().idle_for_test();
}

class RecordingFrontend : public platform::Frontend {
 public:
  // Takes a reference to the pointer, because the frontend must exist before the runtime does and
  // learns of it when the pointer is filled in.
  RecordingFrontend(Observed& observed, TerminalRuntime*& runtime) : observed_(observed), runtime_(runtime) {}
  void emit_event(const std::string& name, const std::string& payload_json) override {
    // The pointer is null while the runtime is being built; an event sent then counts as finding
    // the locks free.
    const bool free = runtime_ == nullptr || runtime_locks_free(*runtime_);
    std::lock_guard guard(observed_.lock);
    observed_.locks_were_free = observed_.locks_were_free && free;
    observed_.calls.push_back("event " + name + " " + payload_json);
  }
  void send_channel(std::uint64_t, std::uint64_t, const std::string&) override {}

 private:
  Observed& observed_;
  TerminalRuntime*& runtime_;
};

class RecordingSink : public TerminalEventSink {
 public:
  RecordingSink(Observed& observed, TerminalRuntime& runtime) : observed_(observed), runtime_(runtime) {}
  void publish_terminal_changed(const TerminalRecord& record) override {
    const bool free = runtime_locks_free(runtime_);
    std::lock_guard guard(observed_.lock);
    observed_.locks_were_free = observed_.locks_were_free && free;
    observed_.calls.push_back("sink " + record.id + " " + std::string(to_text(record.status)));
  }
  void publish_provider_event(const TerminalRecord&, const ProviderEventEnvelope&) override {}
  void publish_captain_message(const TerminalRecord&, const std::string&, const std::string&) override {}

 private:
  Observed& observed_;
  TerminalRuntime& runtime_;
};

// Members are destroyed in reverse order, so the runtime goes first, while the list, the app and
// the data folder that it and its observers use are still there.
struct Observers {
  DataFolder folder;
  Observed observed;
  TerminalRuntime* runtime_seen = nullptr;
  std::shared_ptr<platform::App> app =
      std::make_shared<platform::App>(std::make_shared<platform::AppContext>());
  std::unique_ptr<TerminalRuntime> runtime;

  // The order matters: the app needs its frontend before the runtime is built on it, and the sink
  // needs a finished runtime to refer to.
  explicit Observers(bool with_sink = true) {
    app->set_frontend(std::make_shared<RecordingFrontend>(observed, runtime_seen));
    runtime = folder.runtime(app);
    runtime_seen = runtime.get();
    if (with_sink) runtime->event_sink().attach(std::make_shared<RecordingSink>(observed, *runtime));
  }
  std::vector<std::string> calls() {
    std::lock_guard guard(observed.lock);
    return observed.calls;
  }
};

// Uses the writer for terminal records, so a whole event payload can be compared as text.
std::string summary_of(const TerminalRecord& record) {
  std::string out;
  write_terminal_record_json(record, out);
  return out;
}

TEST(TerminalChangeEvents, ACommitSavesThenAnnouncesToTheWindowBeforeTheSink) {
  Observers o;
  const TerminalRecord record = sample_record("t1", 7);
  auto committed = commit_terminal_record(*o.runtime, record);
  ASSERT_TRUE(committed) << committed.error().text;
  EXPECT_EQ(*committed, record);

  auto loaded = load_terminal_history(o.folder.history);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->records.at("t1"), record);
  EXPECT_EQ(o.calls(), (std::vector<std::string>{"event zentravo-terminal-changed " + summary_of(record),
                                                 "sink t1 exited"}));
  EXPECT_TRUE(o.observed.locks_were_free);
}

TEST(TerminalChangeEvents, WithoutASinkOnlyTheWindowHears) {
  Observers o(/*with_sink=*/false);
  ASSERT_TRUE(commit_terminal_record(*o.runtime, sample_record("t1", 7)));
  ASSERT_EQ(o.calls().size(), 1u);
  // Searching backwards from position 0 can match at the start alone, so this tests a prefix and
  // leaves the rest of the record open.
  EXPECT_EQ(o.calls()[0].rfind("event zentravo-terminal-changed {\"id\":\"t1\"", 0), 0u);
}

TEST(TerminalChangeEvents, AFailedSaveAnnouncesNothingAndKeepsTheChangeInMemory) {
  struct Case {
    const char* name;
    void (*break_folder)(const DataFolder&);
    const char* error;
  };
  // Both cases stop the save at its temporary file: the first takes away the folder it belongs in,
  // the second puts a folder in its place, which cannot be opened for writing.
  const Case cases[] = {
      {"the data folder is gone", [](const DataFolder& f) { fs::remove_all(f.root); },
       "could not prepare terminal history: No such file or directory (os error 2)"},
      {"a folder where the temporary goes",
       [](const DataFolder& f) { fs::create_directory(f.root / "terminals.json.tmp"); },
       "could not prepare terminal history: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Observers o;
    // Goes into memory without a save, so the history file that is absent at the end shows that
    // neither call below wrote one.
    o.runtime->records().put(sample_record("t1", 1));
    c.break_folder(o.folder);

    auto committed = commit_terminal_record(*o.runtime, sample_record("t2", 2));
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().text, c.error);
    auto kept = keep_terminal_running_with_error(*o.runtime, "t1", "could not stop");
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().text, c.error);

    EXPECT_TRUE(o.calls().empty());
    // Both changes stay although their calls failed: t2 was added, and t1 went to running.
    EXPECT_EQ(o.runtime->records().count("t2"), 1u);
    EXPECT_EQ(o.runtime->records().at("t1").status, TerminalStatus::running);
    EXPECT_FALSE(fs::exists(o.folder.history));
  }
}

TEST(TerminalChangeEvents, KeepRunningWithErrorChangesOnlyStatusTimeAndError) {
  Observers o;
  TerminalRecord before = sample_record("t1", 1);
  before.last_error = "older";
  // A value that must survive the change, unlike the older error text, which is replaced.
  before.exit_code = 3;
  o.runtime->records().put(before);

  auto kept = keep_terminal_running_with_error(*o.runtime, "t1", "archive failed");
  ASSERT_TRUE(kept) << kept.error().text;
  TerminalRecord expected = before;
  expected.status = TerminalStatus::running;
  expected.last_error = "archive failed";
  // The new time cannot be known beforehand, so it is taken from the result and checked separately
  // to be later than the old one.
  expected.updated_at = kept->updated_at;
  EXPECT_EQ(*kept, expected);
  EXPECT_GT(kept->updated_at, before.updated_at);
  EXPECT_EQ(o.runtime->records().at("t1"), expected);
  EXPECT_EQ(load_terminal_history(o.folder.history)->records.at("t1"), expected);
  EXPECT_EQ(o.calls(), (std::vector<std::string>{"event zentravo-terminal-changed " + summary_of(expected),
                                                 "sink t1 running"}));
}

// An unknown id is refused before the save, so neither a file nor an announcement results.
TEST(TerminalChangeEvents, KeepRunningWithErrorOnAnUnknownTerminalSavesNothing) {
  Observers o;
  auto kept = keep_terminal_running_with_error(*o.runtime, "missing", "x");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text, "terminal not found");
  EXPECT_FALSE(fs::exists(o.folder.history));
  EXPECT_TRUE(o.calls().empty());
}

}  // namespace
}  // namespace zentravo::terminals::record_changes_test

// The output pump on a pipe in place of a terminal: chunking, sequences, the journal, the ring, the
// attach channels, the checkpoint and the drained flag.
#include "terminals/runtime/sessions/output_pump.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <sstream>
#include <thread>

#include "common/os_error.hpp"
#include "platform/os/sys.hpp"
#include "terminals/runtime/records/terminal_history.hpp"
#include "terminals/runtime/scrollback/scrollback_journal.hpp"
#include "terminals/runtime/sessions/session_exit.hpp"
#include "terminals/session_fixture.hpp"

namespace zentravo::terminals::output_pump_test {
namespace {

using namespace std::string_literals;
using testing::CollectingFrontend;
using zentravo::testing::eventually;

class OutputPumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(journals_);
    TerminalRuntimeConfig config;
    config.enabled = true;
    config.terminal_device_id = "device-1";
    config.history_path = root_ / "terminals.json";
    config.journal_folder = journal_folder_override_.empty() ? journals_ : journal_folder_override_;
    runtime_ = std::make_shared<TerminalRuntime>(std::move(config));
    TerminalRecord record;
    record.id = "t1";
    record.scope_id = "scope-1";
    record.device_id = "device-1";
    record.title = "Build";
    record.provider = TerminalProvider::codex;
    record.cwd = "/";
    record.status = TerminalStatus::running;
    runtime_->records().put(record);
    runtime_->sessions().insert_for_test("t1", session_);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end_ = platform::UniqueFd(fds[0]);
    write_end_ = platform::UniqueFd(fds[1]);
  }
  void TearDown() override {
    write_end_.reset();
    if (pump_.joinable()) pump_.join();
    platform::sys::testing::set_failure_hook({});
  }

  void start(std::uint64_t checkpoint_bytes = kCheckpointJournalBytes) {
    pump_ = std::thread(run_terminal_output_pump,
                        OutputPumpState{"t1", session_, std::move(read_end_), runtime_, checkpoint_bytes});
  }
  void put(std::string_view bytes) {
    ASSERT_EQ(::write(write_end_.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void finish() {
    write_end_.reset();
    pump_.join();
  }
  std::uint64_t sequence() { return session_->output_copy().output_sequence; }
  std::string ring() { return session_->output_copy().ring.contents(); }

  zentravo::testing::TempDir dir_;
  std::filesystem::path root_{dir_.path()};
  std::filesystem::path journals_ = root_ / "terminal-scrollback";
  std::filesystem::path journal_folder_override_;
  std::shared_ptr<TerminalRuntime> runtime_;
  std::shared_ptr<TerminalSession> session_ = std::make_shared<TerminalSession>();
  std::shared_ptr<CollectingFrontend> frontend_ = std::make_shared<CollectingFrontend>();
  platform::UniqueFd read_end_, write_end_;
  std::thread pump_;
};

TEST_F(OutputPumpTest, EachChunkGoesToJournalRingAndEverySubscriberAsTheExactMessage) {
  (void)subscribe_session_output(*session_, "t1", "a", platform::Channel(frontend_, 1));
  auto gone = std::make_shared<CollectingFrontend>();
  (void)subscribe_session_output(*session_, "t1", "b", platform::Channel(gone, 2));
  gone.reset();  // this window went away: its next send fails and it is dropped
  start();
  put("hi");
  ASSERT_TRUE(eventually([&] { return sequence() == 1; }));
  ASSERT_TRUE(eventually([&] { return frontend_->raw().size() == 1; }));
  EXPECT_EQ(frontend_->raw()[0],
            R"({"event":"output","data":{"terminalId":"t1","sequence":1,"dataBase64":"aGk="}})");
  // The window that went away is dropped after the broadcast's sends, a moment after "a" got its message.
  EXPECT_TRUE(eventually([&] { return session_->subscriber_count() == 1u; }));

  std::string big;
  for (int i = 0; big.size() < 100000; ++i) big += std::to_string(i) + ",";
  put(big);
  ASSERT_TRUE(eventually([&] { return ring().size() == big.size() + 2; }));
  finish();
  EXPECT_TRUE(await_output_drain(*session_));

  EXPECT_EQ(ring(), "hi" + big);
  EXPECT_EQ(frontend_->output_after(0), "hi" + big);
  const std::string journal = zentravo::testing::read_text_file((journals_ / "t1.journal").string());
  ASSERT_TRUE(journal.starts_with(kJournalMagic));
  // Frames: sequences 1, 2, ... back to back; none longer than one read.
  std::size_t at = kJournalMagic.size();
  std::uint64_t expected_sequence = 1;
  std::string bytes;
  while (at < journal.size()) {
    std::uint64_t s = 0;
    std::uint32_t n = 0;
    for (int i = 0; i < 8; ++i) s |= std::uint64_t(static_cast<unsigned char>(journal[at + i])) << (8 * i);
    for (int i = 0; i < 4; ++i)
      n |= std::uint32_t(static_cast<unsigned char>(journal[at + 8 + i])) << (8 * i);
    EXPECT_EQ(s, expected_sequence++);
    EXPECT_LE(n, kOutputReadBytes);
    bytes += journal.substr(at + 12, n);
    at += 12 + n;
  }
  EXPECT_EQ(bytes, "hi" + big);
  EXPECT_EQ(expected_sequence - 1, sequence());
}

TEST_F(OutputPumpTest, AJournalThatCannotBeWrittenCostsOnlyDurability) {
  // A file where the journal folder should be: every open fails.
  std::ofstream(root_ / "not-a-folder") << "x";
  runtime_ = nullptr;
  journal_folder_override_ = root_ / "not-a-folder";
  SetUp();
  (void)subscribe_session_output(*session_, "t1", "a", platform::Channel(frontend_, 1));
  ::testing::internal::CaptureStderr();
  start();
  put("one");
  ASSERT_TRUE(eventually([&] { return frontend_->raw().size() == 1; }));
  put("two");
  ASSERT_TRUE(eventually([&] { return frontend_->raw().size() == 2; }));
  finish();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ring(), "onetwo");
  EXPECT_EQ(frontend_->output_after(0), "onetwo");
  EXPECT_NE(err.find("[desktop terminals] could not open terminal scrollback journal: "), std::string::npos)
      << err;
}

// Journal writes that keep failing while history saves succeed: the saves that stand in for the journal
// come at most about once a second, not once per batch, and one more when the output ends leaves all of
// it in the history.
TEST_F(OutputPumpTest, AJournalThatKeepsFailingIsStoodInForByAFewSavesNotOnePerBatch) {
  std::ofstream(root_ / "not-a-folder") << "x";
  runtime_ = nullptr;
  journal_folder_override_ = root_ / "not-a-folder";
  SetUp();
  (void)subscribe_session_output(*session_, "t1", "a", platform::Channel(frontend_, 1));
  std::atomic<int> saves = 0;
  platform::sys::testing::set_failure_hook([&](std::string_view call) {
    if (call == "rename") ++saves;  // of the journal's and the history's calls, only a history save renames
    return platform::sys::testing::InjectedFailure{};
  });
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  start();
  std::string printed;
  for (std::size_t i = 1; i <= 16; ++i) {
    const std::string chunk = "chunk " + std::to_string(i) + "\n";
    put(chunk);
    printed += chunk;
    ASSERT_TRUE(eventually([&] { return frontend_->raw().size() == i; }));  // a batch of its own
  }
  const auto flooded = std::chrono::steady_clock::now() - started;
  const int saves_while_printing = saves;
  finish();
  (void)::testing::internal::GetCapturedStderr();

  EXPECT_GE(saves_while_printing, 1);
  EXPECT_LE(saves_while_printing, 1 + std::chrono::duration_cast<std::chrono::seconds>(flooded).count());
  EXPECT_EQ(saves, saves_while_printing + 1);
  auto history = load_terminal_history(root_ / "terminals.json");
  ASSERT_TRUE(history) << history.error().text;
  EXPECT_EQ(history->outputs.at("t1").ring.contents(), printed);
  EXPECT_EQ(history->outputs.at("t1").output_sequence, 16u);
  EXPECT_EQ(frontend_->output_after(0), printed);
}

TEST_F(OutputPumpTest, AJournalOfTheCheckpointSizeIsSavedIntoTheHistoryAndStartsAgain) {
  start(/*checkpoint_bytes=*/1000);
  put(std::string(1500, 'x'));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root_ / "terminals.json"); }));
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(journals_ / "t1.journal"); }));
  const std::uint64_t before = sequence();
  put("y");
  ASSERT_TRUE(eventually([&] { return sequence() == before + 1; }));
  finish();
  const std::string journal = zentravo::testing::read_text_file((journals_ / "t1.journal").string());
  ASSERT_EQ(journal.size(), kJournalMagic.size() + 12 + 1);
  EXPECT_TRUE(journal.starts_with(kJournalMagic));
  EXPECT_EQ(static_cast<unsigned char>(journal[kJournalMagic.size()]), before + 1);
  EXPECT_EQ(journal.back(), 'y');
  EXPECT_NE(zentravo::testing::read_text_file((root_ / "terminals.json").string()).find("\"t1\""),
            std::string::npos);
}

// Something the ended session started still holds its terminal and prints: what it prints after the
// revocation reaches no journal, ring or window, and is still read, so the printer never blocks on a full
// terminal and the output still ends.
TEST_F(OutputPumpTest, ARevokedSessionsOutputIsReadAndLetGo) {
  (void)subscribe_session_output(*session_, "t1", "a", platform::Channel(frontend_, 1));
  start(/*checkpoint_bytes=*/1000);
  put("before");
  ASSERT_TRUE(eventually([&] { return frontend_->raw().size() == 1; }));
  revoke_session_output(*session_);
  // Four times what the pipe holds, and past the checkpoint size: a blocking write returns only once the
  // pump has read it all.
  put(std::string(256 * 1024, 'z'));
  finish();
  EXPECT_TRUE(await_output_drain(*session_));

  EXPECT_EQ(ring(), "before");
  EXPECT_EQ(sequence(), 1u);
  EXPECT_EQ(frontend_->output_after(0), "before");
  EXPECT_EQ(frontend_->raw().size(), 1u);
  EXPECT_EQ(zentravo::testing::read_text_file((journals_ / "t1.journal").string()),
            std::string(kJournalMagic) + "\x01\0\0\0\0\0\0\0\x06\0\0\0before"s);
  EXPECT_FALSE(std::filesystem::exists(root_ / "terminals.json"));
}

struct Frame {
  std::uint64_t sequence;
  std::string bytes;
};

// The journal's frames, in file order.
std::vector<Frame> journal_frames(const std::filesystem::path& path) {
  const std::string journal = zentravo::testing::read_text_file(path.string());
  EXPECT_TRUE(journal.starts_with(kJournalMagic));
  std::vector<Frame> frames;
  std::size_t at = kJournalMagic.size();
  while (at + kJournalFrameHeaderSize <= journal.size()) {
    std::uint64_t sequence = 0;
    std::uint32_t n = 0;
    for (int i = 0; i < 8; ++i)
      sequence |= std::uint64_t(static_cast<unsigned char>(journal[at + i])) << (8 * i);
    for (int i = 0; i < 4; ++i)
      n |= std::uint32_t(static_cast<unsigned char>(journal[at + 8 + i])) << (8 * i);
    frames.push_back({sequence, journal.substr(at + kJournalFrameHeaderSize, n)});
    at += kJournalFrameHeaderSize + n;
  }
  EXPECT_EQ(at, journal.size()) << "a torn frame at the end";
  return frames;
}

// Output already waiting when the pump starts, in a pipe made large enough to hold it all.
class BatchedOutputTest : public OutputPumpTest {
 protected:
  void fill(std::string_view bytes) {
    ASSERT_GE(::fcntl(write_end_.get(), F_SETPIPE_SZ, 1024 * 1024), int(bytes.size()));
    put(bytes);
    write_end_.reset();
  }
  static std::string burst(std::size_t size) {
    std::string bytes;
    for (int i = 0; bytes.size() < size; ++i) bytes += std::to_string(i) + ",";
    bytes.resize(size);
    return bytes;
  }
};

TEST_F(BatchedOutputTest, OutputReadDuringAFlushIsCommittedAsOneBatchWithEveryChunkInItsOwnFrameAndMessage) {
  struct Case {
    const char* name;
    std::uint64_t sequence_before;
    std::size_t bytes;
  };
  const std::vector<Case> cases = {
      {"three batches and a short one", 0, 3 * kOutputBatchBytes + 100},
      {"sequences held at the largest", kMaxOutputSequence - 3, kOutputBatchBytes + kOutputReadBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(journals_ / "t1.journal");
    session_ = std::make_shared<TerminalSession>("launch", ProcessIdentity{}, "", platform::UniqueFd(),
                                                 platform::UniqueFd(), platform::UniqueFd(),
                                                 OutputState{ScrollbackRing{}, c.sequence_before});
    runtime_->sessions().insert_for_test("t1", session_);
    frontend_ = std::make_shared<CollectingFrontend>();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end_ = platform::UniqueFd(fds[0]);
    write_end_ = platform::UniqueFd(fds[1]);

    (void)subscribe_session_output(*session_, "t1", "a", platform::Channel(frontend_, 1));
    const std::string bytes = burst(c.bytes);
    fill(bytes);
    // A slow disk: while a batch is flushed, the reader reads all that may wait.
    std::atomic<int> flushes = 0;
    platform::sys::testing::set_failure_hook([&](std::string_view call) {
      if (call == "fdatasync") {
        ++flushes;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return platform::sys::testing::InjectedFailure{};
    });
    start();
    pump_.join();
    platform::sys::testing::set_failure_hook({});

    const std::size_t chunks = (c.bytes + kOutputReadBytes - 1) / kOutputReadBytes;
    // Full batches after the first, which starts with whatever had been read when the pump woke.
    const int full_batches = int((c.bytes + kOutputBatchBytes - 1) / kOutputBatchBytes);
    EXPECT_GE(flushes, full_batches);
    EXPECT_LE(flushes, full_batches + 1);

    std::vector<std::uint64_t> expected_sequences;
    for (std::uint64_t s = c.sequence_before; expected_sequences.size() < chunks;) {
      s = next_output_sequence(s);
      expected_sequences.push_back(s);
    }
    std::vector<std::uint64_t> sent;
    const std::string sent_bytes = frontend_->output_after(0, &sent);
    EXPECT_EQ(sent_bytes, bytes);
    EXPECT_EQ(sent, expected_sequences);

    const std::vector<Frame> frames = journal_frames(journals_ / "t1.journal");
    ASSERT_EQ(frames.size(), chunks);
    std::string journaled;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].sequence, expected_sequences[i]);
      EXPECT_LE(frames[i].bytes.size(), kOutputReadBytes);
      journaled += frames[i].bytes;
    }
    EXPECT_EQ(journaled, bytes);
    EXPECT_EQ(sequence(), expected_sequences.back());
    EXPECT_EQ(ring(), bytes);
  }
}

TEST_F(OutputPumpTest, AFailedBatchIsCutBackToTheLastWholeFrameAndStillReachesTheWindows) {
  struct Case {
    const char* name;
    const char* call;
    platform::sys::testing::InjectedFailure failure;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"frame torn mid-frame",
       "write",
       {ENOSPC, 14},
       "[desktop terminals] could not save live terminal scrollback: " + os_error_text(ENOSPC) + "\n"},
      {"flush",
       "fdatasync",
       {EIO, 0},
       "[desktop terminals] could not save live terminal scrollback: " + os_error_text(EIO) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(journals_ / "t1.journal");
    std::filesystem::remove(root_ / "terminals.json");
    session_ = std::make_shared<TerminalSession>();
    runtime_->sessions().insert_for_test("t1", session_);
    frontend_ = std::make_shared<CollectingFrontend>();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end_ = platform::UniqueFd(fds[0]);
    write_end_ = platform::UniqueFd(fds[1]);
    (void)subscribe_session_output(*session_, "t1", "a", platform::Channel(frontend_, 1));
    start();

    put("one");
    ASSERT_TRUE(eventually([&] { return frontend_->raw().size() == 1; }));
    std::atomic<bool> failed = false;
    platform::sys::testing::set_failure_hook([&](std::string_view call) {
      if (call == c.call && !failed.exchange(true)) return c.failure;
      return platform::sys::testing::InjectedFailure{};
    });
    ::testing::internal::CaptureStderr();
    put("two");
    ASSERT_TRUE(eventually([&] { return frontend_->raw().size() == 2; }));
    const std::string err = ::testing::internal::GetCapturedStderr();
    platform::sys::testing::set_failure_hook({});

    // One line for the failed batch, which the ring and the window still got; the journal is back at
    // its last whole frame.
    EXPECT_EQ(err, c.text);
    EXPECT_EQ(ring(), "onetwo");
    EXPECT_EQ(zentravo::testing::read_text_file((journals_ / "t1.journal").string()),
              std::string(kJournalMagic) + "\x01\0\0\0\0\0\0\0\x03\0\0\0one"s);

    // The next batch first saves the history, which holds "two", and starts the journal again.
    put("three");
    finish();
    std::vector<std::uint64_t> sent;
    EXPECT_EQ(frontend_->output_after(0, &sent), "onetwothree");
    EXPECT_EQ(sent, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_TRUE(std::filesystem::exists(root_ / "terminals.json"));
    const std::vector<Frame> frames = journal_frames(journals_ / "t1.journal");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].sequence, 3u);
    EXPECT_EQ(frames[0].bytes, "three");
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// History saves that keep failing under a flood of output: the journal stops short of what the next
// start reads, says so once instead of once per chunk, retries the save at most once a second, and
// takes up again once a save succeeds.
TEST_F(OutputPumpTest, WhileCheckpointsFailTheJournalStopsShortOfItsLimitAndResumesAfterASave) {
  constexpr std::uint64_t kLimit = 256 * 1024;
  (void)subscribe_session_output(*session_, "t1", "a", platform::Channel(frontend_, 1));
  std::atomic<bool> saves_fail = true;
  std::atomic<int> saves = 0;
  platform::sys::testing::set_failure_hook([&](std::string_view call) {
    if (call == "rename") {  // of the journal's and the history's calls, only a history save renames
      ++saves;
      if (saves_fail) return platform::sys::testing::InjectedFailure{EACCES};
    }
    return platform::sys::testing::InjectedFailure{};
  });
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  pump_ = std::thread(run_terminal_output_pump,
                      OutputPumpState{"t1", session_, std::move(read_end_), runtime_, 4096, kLimit});
  std::string printed;
  for (int i = 0; printed.size() < 4 * kLimit; ++i) {
    const std::string line = std::to_string(i) + " yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\n";
    put(line);
    printed += line;
  }
  ASSERT_TRUE(
      eventually([&] { return sequence() > 0 && ring().ends_with(printed.substr(printed.size() - 100)); }));
  // The window takes in what it is sent and acknowledges it, as a page does.
  ASSERT_TRUE(eventually([&] {
    std::vector<std::uint64_t> sent;
    const std::size_t shown = frontend_->output_after(0, &sent).size();
    if (!sent.empty()) session_->acknowledge("a", sent.back());
    return shown == printed.size();
  }));
  const auto flooded = std::chrono::steady_clock::now() - started;
  const std::string flood_err = ::testing::internal::GetCapturedStderr();

  const auto journal = journals_ / "t1.journal";
  const std::uint64_t journal_size = std::filesystem::file_size(journal);
  EXPECT_LE(journal_size, kLimit);
  EXPECT_GT(journal_size, kLimit - 2 * kOutputBatchBytes);  // it journalled for as long as it could
  EXPECT_LE(saves, 2 + std::chrono::duration_cast<std::chrono::seconds>(flooded).count());
  const auto flood_lines = lines_of(flood_err);
  ASSERT_EQ(flood_lines.size(), 2u) << flood_err;
  EXPECT_EQ(flood_lines[0],
            "[desktop terminals] scrollback checkpoint failed: could not commit terminal history: " +
                os_error_text(EACCES));
  EXPECT_EQ(
      flood_lines[1],
      "[desktop terminals] scrollback journal of terminal t1 paused before its recovery limit; its output "
      "still reaches the windows, and the journal resumes after the next successful checkpoint");
  EXPECT_EQ(frontend_->output_after(0), printed);

  {
    // A crash now: the next start reads the journal, a gap-free prefix of the output.
    std::map<std::string, TerminalRecord> records{{"t1", runtime_->records().find("t1").value()}};
    std::map<std::string, OutputState> outputs;
    auto loaded = load_scrollback_journals(journals_, records, outputs);
    ASSERT_TRUE(loaded) << loaded.error().text;
    const std::string recovered = outputs.at("t1").ring.contents();
    EXPECT_GT(recovered.size(), 0u);
    EXPECT_EQ(recovered, printed.substr(0, recovered.size()));
  }

  // The fault goes away: within about a second the pump saves the history, with no further output to
  // prompt it, and the next output is journalled again.
  ::testing::internal::CaptureStderr();
  saves_fail = false;
  ASSERT_TRUE(
      eventually([&] { return std::filesystem::exists(root_ / "terminals.json"); }, std::chrono::seconds(3)));
  {
    auto saved = load_terminal_history(root_ / "terminals.json");
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_EQ(saved->outputs.at("t1").ring.contents(), ring());
    EXPECT_EQ(saved->outputs.at("t1").output_sequence, sequence());
  }
  put("later\n");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(journal); }));
  put("last\n");
  finish();
  const std::string resume_err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(resume_err,
            "[desktop terminals] scrollback journal of terminal t1 resumed after a successful checkpoint\n");
  const std::vector<Frame> frames = journal_frames(journal);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().sequence, sequence());

  auto history = load_terminal_history(root_ / "terminals.json");
  ASSERT_TRUE(history) << history.error().text;
  ASSERT_TRUE(load_scrollback_journals(journals_, history->records, history->outputs));
  EXPECT_EQ(history->outputs.at("t1").ring.contents(), ring());
  EXPECT_EQ(history->outputs.at("t1").output_sequence, sequence());
  EXPECT_TRUE(ring().ends_with("later\nlast\n"));
}

TEST(SessionFlags, DrainAndExitWaitersWakeOnTheirFlags) {
  auto session = std::make_shared<TerminalSession>();
  EXPECT_EQ(check_output_drained(false).error().text,
            "terminal stopped, but its final output did not finish draining");
  EXPECT_TRUE(check_output_drained(true));
  std::thread raise([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    mark_output_drained(*session);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(await_output_drain(*session));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kOutputDrainWait);
  raise.join();
  // A session without a lease needs no goodbye.
  release_supervisor_lease(*session);
}

}  // namespace
}  // namespace zentravo::terminals::output_pump_test

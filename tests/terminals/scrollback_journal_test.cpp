/*
 * Tests the on-disk scrollback journal: a magic string followed by numbered frames, appended as a
 * terminal produces output and replayed over the stored output at load. Tests either append
 * through the real functions or write raw bytes by hand, then load and compare the ring, the last
 * sequence, the file and any reported text. A fixture gives each test its own temporary folder,
 * records and outputs. System call failures come from a process-wide hook, which has to be cleared
 * before a later append or load is expected to succeed.
 */
#include "terminals/runtime/scrollback/scrollback_journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/os_error.hpp"
#include "platform/os/sys.hpp"

namespace zentravo::terminals::scrollback_journal_test {
namespace {

namespace fs = std::filesystem;

// Lowest byte first, whatever the byte order of the machine: le(0x0102, 4) gives 02 01 00 00.
std::string le(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// A frame as it lies in the file; `announced` stands in for a header that lies about its length.
std::string frame(std::uint64_t sequence, std::string_view chunk,
                  std::optional<std::uint32_t> announced = {}) {
  // A header is 12 bytes, 8 of sequence and 4 of length, and the chunk follows. So frame(2, "", 5)
  // is 12 bytes that promise five more which never come.
  return le(sequence, 8) + le(announced.value_or(static_cast<std::uint32_t>(chunk.size())), 4) +
         std::string(chunk);
}

const std::string kMagic(kJournalMagic);

// The journal folder lies one level below the temporary root. That leaves room beside it for link
// targets, and lets a test see whether an id such as "../x" got out of the folder.
class ScrollbackJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable string, and root_ is
    // taken from it afterwards.
    std::string templ = (fs::temp_directory_path() / "zentravo-journal-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    folder_ = root_ / "terminal-scrollback";
    fs::create_directory(folder_);
  }
  void TearDown() override {
    // A failed ASSERT leaves a test early, possibly with its hook still installed. Such a hook may
    // refer to locals that are gone and would also disturb the next test, so it is cleared here in
    // any case.
    platform::sys::testing::set_failure_hook({});
    fs::remove_all(root_);
  }

  fs::path journal(const std::string& id) const { return folder_ / (id + ".journal"); }

  void write(const fs::path& path, const std::string& bytes) const {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  // A file that is missing reads as an empty string, so a comparison with "" holds for both an
  // absent and an empty journal.
  std::string read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void add_record(const std::string& id) { records_[id].id = id; }

  // What start-up put beside the journal of `id`: "{id}.journal.corrupt-...".
  std::vector<fs::path> set_aside(const std::string& id) const {
    // The order of directory entries is unspecified, so callers check the number of copies before
    // they use the first one.
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      if (entry.path().filename().string().starts_with(id + ".journal.corrupt-"))
        found.push_back(entry.path());
    }
    return found;
  }

  Result<void> load() { return load_scrollback_journals(folder_, records_, outputs_); }

  // A failed ASSERT here returns from this helper alone; the calling test carries on.
  void expect_load_error(const std::string& text) {
    auto loaded = load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text, text);
  }

  fs::path root_;
  fs::path folder_;
  std::map<std::string, TerminalRecord> records_;
  std::map<std::string, OutputState> outputs_;
};

TEST_F(ScrollbackJournal, OnlySafeIdsNameAJournal) {
  // Three runs of 50 and two of 25 make 200 characters, the longest id accepted, and together they
  // use lower case, upper case, digits, underscore and hyphen.
  const std::string longest = std::string(50, 'a') + std::string(50, 'Z') + std::string(50, '7') +
                              std::string(25, '_') + std::string(25, '-');
  auto accepted = scrollback_journal_path(folder_, longest);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, folder_ / (longest + ".journal"));

  // Each id breaks one rule: empty, one character too long, or holding a dot, slash, space or
  // non-ASCII byte. Building the path, appending and loading must all refuse it with the same
  // text.
  for (const std::string& id : {std::string(), std::string(201, 'a'), std::string("a.b"), std::string("a/b"),
                                std::string("../x"), std::string("a b"), std::string("\xC3\xA9")}) {
    SCOPED_TRACE(id);
    const std::string text = "terminal ID was not safe for scrollback persistence";
    auto path = scrollback_journal_path(folder_, id);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text, text);
    auto appended = append_journal_frame(folder_, id, 1, "x");
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().text, text);
    // The records must hold this id alone, or the load could fail on one left from an earlier
    // round.
    records_.clear();
    add_record(id);
    expect_load_error(text);
  }
  // Nothing was written, neither in the folder nor beside it.
  EXPECT_TRUE(fs::is_empty(folder_));
  // This is where "../x" would have landed, one level above the journal folder.
  EXPECT_FALSE(fs::exists(root_ / "x.journal"));
}

TEST_F(ScrollbackJournal, AppendedFramesReadBackIntoTheRing) {
  const std::string big(kMaxJournalFrameBytes, 'm');
  struct Step {
    std::uint64_t sequence;
    std::string chunk;
  };
  // The empty chunk still takes a sequence number and a 12-byte header, and the third chunk is as
  // large as a frame may be.
  const std::vector<Step> steps = {{1, "hello"}, {2, ""}, {3, big}, {4, "\x1b[0m\r\n"}};
  std::string expected_file = kMagic;
  std::string expected_ring;
  for (const auto& step : steps) {
    auto length = append_journal_frame(folder_, "t1", step.sequence, step.chunk);
    ASSERT_TRUE(length) << length.error().text;
    expected_file += frame(step.sequence, step.chunk);
    expected_ring += step.chunk;
    // An append returns the length of the whole file, not of what it added: after "hello" that is
    // the magic plus 12 + 5 bytes.
    EXPECT_EQ(*length, expected_file.size());
  }
  EXPECT_EQ(read(journal("t1")), expected_file);
  struct stat info {};
  ASSERT_EQ(::stat(journal("t1").c_str(), &info), 0);
  // Terminal output can hold private text, so a new journal is readable and writable by its owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  add_record("t1");
  ASSERT_TRUE(load());
  EXPECT_EQ(outputs_.at("t1").output_sequence, 4u);
  // The subtraction is unsigned and needs at least kCapacity bytes of expected output, which the
  // big chunk provides. With less it would wrap around and substr would throw.
  EXPECT_EQ(outputs_.at("t1").ring.contents(),
            expected_ring.substr(expected_ring.size() - ScrollbackRing::kCapacity));
  EXPECT_EQ(read(journal("t1")), expected_file);  // a sound journal is left as it is
}

TEST_F(ScrollbackJournal, TornTailsAreCutBackToTheLastCompleteFrame) {
  struct Case {
    const char* name;
    std::string tail;
  };
  // Three ways an append can stop halfway: fewer bytes than a header, a chunk cut short, and a
  // complete header with no chunk. In each the file ends before the frame does, and frame 1 before
  // it is whole.
  const std::vector<Case> cases = {
      {"seven stray bytes", std::string(7, '\x01')},
      {"a frame of 100 bytes of which 40 exist", frame(2, std::string(40, 'z'), 100)},
      {"a bare header", frame(2, "", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second round would find sequence 1 already stored and skip frame 1, so the
    // ring would no longer prove that the journal was read.
    outputs_.clear();
    const std::string sound = kMagic + frame(1, "abc");
    write(journal("t1"), sound + c.tail);
    add_record("t1");
    std::ostringstream errors;
    ASSERT_TRUE(load_scrollback_journals(folder_, records_, outputs_, errors));
    EXPECT_EQ(read(journal("t1")), sound);
    EXPECT_EQ(outputs_.at("t1").ring.contents(), "abc");
    EXPECT_EQ(outputs_.at("t1").output_sequence, 1u);
    // What a crash leaves is repaired quietly.
    EXPECT_EQ(errors.str(), "");
    EXPECT_TRUE(set_aside("t1").empty());
  }
}

// A flipped bit in a length field makes a frame claim bytes past the end of the file. A crash cannot
// leave such a tail, so the frames it hides must not vanish with a quiet cut.
TEST_F(ScrollbackJournal, ALengthFieldThatNoCrashCanLeaveIsReportedAndTheWholeJournalIsKeptBesideIt) {
  std::string lines[6];
  // Each line is 6 + 90 + 2 = 98 bytes, so a frame is 110 bytes and all six come to 660. Even the
  // smallest added claim, 8 KiB, reaches far beyond the end of the file.
  for (int i = 0; i < 6; ++i) lines[i] = "line " + std::to_string(i + 1) + std::string(90, '.') + "\r\n";
  struct Case {
    const char* name;
    int damaged;  // 0-based frame whose length field loses a bit
    int bit;
  };
  const std::vector<Case> cases = {
      {"a frame in the middle claims 64 KiB more", 2, 16},
      {"the last frame claims 8 KiB more", 5, 13},
      {"the first frame claims 512 KiB more", 0, 19},
  };
  add_record("t1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies from the previous round would spoil the check below that exactly one copy was made.
    for (const auto& old : set_aside("t1")) fs::remove(old);
    outputs_.clear();
    std::string bytes = kMagic;
    std::size_t damaged_at = 0;
    std::string kept;
    for (int i = 0; i < 6; ++i) {
      if (i == c.damaged) damaged_at = bytes.size();
      // Frames before the damaged one are expected to survive. Those after it are intact but
      // cannot be found once a length is wrong, so they remain in the copy alone.
      if (i < c.damaged) kept += lines[i];
      bytes += frame(static_cast<std::uint64_t>(i + 1), lines[i]);
    }
    // The length field starts 8 bytes into the frame, lowest byte first. Bit 13 is therefore bit 5
    // of byte 9, and bit 16 is bit 0 of byte 10. The length 98 has none of the three chosen bits
    // set, so a flip adds exactly that bit's value.
    bytes[damaged_at + 8 + c.bit / 8] ^= static_cast<char>(1 << (c.bit % 8));
    write(journal("t1"), bytes);

    std::ostringstream errors;
    auto loaded = load_scrollback_journals(folder_, records_, outputs_, errors);
    ASSERT_TRUE(loaded) << loaded.error().text;
    // The whole frames before the damage are kept, in the ring and in the journal.
    EXPECT_EQ(outputs_.at("t1").ring.contents(), kept);
    // Sequences start at 1, so the 0-based index of the damaged frame equals the last sequence
    // kept. When the first frame is damaged nothing is kept, yet the terminal still gets an entry,
    // with an empty ring and sequence 0.
    EXPECT_EQ(outputs_.at("t1").output_sequence, static_cast<std::uint64_t>(c.damaged));
    EXPECT_EQ(read(journal("t1")), bytes.substr(0, damaged_at));
    // The journal as it was lies beside it, whole, before anything was cut.
    const auto copies = set_aside("t1");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read(copies[0]), bytes);
    const std::string kept_frames = c.damaged == 1 ? " whole frame (" : " whole frames (";
    EXPECT_EQ(errors.str(), "[desktop terminals] terminal scrollback journal for t1 was damaged after " +
                                std::to_string(c.damaged) + kept_frames + std::to_string(damaged_at) +
                                " of " + std::to_string(bytes.size()) + " bytes); a copy of it was kept as " +
                                copies[0].string() + " and the journal was cut back to those frames\n");
    // The next frame follows the kept ones.
    ASSERT_TRUE(append_journal_frame(folder_, "t1", static_cast<std::uint64_t>(c.damaged) + 1, "next"));
    // Starting again from no stored output shows that the repaired file alone yields the kept
    // lines and the new one.
    outputs_.clear();
    ASSERT_TRUE(load());
    EXPECT_EQ(outputs_.at("t1").ring.contents(), kept + "next");
  }
  // A second copy of the same journal gets a name of its own.
  write(journal("t1"), kMagic + frame(1, "a", 9000));
  // A frame that announces 9000 bytes and holds one is damage of the same kind. The first load
  // cuts it away, so the second finds nothing to report and makes no copy.
  std::ostringstream errors;
  ASSERT_TRUE(load_scrollback_journals(folder_, records_, outputs_, errors));
  ASSERT_TRUE(load_scrollback_journals(folder_, records_, outputs_, errors));  // sound now: no copy
  write(journal("t1"), kMagic + frame(1, "b", 9000));
  ASSERT_TRUE(load_scrollback_journals(folder_, records_, outputs_, errors));
  const auto copies = set_aside("t1");
  ASSERT_EQ(copies.size(), 3u);  // the last case's copy and these two
}

TEST_F(ScrollbackJournal, AHeaderTornByACrashIsEmptiedAndAnythingElseShortIsMalformed) {
  add_record("t1");
  // The first five bytes of the magic are what an interrupted creation leaves. The file is emptied
  // rather than removed, and no output entry is made for the terminal.
  write(journal("t1"), kMagic.substr(0, 5));
  ASSERT_TRUE(load());
  EXPECT_EQ(fs::file_size(journal("t1")), 0u);
  EXPECT_TRUE(outputs_.empty());

  // An empty journal is left alone and adds nothing.
  ASSERT_TRUE(load());
  EXPECT_TRUE(outputs_.empty());
  EXPECT_TRUE(fs::exists(journal("t1")));

  // The first text is as short as the torn header above but is not a prefix of the magic. The
  // second has a complete but different magic. Neither can come from an interrupted write, so the
  // file must stay untouched.
  for (const std::string& bytes : {std::string("ZTOUX"), std::string("ZTOUT02\n") + frame(1, "a")}) {
    write(journal("t1"), bytes);
    expect_load_error("terminal scrollback journal for t1 was malformed");
    EXPECT_EQ(read(journal("t1")), bytes);
  }
}

TEST_F(ScrollbackJournal, FramesAfterTheStoredOutputAreAppendedToIt) {
  struct Case {
    const char* name;
    std::uint64_t stored_sequence;
    std::string frames;
    std::string ring;  // after the stored "old"
    std::uint64_t sequence;
  };
  // Frames up to the stored sequence are skipped and later ones are appended. With 2 stored,
  // frames 1 and 2 are passed over and "c" joins "old" to give "oldc" at sequence 3. At the
  // largest sequence a frame with that same number counts as already stored.
  const std::vector<Case> cases = {
      {"frames 1-3 over stored 2", 2, frame(1, "a") + frame(2, "b") + frame(3, "c"), "oldc", 3},
      {"all already stored", 5, frame(4, "d") + frame(5, "e"), "old", 5},
      {"magic alone", 2, "", "old", 2},
      {"saturated stored sequence", kMaxOutputSequence, frame(kMaxOutputSequence, "x"), "old",
       kMaxOutputSequence},
  };
  add_record("t1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outputs_.clear();
    outputs_["t1"] = OutputState{ScrollbackRing::from_bytes("old"), c.stored_sequence};
    write(journal("t1"), kMagic + c.frames);
    ASSERT_TRUE(load());
    EXPECT_EQ(outputs_.at("t1").ring.contents(), c.ring);
    EXPECT_EQ(outputs_.at("t1").output_sequence, c.sequence);
  }
}

TEST_F(ScrollbackJournal, DamageThatRepairCannotExplainStopsTheLoadWithItsText) {
  struct Case {
    const char* name;
    std::string frames;
    std::uint64_t stored_sequence;
    std::string text;
  };
  // The first frame beyond the stored output must carry the next number: after stored 0 that is 1,
  // so starting at 2 is a gap. The size limit applies to the announced length even when the bytes
  // are missing, so a torn oversized frame is refused and not cut away as a torn tail.
  const std::vector<Case> cases = {
      {"gap after stored 0", frame(2, "b") + frame(3, "c"), 0,
       "terminal scrollback journal for t1 had a sequence gap"},
      {"gap between frames", frame(1, "a") + frame(3, "c"), 0,
       "terminal scrollback journal for t1 had a sequence gap"},
      {"oversized frame, bytes present", frame(1, std::string(kMaxJournalFrameBytes + 1, 'o')), 0,
       "terminal scrollback journal for t1 had an oversized frame"},
      {"oversized frame, torn", frame(1, "short", kMaxJournalFrameBytes + 1), 0,
       "terminal scrollback journal for t1 had an oversized frame"},
  };
  add_record("t1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outputs_.clear();
    if (c.stored_sequence != 0) outputs_["t1"].output_sequence = c.stored_sequence;
    write(journal("t1"), kMagic + c.frames);
    expect_load_error(c.text);
    // A refused load publishes nothing, not even frame 1, which was good in the second case.
    EXPECT_TRUE(outputs_.empty());
    EXPECT_EQ(read(journal("t1")), kMagic + c.frames);
  }
}

TEST_F(ScrollbackJournal, AJournalOfSixteenMebibytesIsReadAndOneByteMoreIsRefused) {
  std::string bytes = kMagic;
  std::uint64_t sequence = 0;
  while (bytes.size() < kJournalRecoveryLimit) {
    // The room left after one more header bounds the last chunk, so the file ends exactly at the
    // limit. If fewer bytes than a header remained, the unsigned subtraction would wrap and the
    // file would overshoot, which the assertion after the loop would catch.
    const std::size_t room = kJournalRecoveryLimit - bytes.size() - kJournalFrameHeaderSize;
    bytes += frame(++sequence, std::string(std::min<std::size_t>(room, kMaxJournalFrameBytes), 'q'));
  }
  ASSERT_EQ(bytes.size(), kJournalRecoveryLimit);
  add_record("t1");
  write(journal("t1"), bytes);
  ASSERT_TRUE(load());
  EXPECT_EQ(outputs_.at("t1").output_sequence, sequence);

  outputs_.clear();
  // One stray byte would otherwise pass for a torn tail and be cut. The file's size is judged
  // first, so it is refused.
  write(journal("t1"), bytes + "!");
  expect_load_error("terminal scrollback journal for t1 exceeded its recovery limit");
  EXPECT_TRUE(outputs_.empty());
}

// What the strict load refuses, the desktop's start moves out of the way whole and goes on: the
// terminal keeps its stored output, and the other terminals' journals are still read.
TEST_F(ScrollbackJournal, AtStartAJournalThatCannotBeUsedIsSetAsideWholeAndTheOthersAreRead) {
  // The frames all carry sequence 3, which does not matter here because the load gives the size as
  // its reason, not the numbering.
  std::string over_limit = kMagic;
  while (over_limit.size() <= kJournalRecoveryLimit)
    over_limit += frame(3, std::string(kMaxJournalFrameBytes, 'q'));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  // The stored output stands at sequence 2, so the journals here start at frame 3. That leaves the
  // named defect as the one reason to refuse them.
  const std::vector<Case> cases = {
      {"a sequence gap", [&](const fs::path& p) { write(p, kMagic + frame(3, "c") + frame(5, "e")); },
       "terminal scrollback journal for t1 had a sequence gap"},
      {"an oversized frame",
       [&](const fs::path& p) { write(p, kMagic + frame(3, "c", kMaxJournalFrameBytes + 1)); },
       "terminal scrollback journal for t1 had an oversized frame"},
      {"over the recovery limit", [&](const fs::path& p) { write(p, over_limit); },
       "terminal scrollback journal for t1 exceeded its recovery limit"},
      {"not a journal", [&](const fs::path& p) { write(p, "ZTOUT02\n" + frame(3, "c")); },
       "terminal scrollback journal for t1 was malformed"},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); },
       "terminal scrollback journal for t1 was not a regular file"},
      {"a symbolic link", [&](const fs::path& p) { fs::create_symlink(root_ / "elsewhere", p); },
       "terminal scrollback journal for t1 was not a regular file"},
  };
  add_record("t1");
  add_record("t2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy may be a folder with something inside, which a plain remove would refuse.
    for (const auto& old : set_aside("t1")) fs::remove_all(old);
    fs::remove(journal("t1"));
    outputs_.clear();
    outputs_["t1"] = OutputState{ScrollbackRing::from_bytes("old"), 2};
    c.make(journal("t1"));
    // The status of the entry itself is taken, not of what it points to. The link in the last case
    // dangles, and following it would report that nothing is there.
    const auto before = fs::symlink_status(journal("t1")).type();
    const std::string bytes =
        fs::is_regular_file(fs::symlink_status(journal("t1"))) ? read(journal("t1")) : "";
    write(journal("t2"), kMagic + frame(1, "two"));

    std::ostringstream errors;
    auto recovered = recover_scrollback_journals(folder_, records_, outputs_, errors);
    ASSERT_TRUE(recovered) << recovered.error().text;
    EXPECT_EQ(outputs_.at("t1").ring.contents(), "old");
    EXPECT_EQ(outputs_.at("t1").output_sequence, 2u);
    EXPECT_EQ(outputs_.at("t2").ring.contents(), "two");
    // Checked without following links, so a dangling link left in place would still count as
    // present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(journal("t1"))));
    const auto aside = set_aside("t1");
    ASSERT_EQ(aside.size(), 1u);
    // The entry is moved as it is: a link stays a link and a folder stays a folder.
    EXPECT_EQ(fs::symlink_status(aside[0]).type(), before);
    if (!bytes.empty()) {
      EXPECT_EQ(read(aside[0]), bytes);
    }
    EXPECT_EQ(errors.str(), "[desktop terminals] scrollback journal of terminal t1 was set aside as " +
                                aside[0].string() + ": " + c.reason + "\n");
    // The terminal's next output starts a sound journal.
    ASSERT_TRUE(append_journal_frame(folder_, "t1", 3, "new"));
    // The stored output is still at 2, so the new frame 3 continues it and nothing from the
    // set-aside journal is needed.
    ASSERT_TRUE(load());
    EXPECT_EQ(outputs_.at("t1").ring.contents(), "oldnew");
  }
  // An id that cannot name a journal is a fault of the history, not of a journal.
  records_.clear();
  add_record("a.b");
  std::ostringstream errors;
  auto refused = recover_scrollback_journals(folder_, records_, outputs_, errors);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "terminal ID was not safe for scrollback persistence");
}

TEST_F(ScrollbackJournal, AnythingButARegularFileIsRefusedWithoutBlocking) {
  const fs::path elsewhere = root_ / "elsewhere";
  const std::string good = kMagic + frame(1, "secret");
  // A complete journal lies behind the link, so following it would load its text or append to it.
  // Both must fail because of the entry's type, before its contents matter.
  write(elsewhere, good);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"symbolic link to a sound journal", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); }},
      {"dangling symbolic link", [&](const fs::path& p) { fs::create_symlink(root_ / "missing", p); }},
  };
  add_record("t1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Handles each kind of entry made here; for a symbolic link it removes the link and leaves the
    // target.
    fs::remove_all(journal("t1"));
    c.make(journal("t1"));
    expect_load_error("terminal scrollback journal for t1 was not a regular file");

    auto appended = append_journal_frame(folder_, "t1", 2, "more");
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().text,
              "could not open terminal scrollback journal: terminal scrollback journal for t1 was not a "
              "regular file");
  }
  EXPECT_EQ(read(elsewhere), good);
  // Creating a file through a dangling link would make its target appear, so its absence shows
  // that the append did not follow the link.
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  EXPECT_TRUE(outputs_.empty());
}

TEST_F(ScrollbackJournal, AFifoWithAReaderTakesNoFrame) {
  ASSERT_EQ(::mkfifo(journal("t1").c_str(), 0600), 0);
  // Opening without blocking lets the reader come first. With a reader present, even a
  // non-blocking open for writing succeeds, so the appender cannot rely on the open failing and
  // has to look at the file type.
  const int reader = ::open(journal("t1").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto appended = append_journal_frame(folder_, "t1", 1, "out");
  char byte = 0;
  // End of stream, not a byte: the appender opened the FIFO, wrote nothing and let go of it.
  const ssize_t got = ::read(reader, &byte, 1);
  ::close(reader);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().text,
            "could not open terminal scrollback journal: terminal scrollback journal for t1 was not a "
            "regular file");
  // With no writer left the read returns 0. Had the appender kept its end open, a non-blocking
  // read of the empty FIFO would have failed with -1.
  EXPECT_EQ(got, 0);
}

TEST_F(ScrollbackJournal, OnlyJournalsOfRecordedTerminalsAreTouched) {
  // The torn tail would be cut if this journal were loaded, and the other file would stop the load
  // as malformed. Their unchanged bytes and the successful load show that they were passed over.
  const std::string orphan = kMagic + frame(1, "abc") + "torn";
  write(journal("orphan"), orphan);
  write(journal("odd"), "not a journal at all");
  ASSERT_TRUE(load());  // no records: nothing is read

  add_record("t1");  // its journal is missing: passed over
  // An output without a record is kept as it is, and the missing journal of t1 adds no entry, so
  // the size stays 1.
  outputs_["t2"].output_sequence = 9;
  ASSERT_TRUE(load());
  EXPECT_EQ(read(journal("orphan")), orphan);
  EXPECT_EQ(outputs_.size(), 1u);
  EXPECT_EQ(outputs_.at("t2").output_sequence, 9u);
}

TEST_F(ScrollbackJournal, AFailedAppendLeavesTheJournalAsItWas) {
  struct Case {
    const char* name;
    bool fresh;         // the failing append would create the journal
    int failing_write;  // 1-based among the append's writes; 0 fails the flush instead
    std::size_t bytes_first;
    std::string text;
  };
  // An append to an existing journal writes the frame alone. One that creates the journal writes
  // the magic first and the frame second, so write 2 is the first frame there, and its 12 bytes
  // are exactly the header.
  const std::vector<Case> cases = {
      {"frame write torn after 5 bytes", false, 1, 5,
       "could not save live terminal scrollback: " + os_error_text(ENOSPC)},
      {"frame flush", false, 0, 0, "could not save live terminal scrollback: " + os_error_text(EIO)},
      {"magic write torn after 3 bytes", true, 1, 3,
       "could not initialize terminal scrollback journal: " + os_error_text(ENOSPC)},
      {"first frame torn after its header", true, 2, 12,
       "could not save live terminal scrollback: " + os_error_text(ENOSPC)},
  };
  add_record("t1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(journal("t1"));
    outputs_.clear();
    if (!c.fresh) {
      ASSERT_TRUE(append_journal_frame(folder_, "t1", 1, "one"));
      ASSERT_TRUE(append_journal_frame(folder_, "t1", 2, "two"));
    }
    // A failed creation may leave no file or an empty one; both read as "".
    const std::string before = c.fresh ? std::string() : read(journal("t1"));

    int writes = 0;
    platform::sys::testing::set_failure_hook([&](std::string_view call) {
      // The counter moves on writes alone. It starts at 1 for the first, so a failing_write of 0
      // never matches and leaves the failure to the flush.
      if (call == "write" && ++writes == c.failing_write) {
        return platform::sys::testing::InjectedFailure{ENOSPC, c.bytes_first};
      }
      if (call == "fdatasync" && c.failing_write == 0) return platform::sys::testing::InjectedFailure{EIO};
      return platform::sys::testing::InjectedFailure{};
    });
    auto failed = append_journal_frame(folder_, "t1", c.fresh ? 1 : 3, "three");
    // The hook refers to locals of this round, and the retry below has to reach the disk, so it
    // goes before anything is asserted.
    platform::sys::testing::set_failure_hook({});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, c.text);
    EXPECT_EQ(read(journal("t1")), before);

    // The same chunk written again follows the good frames directly.
    auto retried = append_journal_frame(folder_, "t1", c.fresh ? 1 : 3, "three");
    ASSERT_TRUE(retried) << retried.error().text;
    ASSERT_TRUE(load());
    EXPECT_EQ(outputs_.at("t1").ring.contents(), c.fresh ? "three" : "onetwothree");
    // The retry reuses the same sequence number. Leftover bytes of the failed attempt would lie
    // between the good frames and this one and would be read as a frame header.
    EXPECT_EQ(read(journal("t1")), c.fresh ? kMagic + frame(1, "three")
                                           : kMagic + frame(1, "one") + frame(2, "two") + frame(3, "three"));
  }
}

TEST_F(ScrollbackJournal, AFrameAfterAFailedOneNeedsTheMissedChunkInTheStoredOutput) {
  add_record("t1");
  ASSERT_TRUE(append_journal_frame(folder_, "t1", 1, "one"));
  platform::sys::testing::set_failure_hook([](std::string_view call) {
    // The write lets 4 bytes through before it fails, so the append has to cut them off again
    // before chunk 3 can follow frame 1.
    if (call != "write" && call != "fdatasync") return platform::sys::testing::InjectedFailure{};
    return platform::sys::testing::InjectedFailure{ENOSPC, 4};
  });
  ASSERT_FALSE(append_journal_frame(folder_, "t1", 2, "two"));
  platform::sys::testing::set_failure_hook({});
  // The append does not compare its number with the last frame in the file, so the gap between 1
  // and 3 comes to light at the next load.
  ASSERT_TRUE(append_journal_frame(folder_, "t1", 3, "three"));

  // The ring took chunk 2, the journal did not: only a history save that holds chunk 2 bridges them.
  expect_load_error("terminal scrollback journal for t1 had a sequence gap");
  // With 2 stored, frame 1 is skipped and frame 3 is the next one due, so the gap in the file no
  // longer matters.
  outputs_["t1"] = OutputState{ScrollbackRing::from_bytes("onetwo"), 2};
  ASSERT_TRUE(load());
  EXPECT_EQ(outputs_.at("t1").ring.contents(), "onetwothree");
  EXPECT_EQ(outputs_.at("t1").output_sequence, 3u);
}

TEST_F(ScrollbackJournal, ABatchTakesOneFramePerChunkAndOneFlush) {
  struct Case {
    const char* name;
    std::uint64_t first_sequence;
    std::vector<std::uint64_t> sequences;
  };
  // Chunks are numbered upwards from the first sequence, and the number stops at the largest one
  // instead of wrapping to 0. In the second case the second and third chunks therefore share a
  // number.
  const std::vector<Case> cases = {
      {"after frame 4", 5, {5, 6, 7}},
      {"held at the largest sequence",
       kMaxOutputSequence - 1,
       {kMaxOutputSequence - 1, kMaxOutputSequence, kMaxOutputSequence}},
  };
  const std::vector<std::string_view> chunks = {"a", "", "bc"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(journal("t1"));
    // This append creates the file and flushes before the counter is installed, so the count below
    // covers the batch alone.
    ASSERT_TRUE(append_journal_frame(folder_, "t1", 4, "x"));
    int flushes = 0;
    platform::sys::testing::set_failure_hook([&](std::string_view call) {
      if (call == "fdatasync") ++flushes;
      return platform::sys::testing::InjectedFailure{};
    });
    auto length = append_journal_frames(folder_, "t1", c.first_sequence, chunks);
    platform::sys::testing::set_failure_hook({});
    ASSERT_TRUE(length) << length.error().text;
    EXPECT_EQ(flushes, 1);
    std::string expected = kMagic + frame(4, "x");
    // The empty chunk has its own frame too, a bare header, so the numbers stay in step with the
    // chunks.
    for (std::size_t i = 0; i < chunks.size(); ++i) expected += frame(c.sequences[i], chunks[i]);
    EXPECT_EQ(read(journal("t1")), expected);
    EXPECT_EQ(*length, expected.size());
  }
}

TEST_F(ScrollbackJournal, AFailedBatchLeavesTheJournalAtItsLastWholeFrame) {
  struct Case {
    const char* name;
    const char* call;
    platform::sys::testing::InjectedFailure failure;
  };
  const std::vector<Case> cases = {
      {"write torn in the second frame", "write", {ENOSPC, frame(2, "two").size() + 5}},
      {"flush", "fdatasync", {EIO, 0}},
  };
  const std::vector<std::string_view> batch = {"two", "three", "four"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(journal("t1"));
    ASSERT_TRUE(append_journal_frame(folder_, "t1", 1, "one"));
    platform::sys::testing::set_failure_hook([&](std::string_view call) {
      return call == c.call ? c.failure : platform::sys::testing::InjectedFailure{};
    });
    auto failed = append_journal_frames(folder_, "t1", 2, batch);
    platform::sys::testing::set_failure_hook({});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text,
              "could not save live terminal scrollback: " + os_error_text(c.failure.error));
    // Frame 2 may have been written whole, yet it is removed as well: a batch that fails is undone
    // back to where it began, so it can be retried under the same numbers.
    EXPECT_EQ(read(journal("t1")), kMagic + frame(1, "one"));
  }
}

// A crash in the middle of a batch: the process dies with part of the batch's frames on disk, before it
// could cut them back. Start-up keeps every frame of the batches that were flushed (their chunks may
// already have reached a window) and every whole frame after them, and cuts the torn rest.
TEST_F(ScrollbackJournal, ACrashInTheMiddleOfABatchLeavesAJournalThatStartUpRepairs) {
  const std::vector<std::string_view> flushed = {"one", "two"};
  const std::vector<std::string_view> torn = {"three", "four", "five"};
  const std::string before = kMagic + frame(1, "one") + frame(2, "two");
  struct Case {
    const char* name;
    std::size_t bytes_written;  // of the torn batch's frames
    std::string ring;
    std::uint64_t sequence;
  };
  // The third frame's case writes 17 + 16 + 14 = 47 bytes: "three" and "four" whole, then the
  // 12-byte header of "five" and two of its four letters. Start-up keeps the two whole frames and
  // cuts the 14 bytes.
  const std::vector<Case> cases = {
      {"nothing of the batch", 0, "onetwo", 2},
      {"within the first header", 7, "onetwo", 2},
      {"between the first and second frames", frame(3, "three").size(), "onetwothree", 3},
      {"within the third frame's bytes", frame(3, "three").size() + frame(4, "four").size() + 14,
       "onetwothreefour", 4},
  };
  add_record("t1");
  // The fast style forks the running test, so the child works on the same temporary folder. The
  // threadsafe style would run the test again from its start, with a folder of its own that the
  // parent never looks at.
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(journal("t1"));
    outputs_.clear();
    ASSERT_TRUE(append_journal_frames(folder_, "t1", 1, flushed));
    // The block runs in a child process, so its hook never reaches the parent. Exit code 0 is
    // reached through ftruncate alone, which proves that the append was about to cut back. If the
    // append returned instead, the code would be 1.
    EXPECT_EXIT(
        {
          platform::sys::testing::set_failure_hook([&](std::string_view call) {
            if (call == "write") return platform::sys::testing::InjectedFailure{EIO, c.bytes_written};
            if (call == "ftruncate") std::_Exit(0);  // dies before the cut-back
            return platform::sys::testing::InjectedFailure{};
          });
          (void)append_journal_frames(folder_, "t1", 3, torn);
          std::_Exit(1);
        },
        ::testing::ExitedWithCode(0), "");
    std::string whole = before;
    // The torn batch starts at sequence 3, hence the offset into it. When the last sequence is 2
    // the loop does not run and the file is expected as it was before the batch.
    for (std::uint64_t s = 3; s <= c.sequence; ++s) whole += frame(s, torn[s - 3]);
    // The flushed frames must still be there before the repair; a crash may add bytes after them
    // but not change them.
    ASSERT_EQ(read(journal("t1")).substr(0, before.size()), before);

    ASSERT_TRUE(load());
    EXPECT_EQ(outputs_.at("t1").ring.contents(), c.ring);
    EXPECT_EQ(outputs_.at("t1").output_sequence, c.sequence);
    EXPECT_EQ(read(journal("t1")), whole);
    // The next batch follows the repaired journal without a gap.
    ASSERT_TRUE(append_journal_frame(folder_, "t1", c.sequence + 1, "next"));
    // Dropping the output makes the second load depend on the journal alone, from frame 1 on.
    outputs_.clear();
    ASSERT_TRUE(load());
    EXPECT_EQ(outputs_.at("t1").ring.contents(), c.ring + "next");
  }
}

TEST_F(ScrollbackJournal, AChunkOfFourGibibytesIsRefusedBeforeAnythingIsWritten) {
  // The length field has 32 bits, and 2^32 is the first size that does not fit: cut down to 32
  // bits it would read as 0.
  const std::size_t size = std::size_t{1} << 32;
  // A read-only private mapping without reserve takes address space but hardly any memory, so the
  // test can offer 4 GiB without filling it.
  void* memory = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto appended =
      append_journal_frame(folder_, "t1", 1, std::string_view(static_cast<const char*>(memory), size));
  ::munmap(memory, size);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().text, "terminal output chunk exceeded its journal limit");
  // The length is checked before the journal is created, so not even a file with the bare magic is
  // left.
  EXPECT_FALSE(fs::exists(journal("t1")));
}

TEST_F(ScrollbackJournal, ClearingCommittedJournalsRemovesOnlyTheNamedOnes) {
  ASSERT_TRUE(append_journal_frame(folder_, "t1", 1, "a"));
  ASSERT_TRUE(append_journal_frame(folder_, "orphan", 1, "b"));
  // A folder cannot be unlinked as a file, which gives the clearing one failure to report.
  fs::create_directory(journal("t3"));
  std::ostringstream errors;
  // The four ids cover a journal that exists, one that is missing, an id that cannot name a
  // journal, and the folder. Just the last produces a message, and a failure does not stop the
  // call or return an error.
  clear_committed_scrollback_journals(folder_, {"t1", "t2", "../x", "t3"}, errors);
  EXPECT_FALSE(fs::exists(journal("t1")));
  EXPECT_TRUE(fs::exists(journal("orphan")));
  EXPECT_EQ(errors.str(), "[desktop terminals] could not clear committed scrollback journal: " +
                              os_error_text(EISDIR) + "\n");

  // The next chunk starts a fresh journal that continues the sequence.
  auto length = append_journal_frame(folder_, "t1", 2, "c");
  ASSERT_TRUE(length);
  // The new file starts at frame 2, which a load accepts if the stored output already stands at 1.
  // That is why journals are cleared after their output has been saved, not before.
  EXPECT_EQ(read(journal("t1")), kMagic + frame(2, "c"));
}

}  // namespace
}  // namespace zentravo::terminals::scrollback_journal_test

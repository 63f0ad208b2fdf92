/*
 * Exercises replacing a file through a temporary that is renamed over it, and reading files back.
 * Each fixture test works in a folder of its own, so names like settings.json cannot clash between
 * tests. The failure tests first write a known old file, then install a hook that fails one chosen
 * system call, run the write, and remove the hook before looking at what is left. What they look
 * at is the step reported, the error text, the target's contents and the absence of the temporary.
 */
#include "platform/os/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "common/os_error.hpp"
#include "common/uuid.hpp"
#include "platform/os/sys.hpp"

namespace zentravo::platform {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public testing::Test {
 protected:
  // The random name keeps test processes running at the same time out of each other's folder,
  // which TearDown deletes whole.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zentravo-atomic-" + new_uuid_v4());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that cannot be opened reads as an empty string, so comparing with "" would not prove
  // that it exists.
  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

// Only the last extension goes, so a.tar.gz becomes a.tar.tmp. A leading dot starts a name, not an
// extension, and a dot in a folder's name does not count; in both cases .tmp is appended.
TEST(AtomicTempPath, ReplacesTheExtension) {
  EXPECT_EQ(atomic_temp_path("/d/device-link.json"), fs::path("/d/device-link.tmp"));
  EXPECT_EQ(atomic_temp_path("/d/installation-id"), fs::path("/d/installation-id.tmp"));
  EXPECT_EQ(atomic_temp_path("/d/a.tar.gz"), fs::path("/d/a.tar.tmp"));
  EXPECT_EQ(atomic_temp_path("/d/.hidden"), fs::path("/d/.hidden.tmp"));
  EXPECT_EQ(atomic_temp_path("/d.x/name"), fs::path("/d.x/name.tmp"));
  EXPECT_EQ(atomic_temp_path("name.json"), fs::path("name.tmp"));
}

TEST_F(AtomicFile, WritesAndReplacesTheTarget) {
  const fs::path target = dir_ / "device-link.json";
  ASSERT_TRUE(write_file_atomically(target, "first"));
  EXPECT_EQ(contents(target), "first");
  // The length is given because a view made from the bare literal would end at the zero byte,
  // after 3 of the 7 bytes.
  ASSERT_TRUE(write_file_atomically(target, std::string_view("sec\0ond", 7)));
  EXPECT_EQ(contents(target), std::string("sec\0ond", 7));
  EXPECT_FALSE(fs::exists(dir_ / "device-link.tmp"));
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // No mode was passed: write_file_atomically gives owner-only access by itself.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_TRUE(write_file_atomically(target, ""));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(AtomicFile, ExistingTemporaryIsTruncatedAndGetsTheMode) {
  const fs::path target = dir_ / "installation-id";
  {
    // The stale text is longer than "id", so without truncation its tail would end up in the
    // target. The inner block closes the stream, and so flushes it, before the write starts.
    std::ofstream stale(dir_ / "installation-id.tmp");
    stale << "a much longer stale content";
  }
  // The mode given to open counts only when it creates the file, so a leftover with 0644 shows
  // that the mode is also set on an existing temporary.
  fs::permissions(dir_ / "installation-id.tmp", fs::perms(0644));
  ASSERT_TRUE(write_file_atomically(target, "id"));
  EXPECT_EQ(contents(target), "id");
  EXPECT_EQ(static_cast<unsigned>(fs::status(target).permissions()) & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "installation-id.tmp"));
}

TEST_F(AtomicFile, MissingFolderFailsWithTheSystemText) {
  // The parent folder is not created on the way; the caller has to make it first.
  auto written = write_file_atomically(dir_ / "missing" / "x.json", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "No such file or directory (os error 2)");
}

TEST_F(AtomicFile, DirectoryTargetFailsAndTheTemporaryIsRemoved) {
  const fs::path target = dir_ / "terminals.json";
  // A file cannot be renamed over a directory, so everything up to the rename succeeds and the
  // failure belongs to the commit step. The finished temporary must still be removed.
  fs::create_directories(target / "inside");
  auto written = write_file_atomically_through(target, dir_ / "terminals.json.tmp", "{}", 0600);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, AtomicWriteStep::commit);
  EXPECT_EQ(written.error().text, "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(dir_ / "terminals.json.tmp"));
  EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(AtomicFile, SymlinkedTemporaryIsRefused) {
  const fs::path victim = dir_ / "victim";
  { std::ofstream(victim) << "keep"; }
  // Were the link followed, the write would truncate and overwrite victim. The refusal comes in
  // the prepare step, before any byte is written.
  fs::create_symlink(victim, dir_ / "state.tmp");
  auto written = write_file_atomically_through(dir_ / "state", dir_ / "state.tmp", "x", 0600);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, AtomicWriteStep::prepare);
  EXPECT_EQ(contents(victim), "keep");
  EXPECT_FALSE(fs::exists(dir_ / "state"));
}

TEST_F(AtomicFile, GivenModeIsApplied) {
  const fs::path target = dir_ / "terminal-device-id";
  ASSERT_TRUE(write_file_atomically_through(target, dir_ / "terminal-device-id.tmp", "d", 0644));
  EXPECT_EQ(static_cast<unsigned>(fs::status(target).permissions()) & 0777, 0644u);
}

TEST_F(AtomicFile, ReadsFiles) {
  const fs::path target = dir_ / "a.json";
  ASSERT_TRUE(write_file_atomically(target, "hello"));
  EXPECT_EQ(*read_file(target), "hello");
  // Here a missing file is a success holding no value, while read_file reports the same case as an
  // error.
  auto missing = read_file_if_exists(dir_ / "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(read_file(dir_ / "nope").error().text, "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(dir_).error().text, "Is a directory (os error 21)");
}

// Every call of a write can fail; each failure names its step, leaves the target as it was (or, once
// the rename is done, as the new file) and leaves no temporary behind.
TEST_F(AtomicFile, AFailureAtEveryCallKeepsAWholeFileAndNoTemporary) {
  // One row fails one call; replaced tells whether the target holds the new text afterwards.
  struct Case {
    const char* call;
    int occurrence;  // which call of that name fails, counted from 1
    int error;
    AtomicWriteStep step;
    bool replaced;
  };
  // The rows follow the order of the calls in a write. The second open and the second fsync come
  // after the rename, so those two rows report a commit failure although the target already reads
  // "new".
  const Case cases[] = {
      {"open", 1, EACCES, AtomicWriteStep::prepare, false},
      {"fchmod", 1, EPERM, AtomicWriteStep::prepare, false},
      {"write", 1, ENOSPC, AtomicWriteStep::write, false},
      {"fsync", 1, EIO, AtomicWriteStep::write, false},
      {"close", 1, EIO, AtomicWriteStep::write, false},
      {"rename", 1, EXDEV, AtomicWriteStep::commit, false},
      {"open", 2, EMFILE, AtomicWriteStep::commit, true},
      {"fsync", 2, EIO, AtomicWriteStep::commit, true},
  };
  const fs::path target = dir_ / "settings.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.occurrence));
    // Written before the hook is set, so its calls are not counted; it also undoes the "new" left
    // by a row that got past the rename.
    ASSERT_TRUE(write_file_atomically(target, "old"));
    int seen = 0;
    sys::testing::set_failure_hook([&](std::string_view call) {
      // seen grows only on calls with the row's name. For {"open", 2} the first open makes it 1
      // and passes, the second makes it 2 and fails with EMFILE; later calls pass, so the cleanup
      // can run.
      if (call == c.call && ++seen == c.occurrence) return sys::testing::InjectedFailure{c.error, 1};
      return sys::testing::InjectedFailure{};
    });
    auto written = write_file_atomically_through(target, atomic_temp_path(target), "new", 0600);
    // The hook refers to locals of this loop, so it must be gone before an ASSERT can leave the
    // test.
    sys::testing::set_failure_hook({});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, c.step);
    EXPECT_EQ(written.error().text, os_error_text(c.error));
    EXPECT_EQ(contents(target), c.replaced ? "new" : "old");
    EXPECT_FALSE(fs::exists(atomic_temp_path(target)));
  }
}

// Written in pieces, the file is the pieces joined, and a failure in any write of a later piece keeps
// the old file and no temporary, as a failure of a one-piece write does.
TEST_F(AtomicFile, PiecesAreJoinedAndAFailedPieceKeepsTheOldFile) {
  const fs::path target = dir_ / "terminals.json";
  const fs::path temporary = dir_ / "terminals.json.tmp";
  // With the small first piece this takes at least three write calls, which the row failing the
  // third one depends on.
  const std::string big(3 * 1024 * 1024 + 7, 'b');
  auto produce = [&](AtomicPieceWriter& writer) {
    // The empty piece in the middle must neither end the write nor add anything to the file.
    for (std::string_view piece : {std::string_view("a"), std::string_view(), std::string_view(big)}) {
      // Stopping early is all the producer does about a failure; the error itself reaches the
      // caller through the result of the whole write.
      if (!writer.write(piece)) return;
    }
  };
  ASSERT_TRUE(write_file_atomically_in_pieces(target, temporary, produce, 0600));
  EXPECT_EQ(contents(target), "a" + big);

  struct Case {
    const char* call;
    int occurrence;
    AtomicWriteStep step;
  };
  // All these calls come before the rename, so every row expects "old" and no replaced column is
  // needed.
  const Case cases[] = {
      {"write", 1, AtomicWriteStep::write},
      {"write", 2, AtomicWriteStep::write},
      {"write", 3, AtomicWriteStep::write},
      {"fsync", 1, AtomicWriteStep::write},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.occurrence));
    ASSERT_TRUE(write_file_atomically(target, "old"));
    int seen = 0;
    sys::testing::set_failure_hook([&](std::string_view call) {
      if (call == c.call && ++seen == c.occurrence) return sys::testing::InjectedFailure{ENOSPC, 1};
      return sys::testing::InjectedFailure{};
    });
    auto written = write_file_atomically_in_pieces(target, temporary, produce, 0600);
    sys::testing::set_failure_hook({});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, c.step);
    EXPECT_EQ(written.error().text, os_error_text(ENOSPC));
    EXPECT_EQ(contents(target), "old");
    EXPECT_FALSE(fs::exists(temporary));
  }
}

}  // namespace
}  // namespace zentravo::platform

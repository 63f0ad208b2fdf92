// The platform's own types for the system calls it wraps: what each open option asks of open(2), what a
// file status reports, which signal each name sends, and the thread of a chosen stack size.
#include "platform/os/sys.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/os/signals.hpp"
#include "platform/os/stack_thread.hpp"
#include "support/subprocess.hpp"

namespace zentravo::platform {
namespace {

namespace fs = std::filesystem;
using sys::Access;
using sys::FileKind;
using sys::OpenOptions;

std::string contents(const fs::path& path) {
  // A file that cannot be opened also reads as an empty string.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SysOpen, EachOptionAsksWhatItsNameSays) {
  // A row either tests the open alone or, when it has text to write, the write and the bytes left
  // afterwards. Writing "new" over "old text" replaces the first three bytes and gives "new text";
  // with truncation only "new" remains.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> before;  // what is at the path already
    // Left empty, the options ask for a read-only open of something that exists, with links
    // followed.
    OpenOptions options;
    int error;                           // the open's errno, or the write's when one is written; 0 for none
    std::optional<std::string> written;  // written through the descriptor, then the file's bytes
    std::optional<std::string> after;
  } cases[] = {
      {"reading a missing file", {}, {}, ENOENT, std::nullopt, std::nullopt},
      {"creating a missing file",
       {},
       {.access = Access::write_only, .create = true, .permissions = 0600},
       0,
       "new",
       "new"},
      {"writing without truncating",
       [](const fs::path& p) { std::ofstream(p) << "old text"; },
       {.access = Access::write_only},
       0,
       "new",
       "new text"},
      {"truncating",
       [](const fs::path& p) { std::ofstream(p) << "old text"; },
       {.access = Access::write_only, .truncate = true},
       0,
       "new",
       "new"},
      {"appending",
       [](const fs::path& p) { std::ofstream(p) << "old"; },
       {.access = Access::write_only, .append = true},
       0,
       "+new",
       "old+new"},
      {"reading and writing",
       [](const fs::path& p) { std::ofstream(p) << "old"; },
       {.access = Access::read_write},
       0,
       "new",
       "new"},
      {"writing a read-only open",
       [](const fs::path& p) { std::ofstream(p) << "old"; },
       {},
       EBADF,
       "new",
       "old"},
      {"a folder where a file was asked for",
       [](const fs::path& p) { std::ofstream(p) << "old"; },
       {.directory = true},
       ENOTDIR,
       std::nullopt,
       std::nullopt},
      {"a link refused",
       [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
       {.no_follow = true},
       ELOOP,
       std::nullopt,
       std::nullopt},
      {"a link followed",
       [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
       {},
       0,
       std::nullopt,
       std::nullopt},
      // Without O_NONBLOCK this open would wait for a writer that never comes.
      {"a FIFO opened at once",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       {.non_blocking = true},
       0,
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const fs::path path = fs::path(dir.path()) / "file";
    // Rows without a setup hold an empty function, and calling one would throw.
    if (c.before) c.before(path);
    auto opened = sys::open(path, c.options);
    // Without text to write, the expected number is that of the open itself, and the row ends
    // here.
    if (!c.written) {
      EXPECT_EQ(opened ? 0 : opened.error().number, c.error) << c.name;
      if (opened) {
        // No row asks for close-on-exec, yet each descriptor must have it, or programs started
        // later would inherit it.
        EXPECT_EQ(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.name;
      }
      continue;
    }
    // A row with text needs its open to succeed even when it expects an error: EBADF comes from
    // the write on a read-only descriptor.
    ASSERT_TRUE(opened) << c.name << ": " << error_text(opened.error());
    EXPECT_EQ(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.name;
    const auto wrote = sys::write_all(opened->get(), *c.written);
    EXPECT_EQ(wrote ? 0 : wrote.error().number, c.error) << c.name;
    opened->reset();
    // Read back by path, independently of the descriptor. A row that writes must also give the
    // expected bytes, since they are dereferenced here.
    EXPECT_EQ(contents(path), *c.after) << c.name;
  }
}

TEST(SysOpen, CreatesWithTheGivenPermissionsAndOpensFoldersRelativeToAFolder) {
  testing::TempDir dir;
  const fs::path path = fs::path(dir.path()) / "private";
  // The system clears the mask's bits from the mode of a new file; a mask of 077 would turn 0640
  // into 0600. The mask belongs to the whole process, so it is put back right after the open,
  // before an assertion can leave the test.
  const mode_t old_mask = ::umask(0);
  auto created = sys::open(path, {.access = Access::write_only, .create = true, .permissions = 0640});
  ::umask(old_mask);
  ASSERT_TRUE(created);
  // Checked with the system's own stat, so the result does not depend on the wrapper under test.
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  auto folder = sys::open(dir.path(), {.directory = true});
  ASSERT_TRUE(folder);
  // The bare name is looked up in the open folder, not in the working directory, where it would
  // not be expected to exist.
  EXPECT_TRUE(sys::open_at(folder->get(), "private"));
  const auto missing = sys::open_at(folder->get(), "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().number, ENOENT);
}

TEST(SysStatus, ReportsKindSizePermissionsOwnerAndIdentity) {
  testing::TempDir dir;
  const fs::path file = fs::path(dir.path()) / "file";
  const fs::path link = fs::path(dir.path()) / "link";
  const fs::path fifo = fs::path(dir.path()) / "fifo";
  std::ofstream(file) << "12345";
  // Others may read but the group may not, an unusual mix that would expose swapped or masked
  // bits.
  ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
  fs::create_symlink(file, link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const auto status = sys::stat(file);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, FileKind::regular);
  EXPECT_EQ(status->size, 5u);
  EXPECT_EQ(status->permissions, 0604u);
  // A new file belongs to the effective user of the process that made it.
  EXPECT_EQ(status->owner, static_cast<std::uint32_t>(::geteuid()));
  struct stat raw {};
  ASSERT_EQ(::stat(file.c_str(), &raw), 0);
  // Device and inode together identify a file, so both are compared with the raw call's values.
  EXPECT_EQ(status->device, static_cast<std::uint64_t>(raw.st_dev));
  EXPECT_EQ(status->inode, static_cast<std::uint64_t>(raw.st_ino));

  // A link is itself to lstat, its target to stat, and both name the same file to fstat.
  EXPECT_EQ(sys::lstat(link)->kind, FileKind::symbolic_link);
  const auto through_link = sys::stat(link);
  ASSERT_TRUE(through_link);
  EXPECT_EQ(through_link->inode, status->inode);
  auto opened = sys::open(link);
  ASSERT_TRUE(opened);
  EXPECT_EQ(sys::fstat(opened->get())->inode, status->inode);

  EXPECT_EQ(sys::stat(dir.path())->kind, FileKind::directory);
  // A FIFO is neither a file, a folder nor a link, so it falls under the remaining kind. Asking
  // for its status does not open it and so cannot block.
  EXPECT_EQ(sys::stat(fifo)->kind, FileKind::other);
  const auto missing = sys::stat(fs::path(dir.path()) / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().number, ENOENT);
}

TEST(SysStatus, ChangesPermissionsByTheirBits) {
  testing::TempDir dir;
  const fs::path file = fs::path(dir.path()) / "file";
  std::ofstream(file) << "x";
  // A read-only descriptor is enough, because changing the mode depends on who owns the file, not
  // on how it was opened.
  auto opened = sys::open(file);
  ASSERT_TRUE(opened);
  // The three digits differ, so mixing up owner, group and others would show.
  ASSERT_TRUE(sys::fchmod(opened->get(), 0751));
  EXPECT_EQ(sys::fstat(opened->get())->permissions, 0751u);
}

TEST(Signals, EachNameSendsItsSignal) {
  // The expected numbers come from the system's own constants, apart from the null signal, which
  // is 0.
  const struct {
    Signal name;
    int number;
  } cases[] = {
      {Signal::none, 0},
      {Signal::hang_up, SIGHUP},
      {Signal::interrupt, SIGINT},
      {Signal::quit, SIGQUIT},
      {Signal::kill, SIGKILL},
      {Signal::pipe, SIGPIPE},
      {Signal::terminate, SIGTERM},
  };
  for (const auto& c : cases) EXPECT_EQ(signal_number(c.name), c.number) << c.number;
  // The null signal asks about a process without touching it.
  EXPECT_TRUE(sys::kill(static_cast<ProcessId>(::getpid()), Signal::none));
}

TEST(StackThread, RunsTheBodyToItsEndOnAThreadWithTheStackAskedFor) {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  std::size_t stack = 0;
  std::thread::id ran_on;
  // The body writes stack and ran_on from the other thread. Reading them afterwards without a lock
  // works only because the call returns after the body has ended.
  const auto ran = run_with_stack(kStack, [&] {
    ran_on = std::this_thread::get_id();
    pthread_attr_t attributes;
    // This asks the running thread for its actual attributes. If it fails, stack stays 0 and the
    // size check below fails.
    if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return;
    ::pthread_attr_getstacksize(&attributes, &stack);
    ::pthread_attr_destroy(&attributes);
  });
  ASSERT_TRUE(ran);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // At least, not exactly, since the system may give more than the 8 MiB asked for.
  EXPECT_GE(stack, kStack);
}

TEST(StackThread, ReportsAStackItCannotHave) {
  bool ran = false;
  // Below PTHREAD_STACK_MIN: refused before any thread starts.
  const auto started = run_with_stack(1, [&] { ran = true; });
  ASSERT_FALSE(started);
  // The thread library's refusal comes back as the result, worded like any other system error; 22
  // is EINVAL.
  EXPECT_EQ(started.error().text, "Invalid argument (os error 22)");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zentravo::platform

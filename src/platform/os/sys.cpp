/*
 * Wraps system calls so that a failure comes back as a value holding the call's name and errno. A
 * wrapper asks the injection hook first, then makes the real call and reads errno straight after a
 * failure. The hook is the one piece of state shared between threads: a flag read without the
 * lock, and a function copied under it. The bounded read goes through the plain read wrapper, so
 * the hook is asked once per chunk, while a whole write asks it once.
 */
#include "platform/os/sys.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "common/os_error.hpp"

namespace zentravo::platform {

// `value()` on a failed Boost result finds this by argument-dependent lookup, so it must stay in
// the namespace of `SysError`.
void throw_exception_from_error(const SysError& e, const boost::source_location&) {
  throw std::logic_error(std::string("value of a failed ") + e.call + ": " + error_text(e));
}

std::string error_text(const SysError& e) {
  return os_error_text(e.number);
}

Error to_error(const SysError& e) {
  return fail(error_text(e));
}

void close_descriptor(int fd) noexcept {
  ::close(fd);
}

namespace sys {
namespace {

// The hook is read on every wrapped call from any thread, so the common case without one is a single
// atomic load, and a hook being replaced is never called half-assigned.
std::atomic<bool> hook_armed{false};
std::mutex hook_lock;
// Callers hold `hook_lock` for as long as they use the returned reference.
testing::FailureHook& hook_slot() {
  static testing::FailureHook hook;
  return hook;
}

// The hook is copied under the lock and called after its release, so a slow hook holds up no other
// thread, and a hook may itself make wrapped calls or replace the hook without a deadlock.
testing::InjectedFailure injected(std::string_view call) {
  if (!hook_armed.load(std::memory_order_acquire)) return {};
  testing::FailureHook hook;
  {
    std::lock_guard guard(hook_lock);
    hook = hook_slot();
  }
  // Empty when the hook was cleared between the flag check and the lock; calling an empty
  // std::function would throw.
  return hook ? hook(call) : testing::InjectedFailure{};
}

SysError last(const char* call) {
  return SysError{call, errno};
}

// Fails the call when a test asked for it; the caller returns this error instead of calling.
#define ZENTRAVO_INJECT(call_name)                                                      \
  if (const auto injected_failure = injected(call_name); injected_failure.error != 0) { \
    return SysError{call_name, injected_failure.error};                                 \
  }

// `bytes` shrinks by what each write took: of 10 bytes, a write that takes 4 leaves 6 for the next
// round. An interrupted write took nothing, so the same bytes are sent again. Empty input makes no
// system call.
SysResult<void> write_raw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last("write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

int open_flags(const OpenOptions& options) {
  int flags = O_CLOEXEC;
  switch (options.access) {
    case Access::read_only:
      flags |= O_RDONLY;
      break;
    case Access::write_only:
      flags |= O_WRONLY;
      break;
    case Access::read_write:
      flags |= O_RDWR;
      break;
  }
  if (options.create) flags |= O_CREAT;
  if (options.truncate) flags |= O_TRUNC;
  if (options.append) flags |= O_APPEND;
  if (options.directory) flags |= O_DIRECTORY;
  if (options.no_follow) flags |= O_NOFOLLOW;
  if (options.non_blocking) flags |= O_NONBLOCK;
  return flags;
}

FileStatus file_status(const struct stat& info) {
  FileStatus status;
  if (S_ISREG(info.st_mode)) {
    status.kind = FileKind::regular;
  } else if (S_ISDIR(info.st_mode)) {
    status.kind = FileKind::directory;
  } else if (S_ISLNK(info.st_mode)) {
    status.kind = FileKind::symbolic_link;
  }
  // st_size is signed, so a negative one becomes 0 rather than a huge unsigned number.
  status.size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  // Drops the file type bits: mode 0100644 becomes 0644.
  status.permissions = static_cast<std::uint32_t>(info.st_mode & 07777);
  status.owner = static_cast<std::uint32_t>(info.st_uid);
  status.device = static_cast<std::uint64_t>(info.st_dev);
  status.inode = static_cast<std::uint64_t>(info.st_ino);
  return status;
}

}  // namespace

SysResult<UniqueFd> open(const std::filesystem::path& path, const OpenOptions& options) {
  ZENTRAVO_INJECT("open");
  const int flags = open_flags(options);
  for (;;) {
    const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(options.permissions));
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return last("open");
  }
}

SysResult<UniqueFd> open_at(int folder_fd, const char* name, const OpenOptions& options) {
  ZENTRAVO_INJECT("openat");
  const int flags = open_flags(options);
  for (;;) {
    const int fd = ::openat(folder_fd, name, flags, static_cast<mode_t>(options.permissions));
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return last("openat");
  }
}

SysResult<std::size_t> read(int fd, std::span<char> buffer) {
  ZENTRAVO_INJECT("read");
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last("read");
  }
}

SysResult<std::string> read_up_to(int fd, std::uint64_t limit, std::size_t expected_size) {
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected_size, limit)));
  char buffer[65536];
  while (out.size() < limit) {
    // Capping the request at what is left keeps the result from passing `limit`: with a limit of
    // 100000 the first request is for 65536 bytes and, if that is filled, the next for 34464. A
    // short read only means another round.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - out.size()));
    auto n = read(fd, std::span<char>(buffer, want));
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

SysResult<void> write_all(int fd, std::string_view bytes) {
  // Stages a partial write: with `bytes_first` at 4 and 10 bytes given, 4 are written before the
  // injected error returns. A real failure on those 4 is returned instead. A count above the size
  // is clamped, so everything is written and the call still fails.
  if (const auto failure = injected("write"); failure.error != 0) {
    if (auto partial = write_raw(fd, bytes.substr(0, std::min(failure.bytes_first, bytes.size())));
        !partial) {
      return partial;
    }
    return SysError{"write", failure.error};
  }
  return write_raw(fd, bytes);
}

SysResult<FileStatus> fstat(int fd) {
  ZENTRAVO_INJECT("fstat");
  struct stat info {};
  if (::fstat(fd, &info) != 0) return last("fstat");
  return file_status(info);
}

SysResult<FileStatus> lstat(const std::filesystem::path& path) {
  ZENTRAVO_INJECT("lstat");
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return last("lstat");
  return file_status(info);
}

SysResult<FileStatus> stat(const std::filesystem::path& path) {
  ZENTRAVO_INJECT("stat");
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return last("stat");
  return file_status(info);
}

SysResult<void> fchmod(int fd, std::uint32_t permissions) {
  ZENTRAVO_INJECT("fchmod");
  if (::fchmod(fd, static_cast<mode_t>(permissions)) != 0) return last("fchmod");
  return {};
}

SysResult<void> ftruncate(int fd, std::uint64_t length) {
  ZENTRAVO_INJECT("ftruncate");
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return {};
    if (errno != EINTR) return last("ftruncate");
  }
}

SysResult<void> fsync(int fd) {
  ZENTRAVO_INJECT("fsync");
  if (::fsync(fd) != 0) return last("fsync");
  return {};
}

SysResult<void> fdatasync(int fd) {
  ZENTRAVO_INJECT("fdatasync");
  if (::fdatasync(fd) != 0) return last("fdatasync");
  return {};
}

SysResult<void> unlink(const std::filesystem::path& path) {
  ZENTRAVO_INJECT("unlink");
  if (::unlink(path.c_str()) != 0) return last("unlink");
  return {};
}

SysResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  ZENTRAVO_INJECT("rename");
  if (::rename(from.c_str(), to.c_str()) != 0) return last("rename");
  return {};
}

// Takes the descriptor by value and releases it before closing, so the owner's destructor does not
// close the same number a second time.
SysResult<void> close(UniqueFd fd) {
  ZENTRAVO_INJECT("close");
  // Never retried: after EINTR the descriptor is already gone on Linux, and a retry could close a
  // descriptor another thread just opened.
  if (::close(fd.release()) != 0) return last("close");
  return {};
}

SysResult<std::string> read_link_at(int folder_fd, const char* name) {
  ZENTRAVO_INJECT("readlinkat");
  // readlinkat cuts a long target short without an error, so a result that fills the buffer may be
  // incomplete and only a strictly shorter one is accepted. A 300-byte target fills 256 bytes,
  // then fits in 512. One that fills 65536 bytes too ends in ENAMETOOLONG.
  for (std::size_t size = 256; size <= 65536; size *= 2) {
    std::string buf(size, '\0');
    const ssize_t n = ::readlinkat(folder_fd, name, buf.data(), buf.size());
    if (n < 0) return last("readlinkat");
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
  }
  return SysError{"readlinkat", ENAMETOOLONG};
}

SysResult<void> kill(ProcessId pid, Signal signal) {
  ZENTRAVO_INJECT("kill");
  if (::kill(pid, signal_number(signal)) != 0) return last("kill");
  return {};
}

SysResult<UniqueFd> accept(int listener_fd, Blocking mode) {
  ZENTRAVO_INJECT("accept4");
  const int flags = mode == Blocking::non_blocking ? SOCK_NONBLOCK : 0;
  for (;;) {
    const int fd = ::accept4(listener_fd, nullptr, nullptr, flags | SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return last("accept4");
  }
}

SysResult<Pipe> pipe() {
  ZENTRAVO_INJECT("pipe2");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last("pipe2");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

#undef ZENTRAVO_INJECT

}  // namespace sys

namespace sys::testing {

// Flag and function change under one lock, so a reader that sees the flag early waits for the lock
// and then copies the finished hook. The flag is stored first because `hook` cannot be tested
// reliably once moved from. An empty hook disarms the check.
void set_failure_hook(FailureHook hook) {
  std::lock_guard guard(hook_lock);
  hook_armed.store(static_cast<bool>(hook), std::memory_order_release);
  hook_slot() = std::move(hook);
}

}  // namespace sys::testing

}  // namespace zentravo::platform

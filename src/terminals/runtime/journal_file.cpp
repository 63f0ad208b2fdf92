/*
 * Wraps POSIX file calls so that a failure comes back as the errno read straight after the call.
 * The open functions share open_path, and write_all uses write_raw for both ordinary writes and
 * the partial write of an injected failure. The only shared state is the process-wide failure
 * hook, which has no lock of its own.
 */
#include "terminals/runtime/journal_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace zentravo::terminals::journal_file {
namespace {

std::function<InjectedFailure(Call)>& failure_hook() {
  static std::function<InjectedFailure(Call)> hook;
  return hook;
}

InjectedFailure injected(Call call) {
  auto& hook = failure_hook();
  // An empty hook gives the default answer, whose error 0 means that the real call goes ahead.
  return hook ? hook(call) : InjectedFailure{};
}

OsErrno last_error() {
  return OsErrno{errno};
}

// `mode` counts only with O_CREAT, and the process umask still applies to it. Only an interrupted
// open is retried; a final symbolic link, for one, fails with ELOOP.
SysResult<platform::UniqueFd> open_path(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd >= 0) return platform::UniqueFd(fd);
    if (errno != EINTR) return last_error();
  }
}

// Continues after short writes: if 60 of 100 bytes are taken, the other 40 follow. On an error the
// bytes already written stay in the file, and the caller is not told how many.
SysResult<void> write_raw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// Boost.Result finds this by argument-dependent lookup when value() is called on a failed result.
void throw_exception_from_error(const OsErrno& e, const boost::source_location&) {
  throw std::logic_error("value of a failed journal file call: error " + std::to_string(e.number));
}

SysResult<platform::UniqueFd> open_for_append(const std::filesystem::path& path) {
  return open_path(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
}

SysResult<platform::UniqueFd> open_for_reading(const std::filesystem::path& path) {
  return open_path(path, O_RDONLY);
}

SysResult<platform::UniqueFd> open_for_rewrite(const std::filesystem::path& path) {
  return open_path(path, O_WRONLY);
}

SysResult<struct stat> status(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return last_error();
  return info;
}

SysResult<struct stat> link_status(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return last_error();
  return info;
}

SysResult<void> set_mode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return last_error();
  return {};
}

// A length beyond the current end extends the file with zero bytes; the descriptor's offset does
// not move.
SysResult<void> set_length(int fd, std::uint64_t length) {
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return {};
    if (errno != EINTR) return last_error();
  }
}

SysResult<void> write_all(int fd, std::string_view bytes) {
  if (const InjectedFailure failure = injected(Call::write); failure.error != 0) {
    // A `bytes_first` of 10 with 4 bytes given writes those 4. If this write really fails, its own
    // error is returned instead of the injected one.
    if (auto partial = write_raw(fd, bytes.substr(0, std::min(failure.bytes_first, bytes.size())));
        !partial) {
      return partial;
    }
    return OsErrno{failure.error};
  }
  return write_raw(fd, bytes);
}

SysResult<void> flush_data(int fd) {
  if (const InjectedFailure failure = injected(Call::flush_data); failure.error != 0) {
    return OsErrno{failure.error};
  }
  if (::fdatasync(fd) != 0) return last_error();
  return {};
}

SysResult<void> flush(int fd) {
  if (::fsync(fd) != 0) return last_error();
  return {};
}

// For a limit of 100000 a full first read of 65536 leaves 34464 to ask for. A read error drops
// what was collected so far.
SysResult<std::string> read_up_to(int fd, std::uint64_t limit) {
  std::string out;
  char buffer[65536];
  while (out.size() < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - out.size()));
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

SysResult<void> remove(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

// O_DIRECTORY makes the open fail when the path is not a folder.
SysResult<void> flush_folder(const std::filesystem::path& folder) {
  auto fd = open_path(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return fd.error();
  return flush(fd->get());
}

void set_failure_hook(std::function<InjectedFailure(Call)> hook) {
  failure_hook() = std::move(hook);
}

}  // namespace zentravo::terminals::journal_file

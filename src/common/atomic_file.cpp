#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "common/os_error.hpp"

namespace zentravo {
namespace {

// Closes a descriptor this file opened unless it was closed (and checked) on purpose.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes and reports the close's own error: on some file systems a write error surfaces only here.
  int close_checked() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int fsync_folder_of(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  ScopedFd guard(fd);
  if (::fsync(fd) != 0) return errno;
  return guard.close_checked();
}

}  // namespace

void throw_exception_from_error(const AtomicWriteError& e, const boost::source_location&) {
  throw std::logic_error("value of a failed atomic write: " + e.text);
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  // Path::replace_extension follows the rule: the extension is what follows the last "." of the file
  // name, unless that "." starts the name (".hidden" has none).
  std::filesystem::path temporary = target;
  temporary.replace_extension("tmp");
  return temporary;
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  auto written = write_file_atomically_through(target, atomic_temp_path(target), bytes);
  if (!written) return fail(std::move(written.error().text));
  return {};
}

AtomicWriteResult write_file_atomically_through(const std::filesystem::path& target,
                                                const std::filesystem::path& temporary,
                                                std::string_view bytes, mode_t mode) {
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return AtomicWriteError{AtomicWriteStep::prepare, os_error_text(errno)};
  ScopedFd file(fd);
  auto give_up = [&](AtomicWriteStep step, int error) {
    ::unlink(temporary.c_str());
    return AtomicWriteError{step, os_error_text(error)};
  };
  // An existing temporary keeps its old mode through O_TRUNC, and the umask narrows a new one.
  if (::fchmod(fd, mode) != 0) return give_up(AtomicWriteStep::prepare, errno);
  if (int error = write_all(fd, bytes); error != 0) return give_up(AtomicWriteStep::write, error);
  if (::fsync(fd) != 0) return give_up(AtomicWriteStep::write, errno);
  if (int error = file.close_checked(); error != 0) return give_up(AtomicWriteStep::write, error);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return give_up(AtomicWriteStep::commit, errno);
  // The new content is in place; a failure here means only that the rename may not survive a crash.
  if (int error = fsync_folder_of(target); error != 0) {
    return AtomicWriteError{AtomicWriteStep::commit, os_error_text(error)};
  }
  return {};
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(os_error_text(errno));
  }
  ScopedFd file(fd);
  std::string out;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    out.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>{std::move(out)};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  auto read = read_file_if_exists(path);
  if (!read) return read.error();
  if (!*read) return fail(os_error_text(ENOENT));
  return std::move(**read);
}

}  // namespace zentravo

/*
 * Reads a whole regular file into memory, telling a missing file (an empty optional) apart from a
 * failed read (an error).
 */
#include "terminals/runtime/stored_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace zentravo::terminals {

Result<std::optional<std::string>> read_stored_file_if_exists(const std::filesystem::path& path) {
  // O_NONBLOCK only so that opening a FIFO returns at once; the type check below refuses it.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(os_error_text(errno));
  }
  platform::UniqueFd fd(raw);
  struct stat info {};
  // The type is checked on the open descriptor, not the path, so it belongs to the very file that
  // is read below.
  if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(os_error_text(EINVAL));

  std::string out;
  out.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  for (;;) {
    // A full buffer must grow before the next read, since a read of length zero returns 0 and
    // would pass for the end of the file. A 10-byte file fills 10 bytes, grows to 65546, reads 0
    // and is cut back to 10.
    if (filled == out.size()) out.resize(out.size() + 65536);  // the file grew since fstat
    const ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return std::optional<std::string>{std::move(out)};
}

}  // namespace zentravo::terminals

#include "terminals/runtime/records/stored_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "common/os_error.hpp"
#include "platform/os/sys.hpp"

namespace zentravo::terminals {

Result<std::optional<std::string>> read_stored_file_if_exists(const std::filesystem::path& path) {
  // O_NONBLOCK only so that opening a FIFO returns at once; the type check below refuses it.
  auto fd = platform::sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    if (fd.error().number == ENOENT) return std::optional<std::string>{};
    return platform::to_error(fd.error());
  }
  auto info = platform::sys::fstat(fd->get());
  if (!info) return platform::to_error(info.error());
  if (S_ISDIR(info->st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(info->st_mode)) return fail(os_error_text(EINVAL));

  // The size is only where reading starts: the file may have grown since it was examined.
  auto bytes = platform::sys::read_up_to(fd->get(), std::numeric_limits<std::uint64_t>::max(),
                                         static_cast<std::size_t>(info->st_size));
  if (!bytes) return platform::to_error(bytes.error());
  return std::optional<std::string>{std::move(*bytes)};
}

}  // namespace zentravo::terminals

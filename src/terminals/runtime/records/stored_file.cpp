#include "terminals/runtime/records/stored_file.hpp"

#include <cerrno>
#include <limits>

#include "common/os_error.hpp"
#include "platform/os/sys.hpp"

namespace zentravo::terminals {

Result<std::optional<std::string>> read_stored_file_if_exists(const std::filesystem::path& path) {
  // Non-blocking only so that opening a FIFO returns at once; the type check below refuses it.
  auto fd = platform::sys::open(path, {.no_follow = true, .non_blocking = true});
  if (!fd) {
    if (fd.error().number == ENOENT) return std::optional<std::string>{};
    return platform::to_error(fd.error());
  }
  auto info = platform::sys::fstat(fd->get());
  if (!info) return platform::to_error(info.error());
  if (info->kind == platform::sys::FileKind::directory) return fail(os_error_text(EISDIR));
  if (info->kind != platform::sys::FileKind::regular) return fail(os_error_text(EINVAL));

  // The size is only where reading starts: the file may have grown since it was examined.
  auto bytes = platform::sys::read_up_to(fd->get(), std::numeric_limits<std::uint64_t>::max(),
                                         static_cast<std::size_t>(info->size));
  if (!bytes) return platform::to_error(bytes.error());
  return std::optional<std::string>{std::move(*bytes)};
}

}  // namespace zentravo::terminals

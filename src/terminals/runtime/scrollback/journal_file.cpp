/*
 * Forwards each journal operation to one `platform::sys` call and passes its result back
 * unchanged. All opens go through `open_path`, and callers choose the order of writes and flushes.
 */
#include "terminals/runtime/scrollback/journal_file.hpp"

namespace zentravo::terminals::journal_file {
namespace {

using platform::sys::Access;
using platform::sys::OpenOptions;

// Both flags are set after the caller's options, so no open here can leave them out.
SysResult<platform::UniqueFd> open_path(const std::filesystem::path& path, OpenOptions options) {
  options.no_follow = true;
  options.non_blocking = true;
  return platform::sys::open(path, options);
}

}  // namespace

SysResult<platform::UniqueFd> open_for_append(const std::filesystem::path& path) {
  // In append mode each write lands at the current end, even after `set_length` has shortened the
  // file.
  return open_path(path, {.access = Access::write_only, .create = true, .append = true, .permissions = 0600});
}

SysResult<platform::UniqueFd> open_for_reading(const std::filesystem::path& path) {
  return open_path(path, {.access = Access::read_only});
}

SysResult<platform::UniqueFd> open_for_rewrite(const std::filesystem::path& path) {
  // Nothing is truncated on opening: the contents stay until `set_length` cuts them.
  return open_path(path, {.access = Access::write_only});
}

SysResult<FileStatus> status(int fd) {
  return platform::sys::fstat(fd);
}

SysResult<FileStatus> link_status(const std::filesystem::path& path) {
  // Describes a link itself, not its target, so a link never passes for a regular file.
  return platform::sys::lstat(path);
}

SysResult<void> set_mode(int fd, std::uint32_t permissions) {
  return platform::sys::fchmod(fd, permissions);
}

SysResult<void> set_length(int fd, std::uint64_t length) {
  return platform::sys::ftruncate(fd, length);
}

SysResult<void> write_all(int fd, std::string_view bytes) {
  return platform::sys::write_all(fd, bytes);
}

SysResult<void> flush_data(int fd) {
  // Covers the data and the file size needed to read it back, but not the folder entry of a new
  // file.
  return platform::sys::fdatasync(fd);
}

SysResult<void> flush(int fd) {
  return platform::sys::fsync(fd);
}

SysResult<std::string> read_up_to(int fd, std::uint64_t limit) {
  return platform::sys::read_up_to(fd, limit);
}

SysResult<void> remove(const std::filesystem::path& path) {
  return platform::sys::unlink(path);
}

SysResult<void> move(const std::filesystem::path& from, const std::filesystem::path& to) {
  return platform::sys::rename(from, to);
}

SysResult<void> flush_folder(const std::filesystem::path& folder) {
  // A folder's entries are flushed through a descriptor of the folder itself.
  auto fd = open_path(folder, {.directory = true});
  if (!fd) return fd.error();
  return flush(fd->get());
}

}  // namespace zentravo::terminals::journal_file

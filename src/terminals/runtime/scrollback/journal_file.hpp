#pragma once
// The file calls of the scrollback journals, in the form the journals need them. Failures are the
// platform's call errors, which the journal code words with its own texts. Every descriptor is
// close-on-exec, never follows a final symbolic link and is opened non-blocking, so a FIFO left in a
// journal's place cannot stall start-up or the output pump.
//
// Thread affinity: any thread; blocking.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/os/sys.hpp"
#include "platform/os/unique_fd.hpp"

namespace zentravo::terminals::journal_file {

using platform::SysError;
using platform::SysResult;

// Appending; the file is created with mode 0600 when missing.
SysResult<platform::UniqueFd> open_for_append(const std::filesystem::path& path);
SysResult<platform::UniqueFd> open_for_reading(const std::filesystem::path& path);
// Writing without creating.
SysResult<platform::UniqueFd> open_for_rewrite(const std::filesystem::path& path);

using platform::sys::FileKind;
using platform::sys::FileStatus;

SysResult<FileStatus> status(int fd);
SysResult<FileStatus> link_status(const std::filesystem::path& path);
SysResult<void> set_mode(int fd, std::uint32_t permissions);
SysResult<void> set_length(int fd, std::uint64_t length);
SysResult<void> write_all(int fd, std::string_view bytes);
SysResult<void> flush_data(int fd);
SysResult<void> flush(int fd);
// At most `limit` bytes from the current offset, fewer only at the end of the file.
SysResult<std::string> read_up_to(int fd, std::uint64_t limit);
SysResult<void> remove(const std::filesystem::path& path);
// Renames the entry itself, whatever it is (a link is not followed).
SysResult<void> move(const std::filesystem::path& from, const std::filesystem::path& to);
// Makes the folder's entries (a created or removed journal) survive a crash.
SysResult<void> flush_folder(const std::filesystem::path& folder);

}  // namespace zentravo::terminals::journal_file

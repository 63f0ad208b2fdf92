#pragma once
// The file calls of the scrollback journals, one thin wrapper each. Failures are error numbers, which
// the journal code words with its own texts. Every descriptor is close-on-exec, never follows a final
// symbolic link and is opened non-blocking, so a FIFO left in a journal's place cannot stall start-up or
// the output pump.
//
// Thread affinity: any thread; blocking.
#include <sys/stat.h>

#include <boost/system/result.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace zentravo::terminals::journal_file {

struct OsErrno {
  int number = 0;
};
[[noreturn]] void throw_exception_from_error(const OsErrno& e, const boost::source_location&);

template <class T = void>
using SysResult = boost::system::result<T, OsErrno>;

// Appending; the file is created with mode 0600 when missing.
SysResult<platform::UniqueFd> open_for_append(const std::filesystem::path& path);
SysResult<platform::UniqueFd> open_for_reading(const std::filesystem::path& path);
// Writing without creating.
SysResult<platform::UniqueFd> open_for_rewrite(const std::filesystem::path& path);

SysResult<struct stat> status(int fd);                                  // fstat
SysResult<struct stat> link_status(const std::filesystem::path& path);  // lstat
SysResult<void> set_mode(int fd, mode_t mode);                          // fchmod
SysResult<void> set_length(int fd, std::uint64_t length);               // ftruncate
SysResult<void> write_all(int fd, std::string_view bytes);
SysResult<void> flush_data(int fd);  // fdatasync
SysResult<void> flush(int fd);       // fsync
// At most `limit` bytes from the current offset, fewer only at the end of the file.
SysResult<std::string> read_up_to(int fd, std::uint64_t limit);
SysResult<void> remove(const std::filesystem::path& path);  // unlink
// Makes the folder's entries (a created or removed journal) survive a crash.
SysResult<void> flush_folder(const std::filesystem::path& folder);

// Test seam. While a hook is set, every `write_all` and `flush_data` asks it first; an answer with a
// non-zero `error` makes the call fail with that error number after writing `bytes_first` of its bytes
// for real, as a disk that fills up mid-write does. Set it only while no journal is being written.
enum class Call { write, flush_data };
struct InjectedFailure {
  int error = 0;
  std::size_t bytes_first = 0;
};
void set_failure_hook(std::function<InjectedFailure(Call)> hook);

}  // namespace zentravo::terminals::journal_file

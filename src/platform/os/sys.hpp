#pragma once
// The system calls the rest of the system makes, each wrapped once. A failure is a value that names the
// call and carries its errno; modules turn it into their own texts at their edge (`error_text` gives the
// system's wording, "No such file or directory (os error 2)"). Every descriptor opened here is
// close-on-exec, and every call that can be interrupted is retried on EINTR.
//
// Thread affinity: any thread; blocking calls block.
#include <boost/system/result.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/os/signals.hpp"
#include "platform/os/unique_fd.hpp"

namespace zentravo::platform {

struct SysError {
  const char* call = "";  // the wrapped call's name, e.g. "open"
  int number = 0;         // its errno
};

// Only reached when a caller asks for the value of a failed call: a programming error.
[[noreturn]] void throw_exception_from_error(const SysError& e, const boost::source_location&);

template <class T = void>
using SysResult = ResultOf<T, SysError>;

// "… (os error N)", the text the system shows for a failed call.
std::string error_text(const SysError& e);
// The same text as the system's error value, for modules whose results carry texts.
Error to_error(const SysError& e);

namespace sys {

// This process's standard input, which it was started with open.
inline constexpr int kStandardInput = 0;

enum class Access { read_only, write_only, read_write };

// How `open` opens a file. The fields name the open(2) flags of the same meaning, in the order a call
// lists them (`{.access = Access::write_only, .create = true, .permissions = 0600}`).
struct OpenOptions {
  Access access = Access::read_only;
  bool create = false;        // made when missing, with `permissions` (less the umask)
  bool truncate = false;      // emptied when it exists
  bool append = false;        // every write goes to the end
  bool directory = false;     // only a folder opens
  bool no_follow = false;     // a symbolic link as the last step is refused
  bool non_blocking = false;  // a FIFO opens at once instead of waiting for a writer
  std::uint32_t permissions = 0;
};

enum class FileKind { regular, directory, symbolic_link, other };

// What the system reads of a file's status.
struct FileStatus {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  std::uint32_t permissions = 0;  // the mode's permission bits, 07777 at most
  std::uint32_t owner = 0;        // the owning user's id
  std::uint64_t device = 0;       // with `inode`, names the file whatever path reached it
  std::uint64_t inode = 0;
};

// open(2), always close-on-exec.
SysResult<UniqueFd> open(const std::filesystem::path& path, const OpenOptions& options = {});
// openat(2) relative to a folder descriptor, always close-on-exec.
SysResult<UniqueFd> open_at(int folder_fd, const char* name, const OpenOptions& options = {});

// One read(2) of at most `buffer.size()` bytes; 0 is the end of the file.
SysResult<std::size_t> read(int fd, std::span<char> buffer);
// Reads until the end of the file or `limit` bytes, whichever comes first. Files of /proc report a size
// of 0, so nothing here trusts a size; `expected_size` only spares the copies of a growing buffer.
SysResult<std::string> read_up_to(int fd, std::uint64_t limit, std::size_t expected_size = 0);
// Writes every byte, through short writes.
SysResult<void> write_all(int fd, std::string_view bytes);

SysResult<FileStatus> fstat(int fd);
SysResult<FileStatus> lstat(const std::filesystem::path& path);
SysResult<FileStatus> stat(const std::filesystem::path& path);
SysResult<void> fchmod(int fd, std::uint32_t permissions);
SysResult<void> ftruncate(int fd, std::uint64_t length);
SysResult<void> fsync(int fd);
SysResult<void> fdatasync(int fd);
SysResult<void> unlink(const std::filesystem::path& path);
SysResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
// Closes and reports the close's own error: on some file systems a write error surfaces only there.
SysResult<void> close(UniqueFd fd);
// readlink(2) relative to a folder descriptor (AT_FDCWD for none), byte for byte, up to 64 KiB.
SysResult<std::string> read_link_at(int folder_fd, const char* name);

// kill(2). `Signal::none` asks whether the process exists.
SysResult<void> kill(ProcessId pid, Signal signal);

enum class Blocking { blocking, non_blocking };
// accept4(2), always close-on-exec; the accepted socket blocks or not as `mode` says.
SysResult<UniqueFd> accept(int listener_fd, Blocking mode);

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
// pipe2(2) with O_CLOEXEC.
SysResult<Pipe> pipe();

}  // namespace sys

namespace sys::testing {

// A failure to inject into a wrapped call: a non-zero `error` makes the call fail with that errno. A
// write first writes `bytes_first` of its bytes for real, as a disk that fills up mid-write does.
struct InjectedFailure {
  int error = 0;
  std::size_t bytes_first = 0;
};

// Test seam. While a hook is set, every wrapped call asks it first, by the call's name ("write" for a
// whole `write_all`, "fdatasync", "open", …). Counting calls inside the hook fails the n-th one.
using FailureHook = std::function<InjectedFailure(std::string_view call)>;
void set_failure_hook(FailureHook hook);

}  // namespace sys::testing

}  // namespace zentravo::platform

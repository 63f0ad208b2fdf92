/*
 * Answers questions about processes and the system by opening entries of /proc, reading them and
 * parsing their text. A process is named either by its pid, which builds a fresh path for each
 * call, or by the folder descriptor from `open_process`; both forms meet in the helpers ending in
 * `_at`, where AT_FDCWD takes the folder's place for absolute paths. For the stat and boot time
 * readers, a failed system call is a SysError, while text that was read but does not parse is an
 * empty optional.
 */
#include "platform/os/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "common/unique_handle.hpp"

namespace zentravo::platform::proc {
namespace {

constexpr std::size_t kStatLimit = 8192;
constexpr std::size_t kSystemStatLimit = std::size_t{1} << 20;
constexpr std::size_t kCommandLineLimit = std::size_t{1} << 20;

// Accepts digits only, over the whole text: "42" gives 42, while "", "-1", "4x" and a number past
// 64 bits give none.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10U, &value) ||
        __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

SysResult<std::string> read_file_at(int folder_fd, const char* name, std::size_t limit) {
  auto fd = sys::open_at(folder_fd, name);
  if (!fd) return fd.error();
  return sys::read_up_to(fd->get(), limit);
}

// The line is "pid (comm) state ppid pgrp session ... starttime ...". comm is the raw process name,
// which may itself hold spaces and parentheses, so the fields are counted from the last ')'.
std::optional<ProcessStat> parse_stat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  // Field 22, the start time, is the last one needed; it sits at index 19, so 20 fields are enough
  // and the rest of the line is left unsplit.
  while (fields.size() < 20) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  // The first number in each index is the field's place in the whole line, counted from 1; the 3
  // is the place of the state, which is fields[0].
  const auto group = parse_decimal(fields[5 - 3]);
  const auto session = parse_decimal(fields[6 - 3]);
  const auto start = parse_decimal(fields[22 - 3]);
  if (!group || !session || !start || *group > UINT32_MAX || *session > UINT32_MAX) return std::nullopt;
  ProcessStat out;
  out.state = fields[0][0];
  out.process_group = static_cast<std::uint32_t>(*group);
  out.session = static_cast<std::uint32_t>(*session);
  out.start_ticks = *start;
  return out;
}

SysResult<std::optional<ProcessStat>> read_stat_at(int folder_fd, const char* name) {
  auto text = read_file_at(folder_fd, name, kStatLimit);
  if (!text) return text.error();
  return parse_stat(*text);
}

using FolderListing = UniqueHandle<DIR, ::closedir>;

SysResult<FolderListing> open_listing(int folder_fd, const char* name) {
  auto fd = sys::open_at(folder_fd, name, {.directory = true});
  if (!fd) return SysError{"opendir", fd.error().number};
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return SysError{"opendir", errno};
  // Released only after fdopendir succeeded: from then on closedir closes the descriptor, and a
  // second owner would close it twice. On the failure path above, `fd` still closes it.
  ignore_result(fd->release(), "the listing owns the descriptor now");
  return FolderListing(dir);
}

// The task folder has one entry per thread, and the main thread's id equals the pid, so any other
// name means a further thread. A folder that cannot be opened answers false, the same as a single
// thread.
bool has_other_threads_at(int folder_fd, const char* task_folder, std::uint32_t pid) {
  auto listing = open_listing(folder_fd, task_folder);
  if (!listing) return false;
  const std::string self = std::to_string(pid);
  while (const dirent* entry = ::readdir(listing->get())) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != ".." && name != self) return true;
  }
  return false;
}

}  // namespace

bool ProcessStat::has_ended() const {
  return state == 'Z' || state == 'X' || state == 'x';
}

// The descriptor stays tied to this very process: once it is gone, reads through the folder fail
// even if the pid has been given to a new one. Calls that must agree on one process should share
// it rather than repeat the pid.
SysResult<UniqueFd> open_process(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid);
  return sys::open(path, {.directory = true});
}

SysResult<std::optional<ProcessStat>> read_stat(const UniqueFd& process_folder) {
  return read_stat_at(process_folder.get(), "stat");
}

SysResult<std::optional<ProcessStat>> read_stat(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  return read_stat_at(AT_FDCWD, path.c_str());
}

bool has_other_threads(const UniqueFd& process_folder, std::uint32_t pid) {
  return has_other_threads_at(process_folder.get(), "task", pid);
}

bool has_other_threads(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/task";
  return has_other_threads_at(AT_FDCWD, path.c_str(), pid);
}

SysResult<std::string> read_executable(const UniqueFd& process_folder) {
  return sys::read_link_at(process_folder.get(), "exe");
}

SysResult<bool> environment_holds(const UniqueFd& process_folder, std::string_view entry) {
  auto fd = sys::open_at(process_folder.get(), "environ");
  if (!fd) return fd.error();
  // Entries end with NUL. Only the start of the current entry is kept, up to one byte more than `entry`:
  // enough to tell a match from a longer entry.
  std::string current;
  // Set once the current entry has outgrown `entry`; its remaining bytes are then skipped up to
  // the NUL. With `entry` "A=1", the text "A=12" is overlong at its fourth byte and cannot match.
  // Both this and `current` live outside the read loop, because an entry may be split between two
  // reads.
  bool overlong = false;
  char buffer[65536];
  for (;;) {
    auto n = sys::read(fd->get(), std::span<char>(buffer, sizeof buffer));
    if (!n) return n.error();
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n; ++i) {
      if (buffer[i] == '\0') {
        if (!overlong && current == entry) return true;
        current.clear();
        overlong = false;
      } else if (!overlong) {
        current.push_back(buffer[i]);
        overlong = current.size() > entry.size();
      }
    }
  }
  // The text may end without a closing NUL, so the last entry is compared here.
  return !overlong && !current.empty() && current == entry;
}

SysResult<std::vector<std::uint32_t>> list_pids() {
  auto listing = open_listing(AT_FDCWD, "/proc");
  if (!listing) return listing.error();
  std::vector<std::uint32_t> pids;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // it must be cleared before each call to tell them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing->get());
    if (entry == nullptr) {
      if (errno != 0) return SysError{"readdir", errno};
      break;
    }
    // Names that are not wholly digits, such as "self" or "stat", are not processes and are passed
    // over.
    const auto pid = parse_decimal(entry->d_name);
    if (pid && *pid <= UINT32_MAX) pids.push_back(static_cast<std::uint32_t>(*pid));
  }
  return pids;
}

SysResult<std::optional<std::uint64_t>> boot_time_seconds() {
  auto text = read_file_at(AT_FDCWD, "/proc/stat", kSystemStatLimit);
  if (!text) return text.error();
  std::string_view lines(*text);
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    // A btime line whose value is not a plain number gives none, just as a text without that line
    // does.
    if (line.substr(0, 6) == "btime ") return parse_decimal(line.substr(6));
    if (end == std::string_view::npos) break;
    lines.remove_prefix(end + 1);
  }
  return std::optional<std::uint64_t>();
}

std::uint64_t clock_ticks_per_second() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // Zero means the system gave no rate, so a caller must check for it before dividing by the
  // result.
  return ticks > 0 ? static_cast<std::uint64_t>(ticks) : 0;
}

SysResult<std::string> own_executable() {
  return sys::read_link_at(AT_FDCWD, "/proc/self/exe");
}

namespace {

SysResult<std::vector<std::string>> read_command_line_at(int folder_fd, const char* name) {
  auto text = read_file_at(folder_fd, name, kCommandLineLimit);
  if (!text) return text.error();
  std::vector<std::string> args;
  std::string_view rest(*text);
  // Each argument ends with a NUL, so "ls", NUL, "-l", NUL gives two, and two NULs in a row keep
  // an empty argument in its place. A last piece without a NUL still counts, and an empty text
  // gives an empty list.
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

}  // namespace

SysResult<std::vector<std::string>> read_command_line(const UniqueFd& process_folder) {
  return read_command_line_at(process_folder.get(), "cmdline");
}

SysResult<std::vector<std::string>> own_command_line() {
  return read_command_line_at(AT_FDCWD, "/proc/self/cmdline");
}

}  // namespace zentravo::platform::proc

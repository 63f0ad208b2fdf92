#include "terminals/watchdog/process_identity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/os_error.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace zentravo::terminals {
namespace {

constexpr std::string_view kMalformed = "terminal process start identity was malformed";
constexpr std::string_view kExecutableUnavailable = "terminal process executable identity was unavailable";
constexpr std::string_view kInspectFailed = "could not inspect terminal process identity: ";

// 0001-01-01 to 1970-01-01 in 100 ns ticks.
constexpr std::uint64_t kUnixEpochTicks = 621355968000000000ULL;
constexpr std::uint64_t kTicksPerSecond = 10000000ULL;

bool is_ours_to_probe(std::uint32_t id) {
  return id >= 2 && id <= static_cast<std::uint32_t>(INT32_MAX);
}

struct FileRead {
  std::string bytes;
  int error = 0;  // errno of the failing call, 0 on success
};

// /proc files report a size of 0, so they are read to end of file; `cap` bounds a misbehaving file.
FileRead read_file_at(int dir_fd, const char* name, std::size_t cap) {
  FileRead result;
  platform::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    result.error = errno;
    return result;
  }
  char buf[4096];
  while (result.bytes.size() < cap) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
      return result;
    }
    if (n == 0) break;
    result.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return result;
}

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

struct StatFields {
  char state = '?';
  std::uint32_t process_group = 0;
  std::uint32_t session = 0;
  std::uint64_t start_ticks = 0;  // field 22, clock ticks since boot
};

// /proc/PID/stat is "pid (comm) state ppid pgrp session ... starttime ...". comm is the raw process
// name, which may itself hold spaces and parentheses, so the fields are counted from the last ')'.
std::optional<StatFields> parse_stat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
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
  const auto group = parse_decimal(fields[5 - 3]);
  const auto session = parse_decimal(fields[6 - 3]);
  const auto start = parse_decimal(fields[22 - 3]);
  if (!group || !session || !start || *group > UINT32_MAX || *session > UINT32_MAX) return std::nullopt;
  StatFields out;
  out.state = fields[0][0];
  out.process_group = static_cast<std::uint32_t>(*group);
  out.session = static_cast<std::uint32_t>(*session);
  out.start_ticks = *start;
  return out;
}

bool is_dead_state(char state) {
  return state == 'Z' || state == 'X' || state == 'x';
}

// A thread-group leader that called pthread_exit shows as a zombie while its other threads still run;
// that process has not ended. Any task beside the leader means it still lives.
// `base_fd` and `task_dir` name the process's task folder: /proc and "PID/task", or /proc/PID and "task".
bool has_other_live_tasks_at(int base_fd, const std::string& task_dir, std::uint32_t pid) {
  const int fd = ::openat(base_fd, task_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool other = false;
  const std::string self = std::to_string(pid);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != ".." && name != self) {
      other = true;
      break;
    }
  }
  ::closedir(dir);
  return other;
}

bool has_other_live_tasks(int proc_fd, std::uint32_t pid) {
  return has_other_live_tasks_at(proc_fd, std::to_string(pid) + "/task", pid);
}

platform::UniqueFd open_proc() {
  return platform::UniqueFd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

DirPtr open_proc_listing() {
  platform::UniqueFd fd = open_proc();
  if (!fd) return nullptr;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return nullptr;
  fd.release();  // the DIR owns it now
  return DirPtr(dir);
}

// kill(2) with the null signal: existence only, nothing is delivered. ESRCH is the one proof of absence;
// EPERM means the target exists but belongs to someone else.
ProcessLiveness probe(pid_t target) {
  if (::kill(target, 0) == 0 || errno == EPERM) return ProcessLiveness::alive;
  return errno == ESRCH ? ProcessLiveness::gone : ProcessLiveness::undetermined;
}

std::optional<StatFields> read_stat_at(int proc_fd, std::uint32_t pid, int* error) {
  const std::string name = std::to_string(pid) + "/stat";
  FileRead stat = read_file_at(proc_fd, name.c_str(), 8192);
  if (stat.error != 0) {
    if (error != nullptr) *error = stat.error;
    return std::nullopt;
  }
  if (error != nullptr) *error = 0;
  return parse_stat(stat.bytes);
}

constexpr std::string_view kIncomplete = "terminal process identity was incomplete";
constexpr std::string_view kIdentityChanged =
    "terminal process identity changed; refusing to signal a possibly reused process group";
constexpr std::string_view kStopFailed = "could not stop watched process tree";
constexpr std::string_view kStopUnconfirmed = "could not confirm the watched process group stopped";
constexpr std::size_t kMaxExecutableBytes = 16384;

// Membership goes by group and session id only. The kernel keeps a pid number out of circulation while
// any process still carries it as its group or session id, so those can only name the recorded tree (or,
// once all of it is gone, a new tree whose leader the identity check refuses). A bare pid equal to the
// id proves nothing: the supervisor may be gone and its pid handed to an unrelated process.
bool is_tree_member(const StatFields& stat, std::uint32_t group_id) {
  return stat.process_group == group_id || stat.session == group_id;
}

// The live members of the tree under `group_id`, the calling process left out. Fails with the system's
// text when /proc cannot be listed.
Result<std::vector<std::uint32_t>> list_tree_members(std::uint32_t group_id) {
  DirPtr dir = open_proc_listing();
  if (!dir) return fail(os_error_text(errno));
  const int proc_fd = ::dirfd(dir.get());
  const std::uint32_t self = platform::current_process_id();
  std::vector<std::uint32_t> members;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(os_error_text(errno));
      break;
    }
    const auto pid = parse_decimal(entry->d_name);
    if (!pid || *pid > static_cast<std::uint64_t>(INT32_MAX) || *pid < 2) continue;
    const auto id = static_cast<std::uint32_t>(*pid);
    if (id == self) continue;
    const auto stat = read_stat_at(proc_fd, id, nullptr);
    if (!stat || !is_tree_member(*stat, group_id)) continue;
    if (is_dead_state(stat->state) && !has_other_live_tasks(proc_fd, id)) continue;
    members.push_back(id);
  }
  return members;
}

// Signals one member through a pidfd taken before its membership is read again, so a pid reused between
// the listing and the signal is never hit: the pidfd either names the process whose stat was just
// checked, or one that has already ended.
platform::SignalResult signal_member(std::uint32_t id, std::uint32_t group_id, int signal) {
  platform::ProcessHandle handle = platform::open_process_handle(static_cast<pid_t>(id));
  if (!handle.fd && handle.error == ESRCH) return {platform::SignalOutcome::no_such_process, ESRCH};
  const platform::UniqueFd proc = open_proc();
  if (!proc) return {platform::SignalOutcome::failed, errno};
  const auto stat = read_stat_at(proc.get(), id, nullptr);
  if (!stat || !is_tree_member(*stat, group_id)) return {platform::SignalOutcome::no_such_process, ESRCH};
  return platform::signal_process_handle(handle, signal);
}

// The polite or forced stop request to every member. Fails when a member could not be signalled and
// the tree still lives, or when the tree could not be found at all and signalling the group failed.
Result<void> signal_tree(std::uint32_t group_id, int signal) {
  const auto members = list_tree_members(group_id);
  if (!members) {
    // Without a listing, only the process group itself can be addressed, and not when the caller is in
    // it: the caller is never a target.
    if (platform::current_process_group() == group_id) {
      return fail(std::string(kStopFailed) + ": " + members.error().text);
    }
    const auto sent = platform::signal_process_group(static_cast<pid_t>(group_id), signal);
    if (sent.outcome == platform::SignalOutcome::failed) {
      return fail(std::string(kStopFailed) + ": " + members.error().text);
    }
    return {};
  }
  bool refused = false;
  for (const std::uint32_t id : *members) {
    if (signal_member(id, group_id, signal).outcome == platform::SignalOutcome::failed) refused = true;
  }
  if (refused && process_group_liveness(group_id) != ProcessLiveness::gone) {
    return fail(std::string(kStopFailed));
  }
  return {};
}

// Polls until the tree is proven gone or `limit` has passed; true when it is gone. A tree whose
// liveness cannot be determined counts as still running.
bool wait_until_tree_gone(std::uint32_t group_id, std::chrono::milliseconds limit,
                          std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (process_group_liveness(group_id) == ProcessLiveness::gone) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace

ProcessLiveness process_liveness(std::uint32_t pid) {
  if (!is_ours_to_probe(pid)) return ProcessLiveness::gone;
  const ProcessLiveness first = probe(static_cast<pid_t>(pid));
  if (first != ProcessLiveness::alive) return first;

  // kill(2) also succeeds for a zombie, which has ended; only /proc tells the two apart.
  const platform::UniqueFd proc = open_proc();
  if (!proc) return ProcessLiveness::undetermined;
  int error = 0;
  const auto stat = read_stat_at(proc.get(), pid, &error);
  if (!stat) {
    // Reaped between the two looks, or /proc that does not show it (not the host's /proc).
    if (error == ENOENT || error == ESRCH) {
      return probe(static_cast<pid_t>(pid)) == ProcessLiveness::gone ? ProcessLiveness::gone
                                                                     : ProcessLiveness::undetermined;
    }
    return ProcessLiveness::undetermined;
  }
  if (is_dead_state(stat->state) && !has_other_live_tasks(proc.get(), pid)) return ProcessLiveness::gone;
  return ProcessLiveness::alive;
}

ProcessLiveness process_group_liveness(std::uint32_t group_id) {
  if (!is_ours_to_probe(group_id)) return ProcessLiveness::gone;
  const auto group = static_cast<pid_t>(group_id);
  const std::uint32_t self = platform::current_process_id();
  // The caller is never part of the tree it asks about; when it sits in that group itself, asking the
  // kernel about the whole group would only ever find the caller.
  const bool caller_in_group = platform::current_process_group() == group_id;

  // The common case, a leader that still runs, needs no pass over the whole process table (the crash
  // watchdog asks ten times a second).
  const platform::UniqueFd proc = open_proc();
  if (proc && group_id != self) {
    const auto leader = read_stat_at(proc.get(), group_id, nullptr);
    if (leader && is_tree_member(*leader, group_id) && !is_dead_state(leader->state)) {
      return ProcessLiveness::alive;
    }
  }

  DirPtr dir = open_proc_listing();
  if (!dir) {
    // Without /proc only the leader and the group can be asked about, zombies included.
    const ProcessLiveness leader = group_id == self ? ProcessLiveness::gone : probe(group);
    const ProcessLiveness members = caller_in_group ? ProcessLiveness::gone : probe(-group);
    if (leader == ProcessLiveness::gone && members == ProcessLiveness::gone) return ProcessLiveness::gone;
    return ProcessLiveness::undetermined;
  }
  const int proc_fd = ::dirfd(dir.get());
  bool unreadable = false;
  bool zombie_member = false;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return ProcessLiveness::undetermined;
      break;
    }
    const auto pid = parse_decimal(entry->d_name);
    if (!pid || *pid > UINT32_MAX) continue;
    const auto id = static_cast<std::uint32_t>(*pid);
    if (id == self) continue;
    int error = 0;
    const auto stat = read_stat_at(proc_fd, id, &error);
    if (!stat) {
      // A process that ended while the listing was read is simply not a member any more.
      if (error != ENOENT && error != ESRCH) unreadable = true;
      continue;
    }
    if (!is_tree_member(*stat, group_id)) continue;
    if (!is_dead_state(stat->state) || has_other_live_tasks(proc_fd, id)) return ProcessLiveness::alive;
    zombie_member = true;
  }
  // A member that forked and exited while the listing was read can leave its child behind a position
  // already passed; the group probe catches that child (it also counts zombies, which were seen above).
  const ProcessLiveness members = caller_in_group ? ProcessLiveness::gone : probe(-group);
  if (members == ProcessLiveness::undetermined) return ProcessLiveness::undetermined;
  if (members == ProcessLiveness::alive && !zombie_member) return ProcessLiveness::alive;
  return unreadable ? ProcessLiveness::undetermined : ProcessLiveness::gone;
}

bool is_process_alive(std::uint32_t pid) {
  return process_liveness(pid) != ProcessLiveness::gone;
}

Result<ProcessIdentity> query_process_identity(std::uint32_t pid) {
  if (!is_ours_to_probe(pid)) return fail(std::string(kMalformed));

  // Every later read goes through this descriptor, which stays bound to this one process: once it has
  // been reaped, reads through it fail even if the pid has been handed to a new process meanwhile, so
  // the start time and the executable cannot come from two different processes.
  const std::string path = "/proc/" + std::to_string(pid);
  const platform::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT || errno == ESRCH) return fail(std::string(kMalformed));
    return fail(std::string(kInspectFailed) + os_error_text(errno));
  }
  const FileRead stat_file = read_file_at(dir.get(), "stat", 8192);
  if (stat_file.error == ENOENT || stat_file.error == ESRCH) return fail(std::string(kMalformed));
  if (stat_file.error != 0) return fail(std::string(kInspectFailed) + os_error_text(stat_file.error));
  const auto stat = parse_stat(stat_file.bytes);
  if (!stat) return fail(std::string(kMalformed));
  // A zombie has exited: like a process that is gone, it has no start identity left to prove.
  if (is_dead_state(stat->state) && !has_other_live_tasks_at(dir.get(), "task", pid)) {
    return fail(std::string(kMalformed));
  }

  std::string executable;
  for (std::size_t size = 256; size <= 65536; size *= 2) {
    std::string buf(size, '\0');
    const ssize_t n = ::readlinkat(dir.get(), "exe", buf.data(), buf.size());
    if (n < 0) return fail(std::string(kExecutableUnavailable));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      executable = std::move(buf);
      break;
    }
  }
  if (executable.empty()) return fail(std::string(kExecutableUnavailable));

  const platform::UniqueFd root(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(std::string(kInspectFailed) + os_error_text(errno));
  const FileRead system_stat = read_file_at(root.get(), "stat", std::size_t{1} << 20);
  if (system_stat.error != 0) return fail(std::string(kInspectFailed) + os_error_text(system_stat.error));
  std::optional<std::uint64_t> boot_seconds;
  std::string_view lines(system_stat.bytes);
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    if (line.substr(0, 6) == "btime ") {
      boot_seconds = parse_decimal(line.substr(6));
      break;
    }
    if (end == std::string_view::npos) break;
    lines.remove_prefix(end + 1);
  }
  const long clock_ticks = ::sysconf(_SC_CLK_TCK);
  if (!boot_seconds || clock_ticks <= 0) return fail(std::string(kMalformed));

  // starttime·10^7/hz, split into whole seconds and the remainder so no step can overflow; the sum is
  // checked because a corrupt btime could still push it past 64 bits.
  const auto hz = static_cast<std::uint64_t>(clock_ticks);
  std::uint64_t since_boot = 0;
  std::uint64_t boot = 0;
  std::uint64_t started_at = 0;
  if (__builtin_mul_overflow(stat->start_ticks / hz, kTicksPerSecond, &since_boot) ||
      __builtin_add_overflow(since_boot, (stat->start_ticks % hz) * kTicksPerSecond / hz, &since_boot) ||
      __builtin_mul_overflow(*boot_seconds, kTicksPerSecond, &boot) ||
      __builtin_add_overflow(kUnixEpochTicks, boot, &started_at) ||
      __builtin_add_overflow(started_at, since_boot, &started_at)) {
    return fail(std::string(kMalformed));
  }

  ProcessIdentity identity;
  identity.process_id = pid;
  identity.process_group_id = stat->process_group;
  identity.started_at = started_at;
  identity.executable = std::move(executable);
  return identity;
}

bool process_identity_matches(const ProcessIdentity& identity) {
  const auto live = query_process_identity(identity.process_id);
  return live && *live == identity;
}

}  // namespace zentravo::terminals

namespace zentravo::terminals {

bool is_identity_complete(const ProcessIdentity& identity) {
  return identity.process_id > 1 && identity.process_group_id > 1 && identity.started_at != 0 &&
         !identity.executable.empty() && identity.executable.size() <= kMaxExecutableBytes &&
         identity.executable.find('\0') == std::string::npos;
}

Result<ProcessIdentity> wait_for_process_identity(std::uint32_t pid) {
  constexpr auto kLimit = std::chrono::seconds(2);
  constexpr auto kInterval = std::chrono::milliseconds(10);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  // A process cannot change its own group behind its back, so reading oneself is settled at once.
  const bool self = pid == platform::current_process_id();
  for (;;) {
    auto reading = query_process_identity(pid);
    const bool expired = std::chrono::steady_clock::now() >= deadline;
    if (reading) {
      if (!is_identity_complete(*reading)) return fail(std::string(kIncomplete));
      if (self || reading->process_group_id == reading->process_id || expired) return reading;
    } else if (expired) {
      return reading.error();
    }
    std::this_thread::sleep_for(kInterval);
  }
}

Result<void> stop_process_tree(std::uint32_t group_id, const TreeStopLimits& limits) {
  if (process_group_liveness(group_id) == ProcessLiveness::gone) return {};
  if (auto polite = signal_tree(group_id, SIGTERM); !polite) return polite;
  if (wait_until_tree_gone(group_id, limits.polite_wait, limits.poll_interval)) return {};
  if (auto forced = signal_tree(group_id, SIGKILL); !forced) return forced;
  if (wait_until_tree_gone(group_id, limits.forced_wait, limits.poll_interval)) return {};
  return fail(std::string(kStopUnconfirmed));
}

Result<void> stop_verified_process_tree(const ProcessIdentity& identity, const TreeStopLimits& limits) {
  // Only proof of absence ends here; a tree whose liveness cannot be read is treated as running, so its
  // stop is attempted and a failure reported rather than success claimed.
  if (process_group_liveness(identity.process_group_id) == ProcessLiveness::gone) return {};
  if (!process_identity_matches(identity)) return fail(std::string(kIdentityChanged));
  return stop_process_tree(identity.process_group_id, limits);
}

}  // namespace zentravo::terminals

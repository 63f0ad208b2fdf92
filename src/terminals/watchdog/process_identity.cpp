#include "terminals/watchdog/process_identity.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os/proc.hpp"
#include "platform/os/process.hpp"
#include "platform/os/sys.hpp"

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

// kill(2) with the null signal: existence only, nothing is delivered. ESRCH is the one proof of absence;
// EPERM means the target exists but belongs to someone else.
ProcessLiveness probe(platform::ProcessId target) {
  const auto sent = platform::sys::kill(target, platform::Signal::none);
  if (sent || sent.error().number == EPERM) return ProcessLiveness::alive;
  return sent.error().number == ESRCH ? ProcessLiveness::gone : ProcessLiveness::undetermined;
}

bool is_reaped(const platform::SysError& e) {
  return e.number == ENOENT || e.number == ESRCH;
}

// Ended, and no other thread of it still runs.
bool has_ended(const platform::proc::ProcessStat& stat, std::uint32_t pid) {
  return stat.has_ended() && !platform::proc::has_other_threads(pid);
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
bool is_tree_member(const platform::proc::ProcessStat& stat, std::uint32_t group_id) {
  return stat.process_group == group_id || stat.session == group_id;
}

// The live members of the tree under `group_id`, the calling process left out. Fails with the system's
// text when /proc cannot be listed.
Result<std::vector<std::uint32_t>> list_tree_members(std::uint32_t group_id) {
  const auto pids = platform::proc::list_pids();
  if (!pids) return platform::to_error(pids.error());
  const std::uint32_t self = platform::current_process_id();
  std::vector<std::uint32_t> members;
  for (const std::uint32_t id : *pids) {
    if (id > static_cast<std::uint32_t>(INT32_MAX) || id < 2 || id == self) continue;
    const auto stat = platform::proc::read_stat(id);
    if (!stat || !*stat || !is_tree_member(**stat, group_id)) continue;
    if (has_ended(**stat, id)) continue;
    members.push_back(id);
  }
  return members;
}

// Signals one member through a pidfd taken before its membership is read again, so a pid reused between
// the listing and the signal is never hit: the pidfd either names the process whose stat was just
// checked, or one that has already ended.
platform::SysResult<void> signal_member(std::uint32_t id, std::uint32_t group_id, platform::Signal signal) {
  auto handle = platform::open_process_handle(static_cast<platform::ProcessId>(id));
  if (!handle && handle.error().number == ESRCH) return handle.error();
  const auto stat = platform::proc::read_stat(id);
  if (!stat && !is_reaped(stat.error())) return stat.error();
  if (!stat || !*stat || !is_tree_member(**stat, group_id)) return platform::SysError{"kill", ESRCH};
  if (!handle) return handle.error();
  return platform::signal_process_handle(*handle, signal);
}

// A signal that failed for any reason but the target's absence.
bool was_refused(const platform::SysResult<void>& sent) {
  return !sent && sent.error().number != ESRCH;
}

// The polite or forced stop request to every member. Fails when a member could not be signalled and
// the tree still lives, or when the tree could not be found at all and signalling the group failed.
Result<void> signal_tree(std::uint32_t group_id, platform::Signal signal) {
  const auto members = list_tree_members(group_id);
  if (!members) {
    // Without a listing, only the process group itself can be addressed, and not when the caller is in
    // it: the caller is never a target.
    if (platform::current_process_group() == group_id) {
      return fail(std::string(kStopFailed) + ": " + members.error().text);
    }
    const auto sent = platform::signal_process_group(static_cast<platform::ProcessId>(group_id), signal);
    if (was_refused(sent)) {
      return fail(std::string(kStopFailed) + ": " + members.error().text);
    }
    return {};
  }
  bool refused = false;
  for (const std::uint32_t id : *members) {
    if (was_refused(signal_member(id, group_id, signal))) refused = true;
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
  const ProcessLiveness first = probe(static_cast<platform::ProcessId>(pid));
  if (first != ProcessLiveness::alive) return first;

  // kill(2) also succeeds for a zombie, which has ended; only the process table tells the two apart.
  const auto stat = platform::proc::read_stat(pid);
  if (!stat) {
    // Reaped between the two looks, or a process table that does not show it (not the host's).
    if (is_reaped(stat.error())) {
      return probe(static_cast<platform::ProcessId>(pid)) == ProcessLiveness::gone
                 ? ProcessLiveness::gone
                 : ProcessLiveness::undetermined;
    }
    return ProcessLiveness::undetermined;
  }
  if (!*stat) return ProcessLiveness::undetermined;
  return has_ended(**stat, pid) ? ProcessLiveness::gone : ProcessLiveness::alive;
}

namespace {

// Without a listing of the process table only the leader and the group can be asked about, zombies
// included.
ProcessLiveness group_liveness_without_listing(std::uint32_t group_id, bool caller_in_group) {
  const auto group = static_cast<platform::ProcessId>(group_id);
  const ProcessLiveness leader =
      group_id == platform::current_process_id() ? ProcessLiveness::gone : probe(group);
  const ProcessLiveness members = caller_in_group ? ProcessLiveness::gone : probe(-group);
  if (leader == ProcessLiveness::gone && members == ProcessLiveness::gone) return ProcessLiveness::gone;
  return ProcessLiveness::undetermined;
}

bool leader_still_runs(std::uint32_t group_id) {
  const auto leader = platform::proc::read_stat(group_id);
  return leader && *leader && is_tree_member(**leader, group_id) && !(*leader)->has_ended();
}

}  // namespace

ProcessLiveness process_group_liveness(std::uint32_t group_id) {
  if (!is_ours_to_probe(group_id)) return ProcessLiveness::gone;
  const std::uint32_t self = platform::current_process_id();
  // The caller is never part of the tree it asks about; when it sits in that group itself, asking the
  // kernel about the whole group would only ever find the caller.
  const bool caller_in_group = platform::current_process_group() == group_id;

  // The common case, a leader that still runs, needs no pass over the whole process table (the crash
  // watchdog asks ten times a second).
  if (group_id != self && leader_still_runs(group_id)) return ProcessLiveness::alive;

  const auto pids = platform::proc::list_pids();
  if (!pids) {
    if (pids.error().call == std::string_view("readdir")) return ProcessLiveness::undetermined;
    return group_liveness_without_listing(group_id, caller_in_group);
  }
  bool unreadable = false;
  bool zombie_member = false;
  for (const std::uint32_t id : *pids) {
    if (id == self) continue;
    const auto stat = platform::proc::read_stat(id);
    if (!stat) {
      // A process that ended while the listing was read is simply not a member any more.
      if (!is_reaped(stat.error())) unreadable = true;
      continue;
    }
    if (!*stat) {
      unreadable = true;
      continue;
    }
    if (!is_tree_member(**stat, group_id)) continue;
    if (!has_ended(**stat, id)) return ProcessLiveness::alive;
    zombie_member = true;
  }
  // A member that forked and exited while the listing was read can leave its child behind a position
  // already passed; the group probe catches that child (it also counts zombies, which were seen above).
  const ProcessLiveness members =
      caller_in_group ? ProcessLiveness::gone : probe(-static_cast<platform::ProcessId>(group_id));
  if (members == ProcessLiveness::undetermined) return ProcessLiveness::undetermined;
  if (members == ProcessLiveness::alive && !zombie_member) return ProcessLiveness::alive;
  return unreadable ? ProcessLiveness::undetermined : ProcessLiveness::gone;
}

bool is_process_alive(std::uint32_t pid) {
  return process_liveness(pid) != ProcessLiveness::gone;
}

namespace {

// starttime·10^7/hz, split into whole seconds and the remainder so no step can overflow; the sum is
// checked because a corrupt btime could still push it past 64 bits.
std::optional<std::uint64_t> start_time_ticks(std::uint64_t start_ticks, std::uint64_t boot_seconds,
                                              std::uint64_t hz) {
  std::uint64_t since_boot = 0;
  std::uint64_t boot = 0;
  std::uint64_t started_at = 0;
  if (__builtin_mul_overflow(start_ticks / hz, kTicksPerSecond, &since_boot) ||
      __builtin_add_overflow(since_boot, (start_ticks % hz) * kTicksPerSecond / hz, &since_boot) ||
      __builtin_mul_overflow(boot_seconds, kTicksPerSecond, &boot) ||
      __builtin_add_overflow(kUnixEpochTicks, boot, &started_at) ||
      __builtin_add_overflow(started_at, since_boot, &started_at)) {
    return std::nullopt;
  }
  return started_at;
}

}  // namespace

Result<ProcessIdentity> query_process_identity(std::uint32_t pid) {
  if (!is_ours_to_probe(pid)) return fail(std::string(kMalformed));

  // Every later read goes through this folder, which stays bound to this one process, so the start
  // time and the executable cannot come from two different processes.
  const auto folder = platform::proc::open_process(pid);
  if (!folder) {
    if (is_reaped(folder.error())) return fail(std::string(kMalformed));
    return fail(std::string(kInspectFailed) + platform::error_text(folder.error()));
  }
  const auto stat = platform::proc::read_stat(*folder);
  if (!stat) {
    if (is_reaped(stat.error())) return fail(std::string(kMalformed));
    return fail(std::string(kInspectFailed) + platform::error_text(stat.error()));
  }
  if (!*stat) return fail(std::string(kMalformed));
  // A zombie has exited: like a process that is gone, it has no start identity left to prove.
  if ((*stat)->has_ended() && !platform::proc::has_other_threads(*folder, pid)) {
    return fail(std::string(kMalformed));
  }

  auto executable = platform::proc::read_executable(*folder);
  if (!executable || executable->empty()) return fail(std::string(kExecutableUnavailable));

  const auto boot_seconds = platform::proc::boot_time_seconds();
  if (!boot_seconds) return fail(std::string(kInspectFailed) + platform::error_text(boot_seconds.error()));
  const std::uint64_t hz = platform::proc::clock_ticks_per_second();
  if (!*boot_seconds || hz == 0) return fail(std::string(kMalformed));
  const auto started_at = start_time_ticks((*stat)->start_ticks, **boot_seconds, hz);
  if (!started_at) return fail(std::string(kMalformed));

  ProcessIdentity identity;
  identity.process_id = pid;
  identity.process_group_id = (*stat)->process_group;
  identity.started_at = *started_at;
  identity.executable = std::move(*executable);
  return identity;
}

bool process_identity_matches(const ProcessIdentity& identity) {
  const auto live = query_process_identity(identity.process_id);
  return live && *live == identity;
}

namespace {

// No process runs under the leader's pid any more: none has it, or the one that has it has ended.
// Anything the process table would not say counts as a leader that may still run.
bool leader_has_exited(std::uint32_t pid) {
  const auto leader = platform::proc::read_stat(pid);
  if (!leader) return is_reaped(leader.error());
  return *leader && has_ended(**leader, pid);
}

// Started with the launch's run nonce in its environment. A process whose environment cannot be read
// (another user's, or one that has just ended) does not carry it.
bool carries_run_nonce(const platform::UniqueFd& folder, std::string_view entry) {
  const auto holds = platform::proc::environment_holds(folder, entry);
  return holds && *holds;
}

// The leader has exited; what it left under its id (see recorded_tree_state). Any member whose start
// cannot be read, or a process table that cannot be listed, leaves the tree unproven.
RecordedTreeState left_tree_state(const ProcessIdentity& identity, std::string_view run_nonce) {
  const std::uint32_t group_id = identity.process_group_id;
  if (identity.process_id != group_id || !is_ours_to_probe(group_id)) return RecordedTreeState::foreign;
  if (!leader_has_exited(group_id)) return RecordedTreeState::foreign;
  const auto boot_seconds = platform::proc::boot_time_seconds();
  const std::uint64_t hz = platform::proc::clock_ticks_per_second();
  if (!boot_seconds || !*boot_seconds || hz == 0) return RecordedTreeState::foreign;
  const auto pids = platform::proc::list_pids();
  if (!pids) return RecordedTreeState::foreign;
  const std::string entry = std::string(kRunNonceVariable) + "=" + std::string(run_nonce);
  const std::uint32_t self = platform::current_process_id();
  std::size_t members = 0;
  std::size_t carrying = 0;
  for (const std::uint32_t id : *pids) {
    if (id == self) continue;
    // The stat and the environment are read through one folder, so both come from the same process.
    const auto folder = platform::proc::open_process(id);
    if (!folder) {
      if (is_reaped(folder.error())) continue;
      return RecordedTreeState::foreign;
    }
    const auto stat = platform::proc::read_stat(*folder);
    if (!stat) {
      if (is_reaped(stat.error())) continue;
      return RecordedTreeState::foreign;
    }
    if (!*stat) return RecordedTreeState::foreign;
    if (!is_tree_member(**stat, group_id) || has_ended(**stat, id)) continue;
    const auto started_at = start_time_ticks((*stat)->start_ticks, **boot_seconds, hz);
    if (!started_at || *started_at < identity.started_at) return RecordedTreeState::foreign;
    ++members;
    if (!run_nonce.empty() && carries_run_nonce(*folder, entry)) ++carrying;
  }
  if (members == 0) return RecordedTreeState::foreign;
  if (carrying == members) return RecordedTreeState::own;
  // Not one of them came from the launch: the id was taken by something else after the tree had ended.
  // Some with the nonce and some without cannot be told apart safely, so the tree stays unproven.
  return carrying == 0 ? RecordedTreeState::gone : RecordedTreeState::foreign;
}

}  // namespace

RecordedTreeState recorded_tree_state(const ProcessIdentity& identity, std::string_view run_nonce) {
  if (process_group_liveness(identity.process_group_id) == ProcessLiveness::gone) {
    return RecordedTreeState::gone;
  }
  if (process_identity_matches(identity)) return RecordedTreeState::own;
  return left_tree_state(identity, run_nonce);
}

bool process_tree_matches(const ProcessIdentity& identity, std::string_view run_nonce) {
  return process_identity_matches(identity) || left_tree_state(identity, run_nonce) == RecordedTreeState::own;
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
  if (auto polite = signal_tree(group_id, platform::Signal::terminate); !polite) return polite;
  if (wait_until_tree_gone(group_id, limits.polite_wait, limits.poll_interval)) return {};
  if (auto forced = signal_tree(group_id, platform::Signal::kill); !forced) return forced;
  if (wait_until_tree_gone(group_id, limits.forced_wait, limits.poll_interval)) return {};
  return fail(std::string(kStopUnconfirmed));
}

Result<void> stop_verified_process_tree(const ProcessIdentity& identity, std::string_view run_nonce,
                                        const TreeStopLimits& limits) {
  // Only proof of absence, or proof that what runs under the id is not the launch's, ends here without
  // a signal; a tree whose liveness cannot be read is treated as running, so its stop is attempted and a
  // failure reported rather than success claimed.
  switch (recorded_tree_state(identity, run_nonce)) {
    case RecordedTreeState::gone:
      return {};
    case RecordedTreeState::foreign:
      return fail(std::string(kIdentityChanged));
    case RecordedTreeState::own:
      break;
  }
  return stop_process_tree(identity.process_group_id, limits);
}

}  // namespace zentravo::terminals

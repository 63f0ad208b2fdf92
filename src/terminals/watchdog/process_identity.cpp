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

// What runs under the recorded leader's pid, which no longer matches the recorded identity.
enum class LeaderLook {
  exited,   // none, or one that has ended
  exiting,  // the recorded leader itself (its start and group), caught while it exits: its executable is
            // already unreadable, but it is not yet a zombie
  other,    // another process, or one the process table would not describe
};

LeaderLook look_at_leader(const ProcessIdentity& identity, std::uint64_t boot_seconds, std::uint64_t hz) {
  const std::uint32_t pid = identity.process_id;
  const auto leader = platform::proc::read_stat(pid);
  if (!leader) return is_reaped(leader.error()) ? LeaderLook::exited : LeaderLook::other;
  if (!*leader) return LeaderLook::other;
  if (has_ended(**leader, pid)) return LeaderLook::exited;
  const auto started_at = start_time_ticks((*leader)->start_ticks, boot_seconds, hz);
  if (started_at == identity.started_at && (*leader)->process_group == pid) return LeaderLook::exiting;
  return LeaderLook::other;
}

std::string run_nonce_entry(std::string_view run_nonce) {
  return std::string(kRunNonceVariable) + "=" + std::string(run_nonce);
}

// Started with the launch's run nonce in its environment. A process whose environment cannot be read
// (another user's, or one that has just ended) does not carry it.
bool carries_run_nonce(const platform::UniqueFd& folder, std::string_view entry) {
  const auto holds = platform::proc::environment_holds(folder, entry);
  return holds && *holds;
}

std::string command_line_of(const platform::UniqueFd& folder) {
  const auto args = platform::proc::read_command_line(folder);
  std::string text;
  if (!args) return text;
  for (const std::string& arg : *args) {
    if (!text.empty()) text.push_back(' ');
    text += arg;
  }
  return text;
}

// The leader no longer matches; one pass over what it left under its id (see TreeProof). No value when
// the tree is to be looked at again: the pass found no member left (the tree may have ended while it was
// read), or the leader was caught in the middle of its exit.
std::optional<TreeProof> look_at_left_tree(const ProcessIdentity& identity, std::string_view run_nonce) {
  const std::uint32_t group_id = identity.process_group_id;
  const TreeProof foreign;
  if (identity.process_id != group_id || !is_ours_to_probe(group_id)) return foreign;
  const auto boot_seconds = platform::proc::boot_time_seconds();
  const std::uint64_t hz = platform::proc::clock_ticks_per_second();
  if (!boot_seconds || !*boot_seconds || hz == 0) return foreign;
  switch (look_at_leader(identity, **boot_seconds, hz)) {
    case LeaderLook::exited:
      break;
    case LeaderLook::exiting:
      return std::nullopt;
    case LeaderLook::other:
      return foreign;
  }
  const auto pids = platform::proc::list_pids();
  if (!pids) return foreign;
  const std::string entry = run_nonce_entry(run_nonce);
  const std::uint32_t self = platform::current_process_id();
  TreeProof proof;
  for (const std::uint32_t id : *pids) {
    if (id == self) continue;
    // The stat, the environment and the command line are read through one folder, so all come from the
    // same process.
    const auto folder = platform::proc::open_process(id);
    if (!folder) {
      if (is_reaped(folder.error())) continue;
      return foreign;
    }
    const auto stat = platform::proc::read_stat(*folder);
    if (!stat) {
      if (is_reaped(stat.error())) continue;
      return foreign;
    }
    if (!*stat) return foreign;
    if (!is_tree_member(**stat, group_id) || has_ended(**stat, id)) continue;
    const auto started_at = start_time_ticks((*stat)->start_ticks, **boot_seconds, hz);
    if (!started_at || *started_at < identity.started_at) return foreign;
    if (!run_nonce.empty() && carries_run_nonce(*folder, entry)) {
      proof.proven.push_back(id);
    } else {
      proof.unproven.push_back(UnprovenProcess{id, command_line_of(*folder)});
    }
  }
  if (proof.proven.empty() && proof.unproven.empty()) return std::nullopt;
  // Not one member came from the launch: what runs under the id is not provably the terminal's, so the
  // terminal's tree is gone; only the proven members of a tree are ever its to stop.
  proof.state = proof.proven.empty() ? RecordedTreeState::gone : RecordedTreeState::own;
  return proof;
}

// How often, and how far apart, a tree that shows no member or a leader in the middle of its exit is
// looked at before it counts as unproven.
constexpr int kTreeLooks = 5;
constexpr auto kTreeLookInterval = std::chrono::milliseconds(10);

}  // namespace

TreeProof prove_recorded_tree(const ProcessIdentity& identity, std::string_view run_nonce) {
  for (int look = 0; look < kTreeLooks; ++look) {
    if (process_group_liveness(identity.process_group_id) == ProcessLiveness::gone) {
      return TreeProof{RecordedTreeState::gone, false, {}, {}};
    }
    if (process_identity_matches(identity)) return TreeProof{RecordedTreeState::own, true, {}, {}};
    if (auto left = look_at_left_tree(identity, run_nonce)) return std::move(*left);
    std::this_thread::sleep_for(kTreeLookInterval);
  }
  return TreeProof{};
}

RecordedTreeState recorded_tree_state(const ProcessIdentity& identity, std::string_view run_nonce) {
  return prove_recorded_tree(identity, run_nonce).state;
}

bool process_tree_matches(const ProcessIdentity& identity, std::string_view run_nonce) {
  return recorded_tree_state(identity, run_nonce) == RecordedTreeState::own;
}

std::string describe_unproven(const std::vector<UnprovenProcess>& processes) {
  constexpr std::size_t kShownBytes = 300;
  std::string text;
  for (const UnprovenProcess& process : processes) {
    if (!text.empty()) text += ", ";
    text += "pid " + std::to_string(process.pid);
    if (process.command_line.empty()) continue;
    std::string shown = process.command_line.substr(0, kShownBytes);
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    if (process.command_line.size() > kShownBytes) shown += "...";
    text += " (" + shown + ")";
  }
  return text;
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

namespace {

// A member a look at the tree proved, held by handles that keep naming this one process: the pidfd
// signals it, the /proc folder tells when it has ended. Neither can reach a process that later takes
// its pid.
struct HeldMember {
  std::uint32_t pid = 0;
  platform::ProcessHandle handle;
  platform::UniqueFd folder;
};

bool has_ended(const HeldMember& member) {
  const auto stat = platform::proc::read_stat(member.folder);
  if (!stat) return is_reaped(stat.error());
  return *stat && (*stat)->has_ended() && !platform::proc::has_other_threads(member.folder, member.pid);
}

// One look at the tree, with the members that look lets a stop signal, the caller left out.
struct TreeLook {
  TreeProof proof;
  std::vector<std::uint32_t> targets;
  // The leader matches but its members could not be listed: only its whole group can be signalled.
  std::optional<std::string> unlisted;
};

TreeLook look_at_tree(const ProcessIdentity& identity, std::string_view run_nonce) {
  TreeLook look{prove_recorded_tree(identity, run_nonce), {}, std::nullopt};
  if (look.proof.state != RecordedTreeState::own) return look;
  if (!look.proof.leader_matches) {
    look.targets = look.proof.proven;
    return look;
  }
  auto members = list_tree_members(identity.process_group_id);
  if (members) {
    look.targets = std::move(*members);
  } else {
    look.unlisted = members.error().text;
  }
  return look;
}

bool held_members_ended(const std::vector<HeldMember>& held) {
  for (const HeldMember& member : held) {
    if (!has_ended(member)) return false;
  }
  return true;
}

// Nothing proven is left running: the tree is gone, or its look proves no member but the caller.
bool stop_finished(const TreeLook& look, const std::vector<HeldMember>& held) {
  if (!held_members_ended(held)) return false;
  if (look.proof.state == RecordedTreeState::gone) return true;
  return look.proof.state == RecordedTreeState::own && look.targets.empty() && !look.unlisted;
}

bool is_held(const std::vector<HeldMember>& held, std::uint32_t id) {
  for (const HeldMember& member : held) {
    if (member.pid == id && !has_ended(member)) return true;
  }
  return false;
}

// Takes hold of a member the look proved. The folder is opened first and read last, so while the stat
// read through it succeeds, the pidfd opened in between names the same process; the membership (and,
// for a tree whose leader has exited, the nonce) is read again through it. No value for a member that
// has ended or is no longer the process the look saw.
platform::SysResult<std::optional<HeldMember>> hold_member(std::uint32_t id, std::uint32_t group_id,
                                                           const std::optional<std::string>& nonce_entry) {
  auto folder = platform::proc::open_process(id);
  if (!folder) {
    if (is_reaped(folder.error())) return std::optional<HeldMember>();
    return folder.error();
  }
  auto handle = platform::open_process_handle(static_cast<platform::ProcessId>(id));
  if (!handle) {
    if (handle.error().number == ESRCH) return std::optional<HeldMember>();
    return handle.error();
  }
  const auto stat = platform::proc::read_stat(*folder);
  if (!stat) {
    if (is_reaped(stat.error())) return std::optional<HeldMember>();
    return stat.error();
  }
  if (!*stat || !is_tree_member(**stat, group_id) || has_ended(**stat, id))
    return std::optional<HeldMember>();
  if (nonce_entry && !carries_run_nonce(*folder, *nonce_entry)) return std::optional<HeldMember>();
  return std::optional<HeldMember>(HeldMember{id, std::move(*handle), std::move(*folder)});
}

// Takes hold of the members `look` proves, then sends `signal` to every held member still running.
// Fails when a member could not be held or signalled and still runs.
Result<void> signal_round(const ProcessIdentity& identity, std::string_view run_nonce, const TreeLook& look,
                          std::vector<HeldMember>& held, platform::Signal signal) {
  const std::uint32_t group_id = identity.process_group_id;
  if (look.unlisted) {
    // Without a listing, a group whose leader still matches can only be addressed as a whole, and not
    // when the caller is in it: the caller is never a target.
    if (platform::current_process_group() == group_id)
      return fail(std::string(kStopFailed) + ": " + *look.unlisted);
    const auto sent = platform::signal_process_group(static_cast<platform::ProcessId>(group_id), signal);
    if (!sent && sent.error().number != ESRCH) return fail(std::string(kStopFailed) + ": " + *look.unlisted);
  }
  const std::optional<std::string> nonce_entry =
      look.proof.leader_matches ? std::nullopt : std::optional(run_nonce_entry(run_nonce));
  bool refused = false;
  for (const std::uint32_t id : look.targets) {
    if (is_held(held, id)) continue;
    auto member = hold_member(id, group_id, nonce_entry);
    if (!member) {
      refused = true;
    } else if (*member) {
      held.push_back(std::move(**member));
    }
  }
  for (const HeldMember& member : held) {
    if (has_ended(member)) continue;
    const auto sent = platform::signal_process_handle(member.handle, signal);
    if (!sent && sent.error().number != ESRCH && !has_ended(member)) refused = true;
  }
  if (refused) return fail(std::string(kStopFailed));
  return {};
}

// Looks at the tree until nothing proven is left running or `limit` has passed; the last look.
TreeLook wait_for_stop(const ProcessIdentity& identity, std::string_view run_nonce,
                       const std::vector<HeldMember>& held, std::chrono::milliseconds limit,
                       std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    TreeLook look = look_at_tree(identity, run_nonce);
    if (stop_finished(look, held) || std::chrono::steady_clock::now() >= deadline) return look;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace

Result<std::vector<UnprovenProcess>> stop_verified_process_tree(const ProcessIdentity& identity,
                                                                std::string_view run_nonce,
                                                                const TreeStopLimits& limits) {
  // Only proof of absence, or proof that what runs under the id is not the launch's, ends here without
  // a signal; a tree whose liveness cannot be read is treated as running, so its stop is attempted and a
  // failure reported rather than success claimed.
  TreeLook look = look_at_tree(identity, run_nonce);
  if (look.proof.state == RecordedTreeState::foreign) return fail(std::string(kIdentityChanged));
  std::vector<HeldMember> held;
  const std::pair<platform::Signal, std::chrono::milliseconds> rounds[] = {
      {platform::Signal::terminate, limits.polite_wait}, {platform::Signal::kill, limits.forced_wait}};
  for (const auto& [signal, wait] : rounds) {
    if (stop_finished(look, held)) return std::move(look.proof.unproven);
    if (auto sent = signal_round(identity, run_nonce, look, held, signal); !sent) return sent.error();
    look = wait_for_stop(identity, run_nonce, held, wait, limits.poll_interval);
  }
  if (stop_finished(look, held)) return std::move(look.proof.unproven);
  // What it had proven has ended, but what now runs under the id cannot be told apart.
  if (look.proof.state == RecordedTreeState::foreign && held_members_ended(held)) {
    return fail(std::string(kIdentityChanged));
  }
  return fail(std::string(kStopUnconfirmed));
}

}  // namespace zentravo::terminals

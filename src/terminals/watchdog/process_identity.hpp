#pragma once
// Who a process is, read from /proc, and whether it (or the process tree it leads) still lives. The
// desktop, the supervisor and the crash watchdog record a supervisor's identity when it starts and prove
// it again before they act on the id, because pids are reused.
//
// Every reading here only looks at the process table; nothing in this file sends a signal other than
// the null signal of kill(2), which tests existence and delivers nothing.
//
// Ids 0, 1 and anything above INT32_MAX are never a process of ours: a supervisor is always a fresh
// session leader, so its pid is above 1 (pid 1 is init), and such ids handed to kill(2) would address
// our own group (0), every process we may signal (-1, which is what a stored 4294967295 becomes as a
// pid_t) or a group instead of a process (other negative values). They are answered as "gone" without
// touching the system, and their identity cannot be read.
//
// Thread affinity: any thread; blocking but short (a few small /proc reads, or one pass over /proc for
// a group). No state is kept.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "terminals/watchdog/identity_record.hpp"

namespace zentravo::terminals {

// Only `gone` is proof. `undetermined` means the system would not say (for example /proc unreadable
// for an unexpected reason); callers that must not mistake a live process for a dead one treat it like
// `alive`, so a stop is attempted and its failure reported instead of a silent success.
enum class ProcessLiveness { gone, alive, undetermined };

// The process with this pid. A zombie (exited, not yet reaped) is gone; a thread-group leader that has
// exited while other threads of it still run is not.
ProcessLiveness process_liveness(std::uint32_t pid);

// The process tree recorded under a group id: every process, the caller excluded, whose process group id
// or session id is the id. A supervisor is a session leader whose pid, group id and session id are equal,
// and the agents it starts may move to groups of their own inside its session; so the tree lives while
// any non-zombie process carries the id in either place, also after the supervisor itself has died. A
// process that merely has the id as its pid is not counted: that pid may have been reused.
ProcessLiveness process_group_liveness(std::uint32_t group_id);

// True unless the process is proven gone.
bool is_process_alive(std::uint32_t pid);

// The identity of the live process `pid`:
//   processId       pid
//   processGroupId  field 5 of /proc/PID/stat
//   startedAt       621355968000000000 + btime·10^7 + starttime·10^7 / clock ticks per second
//                   (100 ns ticks since 0001-01-01 UTC; btime from /proc/stat, starttime field 22)
//   executable      the target of /proc/PID/exe, byte for byte
// Errors: "terminal process start identity was malformed" when no such process exists, it has exited
// (a zombie) or its stat cannot be read as expected; "terminal process executable identity was
// unavailable" when the executable cannot be read (a kernel thread, no permission); "could not inspect
// terminal process identity: {e}" for other system failures. Completeness is not checked here.
Result<ProcessIdentity> query_process_identity(std::uint32_t pid);

// True only when the live process `identity.process_id` has all four members equal to the recorded
// ones. A process whose identity cannot be read does not match.
bool process_identity_matches(const ProcessIdentity& identity);

// The variable through which every process of a terminal launch carries the launch's run nonce: the
// supervisor is started with it, and its agent and everything the agent starts inherit it.
inline constexpr std::string_view kRunNonceVariable = "ZENTRAVO_TERMINAL_RUN_NONCE";

// What lives under a recorded tree's group id:
//   gone     nothing that is the recorded tree's; nothing may be signalled
//   own      the recorded tree: its leader, or members it left that are provably its own
//   foreign  something under the id that cannot be proven either way; nothing may be signalled
enum class RecordedTreeState { gone, own, foreign };

// The tree recorded under `identity.process_group_id` by the launch with `run_nonce`. It is `own` when
// its leader matches the identity, or when the leader (a session leader, so its pid is the group id) has
// exited and left members behind that are provably its own. While any process carries the id as its
// group or session id the kernel hands that number to no new process, and a process joins a group or
// session only from inside it; so every member of the recorded tree started no earlier than its leader.
// But once the whole tree has ended, a daemon that double-forks may take the number as its session and
// outlive the child that made it, looking just like a member left behind. So members are proven only
// when at least one is left, each carries the id as group or session id, none started before the
// recorded start, and each was started with the launch's run nonce in its environment. A member whose
// environment cannot be read (another user's) does not carry it. With the leader exited and no member
// carrying the nonce the tree is `gone`: what runs under the id is not the terminal's. When only some
// carry it, or the process table cannot be read, it is `foreign`. An empty nonce proves nothing.
RecordedTreeState recorded_tree_state(const ProcessIdentity& identity, std::string_view run_nonce);

// recorded_tree_state is `own`.
bool process_tree_matches(const ProcessIdentity& identity, std::string_view run_nonce);

// processId and processGroupId above 1, startedAt not 0, executable 1 to 16384 bytes without NUL.
bool is_identity_complete(const ProcessIdentity& identity);

// Reads the identity of a process that was just started, retrying every 10 ms for up to 2 s while it
// cannot be read. Call it once the program is known to have been executed (the pseudo console's spawn
// returns only then, and the supervisor's setsid(2) comes before its exec); before that the reading would
// show the parent's executable. A reading whose group id is not yet its own pid is still read again until
// the deadline, in case a caller reads a child between fork and setsid; then the last reading is returned
// as it is and the caller's own group check refuses it. A reading that is not complete fails at once.
// Errors: the last reading's error, or "terminal process identity was incomplete".
Result<ProcessIdentity> wait_for_process_identity(std::uint32_t pid);

// How long a tree stop waits for the tree to end; tests shorten these.
struct TreeStopLimits {
  std::chrono::milliseconds polite_wait{5000};  // after SIGTERM, before SIGKILL
  std::chrono::milliseconds forced_wait{2000};  // after SIGKILL, before giving up
  std::chrono::milliseconds poll_interval{25};
};

// Stops the tree recorded under `identity.processGroupId` by the launch with `run_nonce` only once the
// live tree is proven to be the recorded one (recorded_tree_state is `own`), also when its leader has
// exited and members still run. Succeeds when the tree is gone (at once, signalling nothing, when
// nothing of it lives); refuses a `foreign` one with "terminal process identity changed; refusing to
// signal a possibly reused process group" without signalling. Success always means no process of the
// tree is left running.
Result<void> stop_verified_process_tree(const ProcessIdentity& identity, std::string_view run_nonce,
                                        const TreeStopLimits& limits = {});

// Stops the tree under a group id without proving identity (the crash watchdog proved it when it started
// and holds the supervisor's session open until it acts): SIGTERM to every member, a wait, then SIGKILL
// and a wait. The caller is never a target. Errors: "could not stop watched process tree: {e}", "could not
// stop watched process tree", "could not confirm the watched process group stopped".
Result<void> stop_process_tree(std::uint32_t group_id, const TreeStopLimits& limits = {});

}  // namespace zentravo::terminals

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
#include <string>
#include <string_view>
#include <vector>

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

// A process found under a recorded tree's id after its leader had exited, that cannot be proven to be
// the terminal's (started without the launch's run nonce, for example with an emptied environment). It
// is never signalled; it is named so that the person can deal with it.
struct UnprovenProcess {
  std::uint32_t pid = 0;
  std::string command_line;  // its arguments joined by spaces; empty when they cannot be read
};

// One look at the tree recorded under `identity.process_group_id` by the launch with `run_nonce`.
//
// The tree is `own` when its leader matches the identity: while the leader runs, it holds the id, so
// every member is the tree's. When the leader (a session leader, so its pid is the group id) has exited,
// only members can be looked at. While any process carries the id as its group or session id the kernel
// hands that number to no new process, and a process joins a group or session only from inside it; so
// every member of the recorded tree started no earlier than its leader. But once the whole tree has
// ended, a daemon that double-forks may take the number as its session and outlive the child that made
// it, looking just like a member left behind. So a member is proven only when it carries the id as group
// or session id, started no earlier than the recorded start, and was started with the launch's run nonce
// in its environment; one whose environment cannot be read (another user's) does not carry it. With the
// leader exited, the tree is `own` while at least one member is proven: those are the members a stop may
// signal, and the rest are unproven and left alone. With none proven it is `gone`, the unproven still
// named. A member older than the recorded start, a leader's pid held by another process, or a process
// table that cannot be read leaves the whole tree `foreign`. An empty nonce proves no member.
//
// A tree that ends while it is being looked at is `gone`, never `foreign`: when a pass finds no member
// left, the tree's liveness is read again, and only a tree still present without any member to show is
// looked at once more (a member that forked while the table was read). A leader caught while it exits
// (its start and group as recorded, its executable already unreadable) is looked at again too.
struct TreeProof {
  RecordedTreeState state = RecordedTreeState::foreign;
  bool leader_matches = false;            // `own` through its leader, which is then still running
  std::vector<std::uint32_t> proven;      // with the leader exited: the members carrying the nonce
  std::vector<UnprovenProcess> unproven;  // with the leader exited: the members that are not
};
TreeProof prove_recorded_tree(const ProcessIdentity& identity, std::string_view run_nonce);

// prove_recorded_tree's state.
RecordedTreeState recorded_tree_state(const ProcessIdentity& identity, std::string_view run_nonce);

// recorded_tree_state is `own`.
bool process_tree_matches(const ProcessIdentity& identity, std::string_view run_nonce);

// "pid 4242 (/bin/sleep 300), pid 4250": the processes as a log line names them, each command line cut
// to a few hundred bytes and with control characters shown as "?", so that no process can write lines
// of its own into the log.
std::string describe_unproven(const std::vector<UnprovenProcess>& processes);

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

// The one way any part of the system signals a terminal's process tree: the tree recorded under
// `identity.processGroupId` by the launch with `run_nonce` is stopped only as far as it is proven
// (prove_recorded_tree): SIGTERM to every proven member, the caller excluded, a wait, then SIGKILL and a
// wait, each round looking at the tree afresh. A member proven once stays proven until it ends, also
// after its leader has gone, because it is held by a pidfd and its /proc folder, so a reused pid is never
// hit. Succeeds when nothing proven is left running (at once, signalling nothing, when nothing of the
// tree lives), with the unproven processes left under the id, which nothing signals. Refuses a `foreign`
// tree with "terminal process identity changed; refusing to signal a possibly reused process group"
// without signalling. Other errors: "could not stop watched process tree: {e}", "could not stop watched
// process tree" (a member refused the polite stop: the forced one is not tried), "could not confirm the
// watched process group stopped".
Result<std::vector<UnprovenProcess>> stop_verified_process_tree(const ProcessIdentity& identity,
                                                                std::string_view run_nonce,
                                                                const TreeStopLimits& limits = {});

}  // namespace zentravo::terminals

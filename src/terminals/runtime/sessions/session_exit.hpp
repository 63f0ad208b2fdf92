#pragma once
// How a live session ends: by itself, when its supervisor exits (the exit watcher settles it), or because
// the desktop stops it (archive, transitions, a failed launch), through the stop operations here.
//
// Thread affinity: `watch_terminal_exit` is a thread's whole body; the other functions run on any thread
// and block for at most the waits named on them. None of them takes the operation lock except the watcher.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/os/pty.hpp"
#include "terminals/runtime/terminal_runtime.hpp"
#include "terminals/watchdog/process_identity.hpp"

namespace zentravo::terminals {

inline constexpr auto kSessionExitWait = std::chrono::seconds(2);
inline constexpr auto kOutputDrainWait = std::chrono::seconds(5);
inline constexpr auto kReusedGroupWait = std::chrono::seconds(10);
inline constexpr auto kReusedGroupPoll = std::chrono::milliseconds(25);

inline constexpr std::string_view kStoppedUndrainedText =
    "terminal stopped, but its final output did not finish draining";
inline constexpr std::string_view kExitedUndrainedText =
    "terminal exited, but its final output did not finish draining";
inline constexpr std::string_view kGroupDidNotStopText =
    "the supervisor exited, but its guarded process group did not finish stopping";

// Stops the session's verified process tree, then waits up to 2 s for its exited flag. The error is the
// tree stop's; the flag not being raised in time is no error (the tree stop already proved the tree gone).
// The value: what runs on under the tree's id that cannot be proven its own, which nothing signals.
Result<std::vector<UnprovenProcess>> await_session_exit(TerminalSession& session);

// Sends "DONE\n" on the lease through a duplicate of its descriptor and shuts the connection down, under
// the lease lock. Every error is ignored: a supervisor that has already gone needs no goodbye. The
// session's own descriptor stays open until the session is released.
void release_supervisor_lease(TerminalSession& session);

// Waits up to 5 s for the drained flag; its value.
bool await_output_drain(TerminalSession& session);

// Nothing, or "terminal stopped, but its final output did not finish draining".
Result<void> check_output_drained(bool drained);

// Raises the exited flag and wakes its waiters.
void mark_session_exited(TerminalSession& session);

// What a stop of a session that the caller has taken out of the sessions map came to.
struct SessionStopOutcome {
  Result<void> stopped;                       // the tree stop's error: the session is then still live
  bool drained = false;                       // meaningful only when stopped
  std::vector<UnprovenProcess> left_running;  // what the stop left alone (see await_session_exit)
};

// The desktop's stop of one live session, as archive and transitions make it: keep its output, stop its
// verified tree and wait for its exit, then (only when that succeeded) say DONE on the lease, wait for the
// last output, revoke the session's output (whatever still holds its terminal reaches nothing from then
// on) and keep it again. A failed stop keeps the output once more and goes no further.
SessionStopOutcome stop_terminal_session(TerminalRuntime& runtime, const std::string& terminal_id,
                                         TerminalSession& session);

struct ExitWatcherState {
  std::string terminal_id;
  std::string launch_id;
  platform::ChildProcess child;  // the supervisor
  std::shared_ptr<TerminalSession> session;
  std::shared_ptr<TerminalRuntime> runtime;
};

// The exit watcher's thread body. Waits for the supervisor, raises the exited flag, then, under the
// operation lock and only while the sessions map still holds this launch's session: makes sure the tree
// is gone, says DONE on the lease, waits for the last output, unregisters the session and its events
// token, ends its questions, revokes and keeps its output, sends the exited message to attached windows and
// records the exit ("exited" with the code; an archived record stays archived). When the tree cannot be
// confirmed gone the record becomes "failed" and the session stays registered for a later stop.
void watch_terminal_exit(ExitWatcherState state);

}  // namespace zentravo::terminals

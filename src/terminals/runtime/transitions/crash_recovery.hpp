#pragma once
// Settles the records a crashed run left behind. After a crash, forced end or power loss,
// terminals.json still holds records that claim to be starting or running, and their supervisors'
// process trees may still be winding down (each crash watchdog stops its tree once the desktop is gone).
// A record whose old tree is proven gone becomes "stopped" with "stopped_after_app_crash"; every other
// stale record becomes "unknown" with a full sentence in lastError saying why. Recovery only reads
// process identities: it never signals or stops a process, whatever it finds.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "common/result.hpp"
#include "terminals/runtime/records/terminal_record.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::terminals {

inline constexpr std::string_view kLegacyStaleTerminalText =
    "This legacy stale terminal has no immutable process identity. Zentravo will not guess or signal a PID "
    "that may belong to another process; inspect it, then use Discard & start new.";
inline constexpr std::string_view kStaleProcessStillStoppingText =
    "The exact terminal process from the previous app run is still stopping. Reopen, context changes, and "
    "discard stay blocked until its crash watchdog finishes.";
inline constexpr std::string_view kStaleProcessGroupReusedText =
    "The previous terminal process group still exists, but its immutable leader no longer matches. "
    "Zentravo will not signal a possibly reused group; inspect it before discarding this recovery record.";

// How changed records become durable and visible: `save` writes the whole history (its error is the
// history's text), and only after a successful save is each changed record announced, in order.
// The overloads without one use the runtime's own, save_terminal_history and emit_terminal_changed;
// tests pass their own to watch or fail the save.
struct RecoveryPublisher {
  std::function<Result<void>(TerminalRuntime&)> save;
  std::function<void(TerminalRuntime&, const TerminalRecord&)> announce;
};

// Whether a recovery pass waits for trees that are still stopping.
enum class WaitForTrees { no, yes };

// One pass over the records. Without `wait`, a tree that is still stopping gives "unknown" at once and a
// later pass settles it. With `wait`, it first polls every 25 ms, for at most 7 seconds, until every
// recorded tree of a stale record is gone. Nothing is saved or announced when no record is stale. The
// only error is the save's; the changed records then stay changed in memory and nothing is announced.
//
// The caller holds the operation lock (setup, before the runtime is shared, need not) and no other
// runtime lock. Thread affinity: any thread; blocking (up to about 7 seconds with `wait`).
Result<void> recover_stale_terminals(TerminalRuntime& runtime, WaitForTrees wait);
Result<void> recover_stale_terminals(TerminalRuntime& runtime, WaitForTrees wait,
                                     const RecoveryPublisher& publisher);

// The handle of the crash-recovery thread, its one owner. Dropping it asks the pass to stop waiting and
// joins the thread.
class CrashRecoveryThread {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // Starts `body` on a new thread with the token that `request_stop` sets. Throws std::system_error
  // when no thread can be created.
  explicit CrashRecoveryThread(std::function<void(std::stop_token)> body);
  CrashRecoveryThread(CrashRecoveryThread&&) noexcept = default;
  CrashRecoveryThread& operator=(CrashRecoveryThread&&) = delete;
  ~CrashRecoveryThread() = default;

  // The pass stops waiting for old trees and settles what it has seen. Any thread.
  void request_stop();
  // Joins the thread once its body has ended; false, leaving it running, when `deadline` comes first.
  bool join_until(Deadline deadline);
  void join();

 private:
  struct Progress {
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
  };
  std::shared_ptr<Progress> progress_;
  std::jthread thread_;
};

// Starts one thread that takes the operation lock, runs the waiting pass (which gives up waiting once a
// stop is requested), writes
// "[desktop terminals] background crash recovery failed: {e}" to standard error when it fails, releases
// the lock and its runtime reference, and ends. Every terminal command waits for it meanwhile. When no
// thread can be created the process ends: the records would otherwise stay unsettled with nothing to
// report it.
CrashRecoveryThread spawn_crash_recovery_thread(std::shared_ptr<TerminalRuntime> runtime);
CrashRecoveryThread spawn_crash_recovery_thread(std::shared_ptr<TerminalRuntime> runtime,
                                                RecoveryPublisher publisher);

}  // namespace zentravo::terminals

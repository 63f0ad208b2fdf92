#pragma once
// The crash watchdog: a second copy of this executable, in a session of its own with nothing on its
// standard descriptors, that stops a supervisor's process tree when the supervisor dies without saying
// goodbye. The supervisor holds the other end of its connection as a `WatchdogGuard`.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "platform/os/child_process.hpp"
#include "platform/os/unique_fd.hpp"
#include "terminals/watchdog/identity_record.hpp"

namespace zentravo::terminals {

// Watchdog mode: stops the guarded process tree when its supervisor dies. `guard_address` names the
// inherited end of the guard's socket pair ("fd:3"). Silent on every failure.
void run_terminal_watchdog(const std::string& guard_address, const std::string& identity,
                           const std::string& guard_token);

// The supervisor's handle on its watchdog: the authenticated connection and the watchdog child, which
// `release_watchdog_guard` takes out exactly once.
struct WatchdogGuard {
  platform::UniqueFd connection;
  std::mutex mutex;
  std::optional<platform::ChildProcess> child;
};

struct WatchdogStart {
  std::string executable;  // empty: this executable
  std::chrono::milliseconds ready_deadline{2000};
};

// Starts the watchdog for `identity` (which must be complete and still match the live process), handing it
// one end of a socket pair as its guard, and waits for it to authenticate with `guard_token` ("guard-" and
// the run nonce) on the other.
Result<std::unique_ptr<WatchdogGuard>> start_crash_watchdog(const ProcessIdentity& identity,
                                                            const std::string& guard_token,
                                                            const WatchdogStart& options = {});

// Whether the watchdog behind `guard` has gone: it says nothing after its token, so a closed or failed
// connection is its end. Never waits.
bool watchdog_has_ended(const WatchdogGuard& guard);

// Ends the guard's connection without a marker, so the watchdog stops the guarded tree, and hands the
// watchdog child to the platform's reaper, which reaps it once it has stopped the tree.
void release_watchdog_guard(WatchdogGuard& guard);

}  // namespace zentravo::terminals

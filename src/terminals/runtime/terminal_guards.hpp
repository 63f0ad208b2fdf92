#pragma once
// What terminal operations begin with: the enabled switch, the bound principal, identifier checks,
// ownership and running-session lookups, the refusal of stale terminals, and the predicates on records
// and process identities that recovery, transitions and the listing share; and the purge of a
// terminal's event state.
//
// Each function takes only the runtime locks it names, one at a time, and changes nothing when it fails.
// Error texts are passed on by callers unchanged.
//
// Thread affinity: any thread. The process-identity checks read /proc and may block briefly; call them
// with no owner's lock held.
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/identifier.hpp"
#include "common/result.hpp"
#include "terminals/runtime/records/terminal_record.hpp"
#include "terminals/runtime/terminal_runtime.hpp"
#include "terminals/watchdog/process_identity.hpp"

namespace zentravo::terminals {

// Nothing, or "desktop terminals are disabled for this build; enable the internal terminal prototype
// explicitly".
Result<void> ensure_terminals_enabled(bool enabled);

// A copy of the bound principal key.
// "terminal access is paused during the account transition" while access is closed (also before the
// first binding); "no authenticated terminal principal is bound" when access is open without a key.
Result<std::string> require_terminal_principal(TerminalRuntime& runtime);

// True when the record's scopeId is the owner key and its deviceId the terminal device id, byte for
// byte; never when either key is empty.
bool terminal_belongs_to(const TerminalRecord& record, std::string_view owner_key,
                         std::string_view terminal_device_id);

// A copy of the terminal when it belongs to `owner_key` (checked as "terminal owner", 512) on this
// device; "terminal not found" otherwise, also for another principal's or device's terminal.
Result<TerminalRecord> find_owned_terminal(TerminalRuntime& runtime, std::string_view owner_key,
                                           const std::string& terminal_id);

// A new reference to the live session, or "terminal is not running".
Result<std::shared_ptr<TerminalSession>> require_running_session(TerminalRuntime& runtime,
                                                                 const std::string& terminal_id);

// Whether the sessions map has an entry.
bool has_running_session(TerminalRuntime& runtime, const std::string& terminal_id);

// Before a terminal is reopened, restarted or archived: refuses an "unknown" terminal without a session
// ("Zentravo cannot prove how this stale terminal stopped; use the explicit discard-and-start-new
// recovery") and one whose recorded process tree is not proven gone ("the previous terminal process tree
// is still stopping; retry after its crash watchdog finishes"). The sessions, then /proc.
Result<void> refuse_stale_terminal(TerminalRuntime& runtime, const TerminalRecord& record);

enum class ProcessIdentityState {
  gone,    // nothing of the recorded tree is left
  alive,   // the tree lives and its leader is the recorded process
  reused,  // something lives under the recorded group id, but its leader is not the recorded process
};

// Reads the process table only; signals nothing. The tree counts as present while any process has the
// recorded group id as its pid, group or session (see process_group_liveness), and also when that
// cannot be determined: a tree is never reported gone without proof. A present tree is `alive` when the
// process with the recorded processId still has all four recorded members, or when that leader has
// ended and the members it left are provably its own, each started with the launch's `run_nonce`
// (recorded_tree_state); otherwise it is `reused`. What the exited leader left without the nonce is not
// the terminal's: the tree is `gone`.
ProcessIdentityState process_identity_state(const ProcessIdentity& identity, std::string_view run_nonce);

// process_identity_state, with the processes the tree's exited leader left under its id that cannot be
// proven the terminal's (started without its run nonce): nothing signals them, in any state.
struct ProcessIdentityReading {
  ProcessIdentityState state = ProcessIdentityState::reused;
  std::vector<UnprovenProcess> left_running;
};
ProcessIdentityReading read_process_identity_state(const ProcessIdentity& identity,
                                                   std::string_view run_nonce);

// Names in the log, with pid and command line, what a terminal left running that cannot be proven its
// own, so that the person can deal with it: nothing stops it, and it holds back no quit. Nothing is
// written for an empty list.
void log_left_running(std::string_view terminal_id, const std::vector<UnprovenProcess>& left_running);

// Whether the terminal may still have a running process tree: it has a live session; or it has a
// process identity whose tree is not gone; or it has a processId or runNonce; or, with none of these,
// its status is "starting", "running" or "unknown".
bool is_terminal_blocking(const TerminalRecord& record, const std::set<std::string>& live_terminal_ids);

// Whether crash recovery must settle the record: never "stopped", "exited" or "archived"; "failed" only
// while it still holds a processIdentity, processId or runNonce; and in every case only when the terminal
// has no live session.
bool is_stale_record(const std::set<std::string>& live_terminal_ids, const TerminalRecord& record);

// Ends the waiting questions of these terminals without an answer (their pending decisions are removed,
// which closes each decision channel), drops their open events, and marks their events in the recent
// ring as settled so the event list hides them.
void purge_events_of_terminals(TerminalRuntime& runtime, const std::set<std::string>& terminal_ids);
void purge_events_of_terminal(TerminalRuntime& runtime, const std::string& terminal_id);

}  // namespace zentravo::terminals

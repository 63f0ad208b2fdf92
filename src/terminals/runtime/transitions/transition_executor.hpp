#pragma once
// Terminal transitions: changes the desktop may make only once every affected terminal is proven
// stopped (another account or workspace context, a restart, quitting). A transition is reserved first,
// which pauses terminal access and lists what it would stop; it is then committed, which settles those
// terminals, or cancelled.
//
// Thread affinity: any thread, blocking (each live session's stop may take seconds). Every function here
// holds, or expects its caller to hold, the operation lock; none is called with an owner's lock held.
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "terminals/runtime/records/terminal_record.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::terminals {

struct TransitionReservationResult {
  std::string token;
  std::vector<TerminalRecord> terminals;  // what the commit may have to stop, oldest createdAt first
};

// Reserves a transition under the operation lock: refuses a second reservation ("another terminal
// transition is awaiting confirmation") unless `kind` is app_quit, which replaces it; runs crash recovery
// without waiting (its save error is the result); then lists this device's blocking terminals (for a
// context change only the bound principal's, none without one), closes access and stores the
// reservation.
Result<TransitionReservationResult> begin_terminal_transition(TerminalRuntime& runtime, TransitionKind kind);

// The enabled check, then `resolve_terminal_transition` committing or cancelling.
Result<void> commit_terminal_transition(TerminalRuntime& runtime, const std::string& token);
Result<void> cancel_terminal_transition(TerminalRuntime& runtime, const std::string& token);

// Under the operation lock: "terminal transition reservation was not found" unless the reservation's
// token is `token`, byte for byte. A cancel removes the reservation and reopens access when it was open
// at reservation and a principal is bound. A commit of a committed reservation changes nothing;
// otherwise it settles the kind's terminals and marks the reservation committed with access closed, or,
// when settling fails, removes it as a cancel does and returns the error unchanged.
enum class TransitionResolution { cancel, commit };
Result<void> resolve_terminal_transition(TerminalRuntime& runtime, const std::string& token,
                                         TransitionResolution resolution);

// Stops and settles this device's terminals (only `scope`'s when given). The caller holds the operation
// lock. Errors, each leaving what its comment in the source says:
//   "cannot change terminal context until these recovery records are inspected and discarded: {titles}"
//   "could not confirm {n} stale terminal process tree(s) stopped"
//   "could not confirm {n} terminal process tree(s) stopped"
//   the history save's error.
Result<void> settle_terminals_for_transition(TerminalRuntime& runtime,
                                             const std::optional<std::string>& scope,
                                             TerminalStopReason stop_reason);

}  // namespace zentravo::terminals

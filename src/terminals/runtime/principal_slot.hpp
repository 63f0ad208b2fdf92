#pragma once
// Which account the terminals belong to right now, whether terminal commands may act for it, and the
// transition reservation that pauses them while the account or the app changes. The slot owns these
// three together: a reservation always closes access, and access reopens only as the reservation's own
// rules allow.
//
// Thread affinity: any thread. Every method takes the slot's own lock and calls nothing outside it.
#include <optional>
#include <string>
#include <string_view>

#include "common/async_mutex.hpp"
#include "common/result.hpp"
#include "terminals/runtime/lock_ranks.hpp"

namespace zentravo::terminals {

enum class TransitionKind { context_change, app_restart, app_quit };

struct TransitionReservation {
  std::string token;                 // UUID v4 text
  std::optional<std::string> scope;  // principal key bound when the reservation was made
  bool resume_access = false;
  bool committed = false;
  TransitionKind kind = TransitionKind::context_change;
};

// What a principal change found when it began.
struct PrincipalChangeStart {
  bool unchanged = false;                   // the slot already holds what was asked for
  std::optional<std::string> previous_key;  // whose terminals the change must settle first
};

class PrincipalSlot {
 public:
  struct State {
    std::optional<std::string> principal_key;
    std::optional<TransitionReservation> reservation;
    bool access_open = false;
    bool closed_for_exit = false;
  };

  State state() const;

  // A copy of the bound key. "terminal access is paused during the account transition" while access is
  // closed (also before the first binding); "no authenticated terminal principal is bound" when access is
  // open without a key.
  Result<std::string> require_key() const;

  // Refuses while a transition is reserved ("a confirmed terminal transition is already in progress").
  // Unchanged when `next` is already bound with access open (or nothing is bound and access is closed);
  // otherwise access closes and the key bound before is returned.
  Result<PrincipalChangeStart> begin_change(const std::optional<std::string>& next);
  // Binds `next`; access is open exactly when it is a key.
  void bind(std::optional<std::string> next);

  // The reserved transition's `resume_access`, when one is reserved.
  std::optional<bool> reserved_resume_access() const;
  // Forgets a reservation that a new one replaces; access stays as it is.
  void discard_reservation();
  // Closes access and keeps the reservation until it is committed or cancelled.
  void reserve(TransitionReservation reservation);
  std::optional<TransitionReservation> reservation_with_token(const std::string& token) const;
  // After a cancel or a failed commit: access reopens only when it was open at reservation and a
  // principal is still bound.
  void release_reservation(bool resume_access);
  // After a commit: the reservation with this token stays, marked committed, and access stays closed.
  void complete_reservation(const std::string& token);
  // Ends a committed context change: the principal it left is unbound, access stays closed until the
  // next binding, and the reservation is gone.
  void end_context_change();

  // Once the desktop's exit has settled the terminals, nothing may act on them again: commands that were
  // already queued would otherwise launch sessions after the settle (saved as running with nothing to
  // stop them). Access closes for good; every later key, change or transition is refused with
  // kShuttingDown. Called by the exit's settle under the operation lock.
  void close_for_exit();
  // Refuses with kShuttingDown once closed for the exit.
  Result<void> open_for_commands() const;
  static constexpr std::string_view kShuttingDown = "the desktop is shutting down";

  // Serialises principal changes with each other across their awaits; taken before any other lock.
  AsyncMutex& change_lock() { return change_lock_; }

  // Test-only: puts the slot in any state, invariants aside, to reach the commands' refusals.
  void seed_for_test(State state);

 private:
  mutable OwnerMutex lock_{"principal slot"};
  State state_;
  AsyncMutex change_lock_;
};

}  // namespace zentravo::terminals

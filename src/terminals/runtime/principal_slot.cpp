/*
 * Keeps the principal key, access flag, reservation and exit flag consistent under one mutex, each
 * method being a single critical section. A principal change runs from begin_change, which closes
 * access, to bind; a transition runs from reserve to release_reservation or complete_reservation.
 * The mutex is free between such steps, so keeping whole changes apart is left to change_lock.
 */
#include "terminals/runtime/principal_slot.hpp"

#include <mutex>
#include <utility>

namespace zentravo::terminals {

PrincipalSlot::State PrincipalSlot::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

Result<std::string> PrincipalSlot::require_key() const {
  std::lock_guard guard(lock_);
  // Tested first because close_for_exit also closes access, and the pause message would otherwise
  // hide the shutdown.
  if (state_.closed_for_exit) return fail(std::string(kShuttingDown));
  if (!state_.access_open) return fail("terminal access is paused during the account transition");
  if (!state_.principal_key) return fail("no authenticated terminal principal is bound");
  return *state_.principal_key;
}

Result<PrincipalChangeStart> PrincipalSlot::begin_change(const std::optional<std::string>& next) {
  std::lock_guard guard(lock_);
  if (state_.closed_for_exit) return fail(std::string(kShuttingDown));
  if (state_.reservation) return fail("a confirmed terminal transition is already in progress");
  PrincipalChangeStart start{false, state_.principal_key};
  // Asking for the key already bound while access is closed is not unchanged: the change goes on,
  // so that bind can open access again.
  if (start.previous_key == next && state_.access_open == next.has_value()) {
    start.unchanged = true;
    return start;
  }
  state_.access_open = false;
  return start;
}

void PrincipalSlot::bind(std::optional<std::string> next) {
  std::lock_guard guard(lock_);
  state_.access_open = next.has_value();
  state_.principal_key = std::move(next);
}

// Three outcomes: no value means nothing is reserved, while false means a reservation that will
// leave access closed.
std::optional<bool> PrincipalSlot::reserved_resume_access() const {
  std::lock_guard guard(lock_);
  if (!state_.reservation) return std::nullopt;
  return state_.reservation->resume_access;
}

void PrincipalSlot::discard_reservation() {
  std::lock_guard guard(lock_);
  state_.reservation.reset();
}

// Overwrites any earlier reservation. Access is cleared here, so the caller must have put its
// former state into `resume_access` beforehand.
void PrincipalSlot::reserve(TransitionReservation reservation) {
  std::lock_guard guard(lock_);
  state_.access_open = false;
  state_.reservation = std::move(reservation);
}

std::optional<TransitionReservation> PrincipalSlot::reservation_with_token(const std::string& token) const {
  std::lock_guard guard(lock_);
  if (!state_.reservation || state_.reservation->token != token) return std::nullopt;
  return state_.reservation;
}

void PrincipalSlot::release_reservation(bool resume_access) {
  std::lock_guard guard(lock_);
  state_.reservation.reset();
  // Asking to resume is not enough: with the key unbound or the exit begun, access stays closed.
  state_.access_open = resume_access && state_.principal_key.has_value() && !state_.closed_for_exit;
}

void PrincipalSlot::complete_reservation(const std::string& token) {
  std::lock_guard guard(lock_);
  // A token that does not match leaves the reservation unmarked, yet access is closed all the
  // same.
  if (state_.reservation && state_.reservation->token == token) state_.reservation->committed = true;
  state_.access_open = false;
}

void PrincipalSlot::end_context_change() {
  std::lock_guard guard(lock_);
  state_.principal_key.reset();
  state_.access_open = false;
  state_.reservation.reset();
}

// The key and any reservation stay in place.
void PrincipalSlot::close_for_exit() {
  std::lock_guard guard(lock_);
  state_.closed_for_exit = true;
  state_.access_open = false;
}

Result<void> PrincipalSlot::open_for_commands() const {
  std::lock_guard guard(lock_);
  if (state_.closed_for_exit) return fail(std::string(kShuttingDown));
  return {};
}

void PrincipalSlot::seed_for_test(State state) {
  std::lock_guard guard(lock_);
  state_ = std::move(state);
}

}  // namespace zentravo::terminals

#pragma once
// The terminal state's lock order, as the ranks of its mutex types. A thread takes locks only in rising
// rank, so the order is kept by construction and checked at run time (see common/ranked_mutex.hpp).
//
// The principal-change lock is an asynchronous lock taken before any of these and held across awaits; it
// is not ranked here.
#include "common/ranked_mutex.hpp"

namespace zentravo::terminals {

namespace lock_rank {
// Serialises terminal operations (commands, recovery, transitions) against each other.
inline constexpr int kOperation = 10;
// A live session's hold on its terminal's output: its pump holds it over one batch (the journal's frames,
// the ring, the windows), and whoever ends the session's claim to the terminal takes it under the
// operation lock to revoke that claim.
inline constexpr int kSessionOutputClaim = 15;
// Serialises writes of the history file.
inline constexpr int kHistoryWrite = 20;
// The state owners (principal slot, records, stored outputs, sessions, provider questions, the event
// sink): each keeps its own lock, and no owner calls out while holding it, so two are never held at once.
inline constexpr int kOwner = 30;
// A live session's own locks, taken with no owner's lock held.
inline constexpr int kSessionLease = 40;
inline constexpr int kSessionPty = 41;
inline constexpr int kSessionInput = 42;
inline constexpr int kSessionOutput = 43;
inline constexpr int kSessionSubscribers = 44;
inline constexpr int kSessionFlags = 45;
}  // namespace lock_rank

using OperationMutex = RankedMutex<lock_rank::kOperation>;
using HistoryWriteMutex = RankedMutex<lock_rank::kHistoryWrite>;
using OwnerMutex = RankedMutex<lock_rank::kOwner>;

}  // namespace zentravo::terminals

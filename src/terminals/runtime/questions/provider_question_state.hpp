#pragma once
// The provider-question state of the desktop: the recent events shown to the window, the questions
// still open, the decisions their hook requests wait for, the events already settled, and the ids
// received lately (to refuse a repeated post). One owner keeps them together so that what the window
// lists and what a request waits for never disagree.
//
// Thread affinity: any thread. Every method takes the owner's one lock and calls nothing outside it; a
// decision it removes is released after the lock, since releasing it wakes the request that waits on it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/oneshot.hpp"
#include "common/result.hpp"
#include "terminals/runtime/lock_ranks.hpp"
#include "terminals/runtime/questions/provider_event.hpp"

namespace zentravo::terminals {

struct PendingDecision {
  std::string terminal_id;
  std::string scope_id;
  std::string event_kind;
  OneShotSender<ProviderDecision> decision_sender;
  std::uint64_t serial = 0;  // tells a request's own entry from one a re-posted event put there later
};

class ProviderQuestions {
 public:
  static constexpr std::size_t kRecentCapacity = 128;
  static constexpr std::size_t kReceivedCapacity = 4096;

  // Notes the pair unless the event id was received lately; the oldest fall out past 4096.
  bool enter_received(const std::string& terminal_id, const std::string& event_id);
  void forget_received(const std::string& event_id);

  // Keeps an accepted event among the recent ones (and, when blocking, among the open questions); an
  // event that falls out of the recent ones leaves the settled set with it.
  void record(const ProviderEventEnvelope& envelope);

  // Adds the id to the settled set; false when it was there already.
  bool mark_settled(const std::string& event_id);
  std::set<std::string> settled_ids() const;

  // The ids of the recent events that `matches`, newest first. `matches` runs under the lock and must
  // not reach back into this owner.
  std::vector<std::string> recent_ids_newest_first(
      const std::function<bool(const ProviderEventEnvelope&)>& matches) const;

  // A recent event with this id, else an open one.
  std::optional<ProviderEventEnvelope> find_event(const std::string& event_id) const;

  struct Listing {
    std::vector<ProviderEventEnvelope> events;  // recent and open ones, each once, ordered by time
    std::set<std::string> pending_ids;
    std::set<std::string> settled_ids;
  };
  Listing listing() const;

  std::size_t pending_count() const;
  std::set<std::string> pending_ids() const;
  // Files the decision a request waits for under its event id. A decision it replaces is released,
  // which wakes that older request without an answer.
  void post_pending(const std::string& event_id, PendingDecision decision);
  // Takes the decision out when `accept` passes; looked up, checked and removed in one hold, so a
  // request's wait cannot end in between. "this terminal question is no longer waiting for an answer"
  // when there is none, else the refusal of `accept`.
  Result<PendingDecision> take_pending_if(const std::string& event_id,
                                          const std::function<Result<void>(const PendingDecision&)>& accept);
  std::optional<PendingDecision> take_pending(const std::string& event_id);
  // Only the entry with this serial: a waiting request takes its own entry, never that of a later
  // question posted again under the same event id.
  std::optional<PendingDecision> take_pending(const std::string& event_id, std::uint64_t serial);
  // What is left of a request's question when its wait ends: its own pending entry, and the open event
  // unless a later question re-used the id.
  void end_wait(const std::string& event_id, std::uint64_t serial);
  std::optional<ProviderEventEnvelope> take_open(const std::string& event_id);

  // Ends these terminals' waiting questions without an answer, drops their open events, and settles
  // their recent events so the list hides them.
  void purge_terminals(const std::set<std::string>& terminal_ids);
  // Forgets everything.
  void clear();
  // Forgets what belongs to one principal: its recent and open events (and their settled marks), and
  // the received ids of these terminals.
  void clear_scope(const std::string& scope_id, const std::set<std::string>& terminal_ids);

  // Inspection.
  std::vector<ProviderEventEnvelope> recent_events() const;
  std::set<std::string> open_event_ids() const;
  // How many open questions belong to this terminal.
  std::size_t open_count_for_terminal(const std::string& terminal_id) const;
  std::size_t received_count() const;

  // Test-only: place state directly, bypassing the capacities and the recording rules.
  void seed_recent_for_test(ProviderEventEnvelope event);
  void seed_open_for_test(ProviderEventEnvelope event);
  void seed_pending_for_test(const std::string& event_id, PendingDecision decision);
  void seed_settled_for_test(const std::string& event_id);
  void seed_received_for_test(const std::string& terminal_id, const std::string& event_id);

 private:
  mutable OwnerMutex lock_{"provider questions"};
  std::map<std::string, PendingDecision> pending_;            // event id -> decision
  std::map<std::string, ProviderEventEnvelope> open_;         // event id -> open question
  std::deque<ProviderEventEnvelope> recent_;                  // oldest first
  std::deque<std::pair<std::string, std::string>> received_;  // (terminal id, event id), oldest first
  std::set<std::string> settled_;
};

// A serial that no other pending decision of this process has.
std::uint64_t next_pending_decision_serial();

// Hands the decision to the waiting request. False when that request is gone (its wait ended or its
// connection closed); the decision is then dropped. Call with no lock held.
bool send_provider_decision(OneShotSender<ProviderDecision>& sender, ProviderDecision decision);

// Orders provider events by `occurredAt` compared as bytes; stable, so equal times keep their order.
void sort_provider_events(std::vector<ProviderEventEnvelope>& events);

}  // namespace zentravo::terminals

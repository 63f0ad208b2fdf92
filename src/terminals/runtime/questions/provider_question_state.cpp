/*
 * Keeps provider events, their settled marks and the decisions waited for in five collections
 * under one mutex, so each method sees them in step. Recording puts an event in the recent list
 * and, if blocking, also in the open map; after that the two age apart, because the recent list is
 * bounded while open entries stay until taken, ended or purged. Queries return copies, and the
 * take methods move entries out, so one caller alone gets a given decision. Serials tell apart
 * decisions filed under the same event id.
 */
#include "terminals/runtime/questions/provider_question_state.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace zentravo::terminals {

// The event id alone decides a repeat: the same id from another terminal is refused too. The
// terminal id is stored so that clear_scope can find the pair later.
bool ProviderQuestions::enter_received(const std::string& terminal_id, const std::string& event_id) {
  std::lock_guard guard(lock_);
  for (const auto& [terminal, event] : received_) {
    if (event == event_id) return false;
  }
  received_.emplace_back(terminal_id, event_id);
  while (received_.size() > kReceivedCapacity) received_.pop_front();
  return true;
}

// After this the same event id passes enter_received again.
void ProviderQuestions::forget_received(const std::string& event_id) {
  std::lock_guard guard(lock_);
  std::erase_if(received_, [&](const auto& pair) { return pair.second == event_id; });
}

void ProviderQuestions::record(const ProviderEventEnvelope& envelope) {
  std::lock_guard guard(lock_);
  // A blocking event that re-uses an id replaces the open one, so the map holds the latest
  // envelope for it.
  if (envelope.blocking) open_.insert_or_assign(envelope.id, envelope);
  recent_.push_back(envelope);
  while (recent_.size() > kRecentCapacity) {
    // The settled mark must go before the pop, while the id can still be read. With 128 events
    // held, recording another makes 129, so the oldest event and its mark leave together; its open
    // entry, if it has one, stays.
    settled_.erase(recent_.front().id);
    recent_.pop_front();
  }
}

bool ProviderQuestions::mark_settled(const std::string& event_id) {
  std::lock_guard guard(lock_);
  // Insert and test are one step under the lock, so of two threads settling the same id exactly
  // one gets true.
  return settled_.insert(event_id).second;
}

std::set<std::string> ProviderQuestions::settled_ids() const {
  std::lock_guard guard(lock_);
  return settled_;
}

std::vector<std::string> ProviderQuestions::recent_ids_newest_first(
    const std::function<bool(const ProviderEventEnvelope&)>& matches) const {
  std::vector<std::string> ids;
  std::lock_guard guard(lock_);
  for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
    if (matches(*it)) ids.push_back(it->id);
  }
  return ids;
}

std::optional<ProviderEventEnvelope> ProviderQuestions::find_event(const std::string& event_id) const {
  std::lock_guard guard(lock_);
  for (const auto& event : recent_) {
    if (event.id == event_id) return event;
  }
  // Reached for a blocking question that has dropped out of the 128 recent events but is still
  // open.
  auto it = open_.find(event_id);
  if (it == open_.end()) return std::nullopt;
  return it->second;
}

ProviderQuestions::Listing ProviderQuestions::listing() const {
  Listing listing;
  {
    std::lock_guard guard(lock_);
    for (const auto& entry : pending_) listing.pending_ids.insert(entry.first);
    listing.settled_ids = settled_;
    std::set<std::string> recent_ids;
    listing.events.reserve(recent_.size() + open_.size());
    for (const auto& event : recent_) {
      listing.events.push_back(event);
      recent_ids.insert(event.id);
    }
    // Adds just the open questions that the recent list no longer holds; a blocking event is
    // normally in both.
    for (const auto& [id, event] : open_) {
      if (!recent_ids.contains(event.id)) listing.events.push_back(event);
    }
  }
  // Sorting works on the copy, after the lock is released. Recent events were added first and the
  // sort is stable, so at equal times they stay ahead of the open ones.
  sort_provider_events(listing.events);
  return listing;
}

std::size_t ProviderQuestions::open_count_for_terminal(const std::string& terminal_id) const {
  std::lock_guard guard(lock_);
  return static_cast<std::size_t>(std::count_if(open_.begin(), open_.end(), [&](const auto& entry) {
    return entry.second.terminal.id == terminal_id;
  }));
}

std::size_t ProviderQuestions::pending_count() const {
  std::lock_guard guard(lock_);
  return pending_.size();
}

std::set<std::string> ProviderQuestions::pending_ids() const {
  std::set<std::string> ids;
  std::lock_guard guard(lock_);
  for (const auto& entry : pending_) ids.insert(entry.first);
  return ids;
}

void ProviderQuestions::post_pending(const std::string& event_id, PendingDecision decision) {
  std::optional<PendingDecision> replaced;
  std::lock_guard guard(lock_);
  // Creates an empty entry when the id is new; `replaced` then holds a default decision rather
  // than an earlier request's.
  auto& slot = pending_[event_id];
  replaced = std::move(slot);
  slot = std::move(decision);
  // `replaced` is declared before the guard, so it is released after the lock.
}

// `accept` runs under the lock, so it must not call back into this owner.
Result<PendingDecision> ProviderQuestions::take_pending_if(
    const std::string& event_id, const std::function<Result<void>(const PendingDecision&)>& accept) {
  std::lock_guard guard(lock_);
  auto node = pending_.extract(event_id);
  if (node.empty()) return fail("this terminal question is no longer waiting for an answer");
  if (auto accepted = accept(node.mapped()); !accepted) {
    // A refusal puts the same node back before the lock is released, so no other thread sees the
    // entry missing and its serial is unchanged.
    pending_.insert(std::move(node));
    return accepted.error();
  }
  return std::move(node.mapped());
}

std::optional<PendingDecision> ProviderQuestions::take_pending(const std::string& event_id) {
  std::lock_guard guard(lock_);
  auto node = pending_.extract(event_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::optional<PendingDecision> ProviderQuestions::take_pending(const std::string& event_id,
                                                               std::uint64_t serial) {
  std::lock_guard guard(lock_);
  auto it = pending_.find(event_id);
  // If serial 7 was replaced by serial 9 under the same id, the request holding 7 gets nothing and
  // entry 9 stays.
  if (it == pending_.end() || it->second.serial != serial) return std::nullopt;
  auto node = pending_.extract(it);
  return std::move(node.mapped());
}

void ProviderQuestions::end_wait(const std::string& event_id, std::uint64_t serial) {
  // Declared before the guard so that the decision is released after the lock.
  std::optional<PendingDecision> own;
  std::lock_guard guard(lock_);
  auto it = pending_.find(event_id);
  if (it != pending_.end() && it->second.serial == serial) {
    own = std::move(pending_.extract(it).mapped());
  } else if (it != pending_.end()) {
    return;  // a later question that re-used this id owns the open entry now
  }
  // Also reached when no pending entry is left, for instance because an answer already took it;
  // the open question must still go.
  open_.erase(event_id);
}

std::optional<ProviderEventEnvelope> ProviderQuestions::take_open(const std::string& event_id) {
  std::lock_guard guard(lock_);
  auto node = open_.extract(event_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void ProviderQuestions::purge_terminals(const std::set<std::string>& terminal_ids) {
  std::vector<PendingDecision> ended;  // released after the lock: each release wakes a waiting request
  std::lock_guard guard(lock_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (terminal_ids.contains(it->second.terminal_id)) {
      // Moved out before the erase, which would otherwise destroy the decision while the lock is
      // held.
      ended.push_back(std::move(it->second));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(open_, [&](const auto& entry) { return terminal_ids.contains(entry.second.terminal.id); });
  // Recent events are marked rather than removed, so they still count toward the capacity and lose
  // their marks when record pushes them out.
  for (const auto& event : recent_) {
    if (terminal_ids.contains(event.terminal.id)) settled_.insert(event.id);
  }
}

void ProviderQuestions::clear() {
  std::lock_guard guard(lock_);
  recent_.clear();
  settled_.clear();
  open_.clear();
  received_.clear();
}

// Events carry a scope id, but received pairs hold only a terminal id, hence the second parameter.
void ProviderQuestions::clear_scope(const std::string& scope_id, const std::set<std::string>& terminal_ids) {
  std::lock_guard guard(lock_);
  std::erase_if(recent_, [&](const ProviderEventEnvelope& event) {
    if (event.terminal.scope_id != scope_id) return false;
    // The mark is dropped here because an event removed this way never reaches the eviction in
    // record.
    settled_.erase(event.id);
    return true;
  });
  std::erase_if(open_, [&](const auto& entry) { return entry.second.terminal.scope_id == scope_id; });
  std::erase_if(received_, [&](const auto& pair) { return terminal_ids.contains(pair.first); });
}

std::vector<ProviderEventEnvelope> ProviderQuestions::recent_events() const {
  std::lock_guard guard(lock_);
  return {recent_.begin(), recent_.end()};
}

std::set<std::string> ProviderQuestions::open_event_ids() const {
  std::set<std::string> ids;
  std::lock_guard guard(lock_);
  for (const auto& entry : open_) ids.insert(entry.first);
  return ids;
}

std::size_t ProviderQuestions::received_count() const {
  std::lock_guard guard(lock_);
  return received_.size();
}

void ProviderQuestions::seed_recent_for_test(ProviderEventEnvelope event) {
  std::lock_guard guard(lock_);
  recent_.push_back(std::move(event));
}

void ProviderQuestions::seed_open_for_test(ProviderEventEnvelope event) {
  std::lock_guard guard(lock_);
  // The key is copied first, so it does not depend on the event that is moved in the same call.
  std::string id = event.id;
  open_.insert_or_assign(std::move(id), std::move(event));
}

void ProviderQuestions::seed_pending_for_test(const std::string& event_id, PendingDecision decision) {
  std::optional<PendingDecision> replaced;
  std::lock_guard guard(lock_);
  replaced = std::exchange(pending_[event_id], std::move(decision));
}

void ProviderQuestions::seed_settled_for_test(const std::string& event_id) {
  std::lock_guard guard(lock_);
  settled_.insert(event_id);
}

void ProviderQuestions::seed_received_for_test(const std::string& terminal_id, const std::string& event_id) {
  std::lock_guard guard(lock_);
  received_.emplace_back(terminal_id, event_id);
}

std::uint64_t next_pending_decision_serial() {
  // Counting starts at 1, so no issued serial equals the default 0 of a PendingDecision. Relaxed
  // order is enough, since only uniqueness matters and the number publishes no other data.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

bool send_provider_decision(OneShotSender<ProviderDecision>& sender, ProviderDecision decision) {
  return sender.send(std::move(decision));
}

void sort_provider_events(std::vector<ProviderEventEnvelope>& events) {
  // std::string's operator< compares bytes (as char_traits<char>::compare, i.e. unsigned) and puts a
  // prefix first, which is the order wanted here.
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& a, const auto& b) { return a.occurred_at < b.occurred_at; });
}

}  // namespace zentravo::terminals

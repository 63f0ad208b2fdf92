/*
 * Holds event frames per principal key and discards the oldest when a limit is passed. Each push
 * gives its key the next value of a rising counter, and the key with the lowest stamp is evicted
 * first. `queues_` and `stamps_` must keep the same keys, so both are changed together. Removing
 * frames leaves the key in place, so a principal with an empty list still counts towards the
 * limit.
 */
#include "device_link/terminal_event_queue.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace zentravo::device_link {

TerminalEventQueue::PushOutcome TerminalEventQueue::push(const std::string& principal_key,
                                                         outbound::Event frame) {
  PushOutcome outcome;
  const std::uint64_t stamp = ++counter_;
  auto& fifo = queues_[principal_key];
  fifo.push_back(std::move(frame));
  // With 512 frames held, a push makes 513 and the front one goes.
  while (fifo.size() > kFramesPerPrincipal) {
    fifo.pop_front();
    ++dropped_;
    ++outcome.frames_dropped;
  }
  stamps_[principal_key] = stamp;
  while (queues_.size() > kPrincipals) {
    auto oldest = std::min_element(stamps_.begin(), stamps_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    // Copied because erasing the stamp destroys the string it refers to.
    const std::string key = oldest->first;
    stamps_.erase(oldest);
    auto queue = queues_.find(key);
    const std::uint64_t removed = queue == queues_.end() ? 0 : queue->second.size();
    if (queue != queues_.end()) queues_.erase(queue);
    dropped_ += removed;
    outcome.frames_dropped += removed;
    outcome.principal_evicted += removed;
    outcome.evicted_principal = true;
  }
  return outcome;
}

std::vector<outbound::Event> TerminalEventQueue::snapshot(const std::string& principal_key) const {
  auto queue = queues_.find(principal_key);
  if (queue == queues_.end()) return {};
  return {queue->second.begin(), queue->second.end()};
}

std::size_t TerminalEventQueue::remove(const std::string& principal_key, const std::string& event_id) {
  auto queue = queues_.find(principal_key);
  if (queue == queues_.end()) return 0;
  return std::erase_if(queue->second, [&](const outbound::Event& e) { return e.id == event_id; });
}

std::size_t TerminalEventQueue::size(const std::string& principal_key) const {
  auto queue = queues_.find(principal_key);
  return queue == queues_.end() ? 0 : queue->second.size();
}

std::string principal_eviction_text(std::uint64_t frames) {
  return "dropped " + std::to_string(frames) +
         " unacked terminal event(s) for a principal that has not been signed in for " +
         std::to_string(TerminalEventQueue::kPrincipals) + " sign-ins";
}

std::string describe_principal_eviction(std::uint64_t frames) {
  return problem_text("device link", principal_eviction_text(frames));
}

}  // namespace zentravo::device_link

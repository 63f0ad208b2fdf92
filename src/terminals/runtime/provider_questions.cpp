/*
 * Settles provider questions once each and takes their waiting entries out of the runtime's maps.
 * An answer's path is to take the pending entry by event id, then pass its sender and the decision
 * to the send function. Each of the three collections has its own lock, held just for the lookup
 * or change, so a caller that touches two of them gets no atomic step across both.
 */
#include "terminals/runtime/provider_questions.hpp"

#include <atomic>
#include <mutex>

#include "common/json_writer.hpp"

namespace zentravo::terminals {

std::string_view to_text(ProviderEventResolution resolution) {
  return resolution == ProviderEventResolution::answered ? "answered" : "dismissed";
}

// Matches exactly, letter case included; other text gives no value rather than a default.
std::optional<ProviderEventResolution> provider_event_resolution_from_text(std::string_view text) {
  if (text == "answered") return ProviderEventResolution::answered;
  if (text == "dismissed") return ProviderEventResolution::dismissed;
  return std::nullopt;
}

void settle_provider_event(TerminalRuntime& runtime, const std::string& event_id,
                           const std::string& terminal_id, ProviderEventResolution resolution) {
  try {
    {
      // The inner block releases the lock before the payload is built and emitted.
      std::lock_guard guard(runtime.settled_events_lock);
      if (!runtime.settled_events.insert(event_id).second) return;  // the first resolution stands
    }
    // The id is already in the set here, so without an app the event counts as settled though
    // nothing was announced, and a later call will not announce it.
    if (!runtime.app) return;
    std::string payload;
    JsonObjectWriter object(payload);
    object.string("eventId", event_id);
    object.string("terminalId", terminal_id);
    object.string("resolution", to_text(resolution));
    object.close();
    runtime.app->emit_json(kProviderEventSettledAppEvent, payload);
  } catch (...) {
    // The window learns the state again from its next listing.
  }
}

std::optional<PendingDecision> remove_pending_decision(std::map<std::string, PendingDecision>& pending,
                                                       const std::string& event_id) {
  // Extracting unlinks the map node, so the entry can be moved out, its sender included, instead
  // of copied. An unknown id gives an empty node.
  auto node = pending.extract(event_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::optional<ProviderEventEnvelope> remove_open_provider_event(
    std::map<std::string, ProviderEventEnvelope>& open, const std::string& event_id) {
  auto node = open.extract(event_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::optional<PendingDecision> take_pending_decision_entry(TerminalRuntime& runtime,
                                                           const std::string& event_id) {
  std::lock_guard guard(runtime.pending_decisions_lock);
  return remove_pending_decision(runtime.pending_decisions, event_id);
}

std::optional<ProviderEventEnvelope> take_open_event_entry(TerminalRuntime& runtime,
                                                           const std::string& event_id) {
  std::lock_guard guard(runtime.open_events_lock);
  return remove_open_provider_event(runtime.open_events, event_id);
}

std::optional<PendingDecision> take_pending_decision_entry(TerminalRuntime& runtime,
                                                           const std::string& event_id,
                                                           std::uint64_t serial) {
  std::lock_guard guard(runtime.pending_decisions_lock);
  auto it = runtime.pending_decisions.find(event_id);
  // Check and removal share one lock, so no repost can slip between them. If serial 7 was replaced
  // by 8 under the same id, the request holding 7 gets nothing and 8 stays.
  if (it == runtime.pending_decisions.end() || it->second.serial != serial) return std::nullopt;
  return remove_pending_decision(runtime.pending_decisions, event_id);
}

std::uint64_t next_pending_decision_serial() {
  // Relaxed order is enough: the increment is atomic, so callers get distinct numbers, and no
  // other data is published through it.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

bool send_provider_decision(OneShotSender<ProviderDecision>& sender, ProviderDecision decision) {
  return sender.send(std::move(decision));
}

}  // namespace zentravo::terminals

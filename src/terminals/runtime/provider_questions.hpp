#pragma once
// The pieces of provider questions that the event endpoint, the recording step and the question
// commands share: settling an event once (and announcing it), and taking a waiting question's pending
// decision and open event out of the runtime.
//
// Thread affinity: any thread. Each function takes the one collection lock it names and nothing else;
// the app event is emitted with no lock held.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "terminals/runtime/provider_event.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::terminals {

inline constexpr std::string_view kProviderEventSettledAppEvent = "zentravo-terminal-provider-event-settled";

enum class ProviderEventResolution { answered, dismissed };
std::string_view to_text(ProviderEventResolution resolution);  // "answered", "dismissed"
std::optional<ProviderEventResolution> provider_event_resolution_from_text(std::string_view text);

// Adds the event id to the settled set; only when it was not there before, emits
// "zentravo-terminal-provider-event-settled" with {eventId, terminalId, resolution} to every window.
// Settled-events lock. Cannot fail; a failed emit is dropped.
void settle_provider_event(TerminalRuntime& runtime, const std::string& event_id,
                           const std::string& terminal_id, ProviderEventResolution resolution);

// On a map the caller holds locked: removes the entry and returns it, if there is one.
std::optional<PendingDecision> remove_pending_decision(std::map<std::string, PendingDecision>& pending,
                                                       const std::string& event_id);
std::optional<ProviderEventEnvelope> remove_open_provider_event(
    std::map<std::string, ProviderEventEnvelope>& open, const std::string& event_id);

// The same, taking the pending-decisions lock or the open-events lock itself.
std::optional<PendingDecision> take_pending_decision_entry(TerminalRuntime& runtime,
                                                           const std::string& event_id);
std::optional<ProviderEventEnvelope> take_open_event_entry(TerminalRuntime& runtime,
                                                           const std::string& event_id);

// Only the entry with this serial: a waiting request takes its own entry, never that of a later
// question that was posted again under the same event id.
std::optional<PendingDecision> take_pending_decision_entry(TerminalRuntime& runtime,
                                                           const std::string& event_id, std::uint64_t serial);

// A serial that no other pending decision of this process has.
std::uint64_t next_pending_decision_serial();

// Hands the decision to the waiting request. False when that request is gone (its wait ended or its
// connection closed); the decision is then dropped. Call with no collection lock held.
bool send_provider_decision(OneShotSender<ProviderDecision>& sender, ProviderDecision decision);

}  // namespace zentravo::terminals

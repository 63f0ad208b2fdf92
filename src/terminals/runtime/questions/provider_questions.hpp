#pragma once
// How a provider question ends: settling an event once and announcing it to the window. The event
// endpoint, the recording step and the question commands share it.
//
// Thread affinity: any thread. The question state is changed through its owner; the app event is
// emitted with no lock held.
#include <optional>
#include <string>
#include <string_view>

#include "terminals/runtime/questions/provider_question_state.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::terminals {

inline constexpr std::string_view kProviderEventSettledAppEvent = "zentravo-terminal-provider-event-settled";

enum class ProviderEventResolution { answered, dismissed };
std::string_view to_text(ProviderEventResolution resolution);  // "answered", "dismissed"
std::optional<ProviderEventResolution> provider_event_resolution_from_text(std::string_view text);

// Adds the event id to the settled set; only when it was not there before, emits
// "zentravo-terminal-provider-event-settled" with {eventId, terminalId, resolution} to every window.
// Cannot fail; a failed emit is dropped.
void settle_provider_event(TerminalRuntime& runtime, const std::string& event_id,
                           const std::string& terminal_id, ProviderEventResolution resolution);

}  // namespace zentravo::terminals

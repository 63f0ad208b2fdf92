/*
 * Settles a provider event once and tells the window how it ended. The settled set in the question
 * state acts as the gate: only the call that adds the id goes on to build and emit the JSON
 * payload.
 */
#include "terminals/runtime/questions/provider_questions.hpp"

#include "common/json_writer.hpp"

namespace zentravo::terminals {

std::string_view to_text(ProviderEventResolution resolution) {
  return resolution == ProviderEventResolution::answered ? "answered" : "dismissed";
}

std::optional<ProviderEventResolution> provider_event_resolution_from_text(std::string_view text) {
  if (text == "answered") return ProviderEventResolution::answered;
  if (text == "dismissed") return ProviderEventResolution::dismissed;
  return std::nullopt;
}

void settle_provider_event(TerminalRuntime& runtime, const std::string& event_id,
                           const std::string& terminal_id, ProviderEventResolution resolution) {
  try {
    // Marked before the app is looked up, so the event stays settled even when no app is left to
    // notify. A "dismissed" after an "answered" stops here.
    if (!runtime.questions().mark_settled(event_id)) return;  // the first resolution stands
    auto app = runtime.app.lock();
    if (!app) return;
    std::string payload;
    JsonObjectWriter object(payload);
    object.string("eventId", event_id);
    object.string("terminalId", terminal_id);
    object.string("resolution", to_text(resolution));
    object.close();
    app->emit_json(kProviderEventSettledAppEvent, payload);
  } catch (...) {
    // The window learns the state again from its next listing.
  }
}

}  // namespace zentravo::terminals

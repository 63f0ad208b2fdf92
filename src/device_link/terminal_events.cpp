#include "device_link/terminal_events.hpp"

namespace zentravo::device_link {

// The link session that sends these events is not part of this build: with no session there is nobody to
// deliver to, so the publisher only checks that the link is still there.
void TerminalEventPublisher::publish_terminal_changed(const terminals::TerminalRecord&) {
  (void)link_.lock();
}

void TerminalEventPublisher::publish_provider_event(const terminals::TerminalRecord&,
                                                    const terminals::ProviderEventEnvelope&) {
  (void)link_.lock();
}

void TerminalEventPublisher::publish_captain_message(const terminals::TerminalRecord&, const std::string&,
                                                     const std::string&) {
  (void)link_.lock();
}

}  // namespace zentravo::device_link

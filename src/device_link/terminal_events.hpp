#pragma once
// The device link's side of the terminal runtime's event sink.
#include <memory>
#include <string>

#include "device_link/link_state.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::device_link {

// It holds the link state only weakly, so the sink never keeps the link alive; while the link state is
// gone every operation does nothing.
class TerminalEventPublisher final : public terminals::TerminalEventSink {
 public:
  explicit TerminalEventPublisher(std::weak_ptr<DeviceLinkShared> link) : link_(std::move(link)) {}
  void publish_terminal_changed(const terminals::TerminalRecord& record) override;
  void publish_provider_event(const terminals::TerminalRecord& record,
                              const terminals::ProviderEventEnvelope& event) override;
  void publish_captain_message(const terminals::TerminalRecord& record, const std::string& message_id,
                               const std::string& text) override;

 private:
  std::weak_ptr<DeviceLinkShared> link_;
};

}  // namespace zentravo::device_link

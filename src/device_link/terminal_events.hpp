#pragma once
// The device link's side of the terminal runtime's event sink: each terminal change, provider event and
// Captain prompt becomes an `event` frame, filtered for privacy, kept in its owner's replay queue and
// sent at once when the link is bound to that owner.
//
// Thread affinity: any thread; the three operations may run at the same time. Each lock it takes is held
// alone and briefly: the settings, the runtime's open questions, the principal slot, the event queue.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

// The payloads, built from copies, with no lock of their own.
nlohmann::json terminal_archived_payload(const terminals::TerminalRecord& record);
nlohmann::json terminal_upserted_payload(const terminals::TerminalRecord& record,
                                         const DeviceLinkSettings& settings, std::size_t pending_questions);
// None for a kind that is not published.
std::optional<nlohmann::json> provider_event_payload(const terminals::TerminalRecord& record,
                                                     const terminals::ProviderEventEnvelope& envelope,
                                                     const std::string& question_policy, std::uint64_t now);
nlohmann::json captain_message_payload(const std::string& message_id, std::string_view text,
                                       std::uint64_t now);

// "r_" and the 64-bit FNV-1a hash of the folder's canonical form, or of the text as stored when the
// folder cannot be resolved, in 16 lower-case hex digits: the web app groups terminals of one folder by it.
std::string terminal_root_id(const std::string& cwd);
std::uint64_t fnv1a_64(std::string_view bytes);

// Wraps the payload in an `event` frame, queues it under the record's owner and, when the link is bound to
// that owner, sends it to that binding's session. A record with no workspace is dropped silently, one
// with no owner with a line on standard error.
void queue_terminal_event(DeviceLinkShared& link, const terminals::TerminalRecord& record,
                          std::string_view kind, nlohmann::json payload);

}  // namespace zentravo::device_link

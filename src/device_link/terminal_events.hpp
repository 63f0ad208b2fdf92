#pragma once
// The device link's side of the terminal runtime's event sink: each terminal change, provider event and
// Captain prompt becomes an `event` frame, filtered for privacy, kept in its owner's replay queue and
// sent at once when the link is bound to that owner.
//
// Thread affinity: any thread; the three operations may run at the same time. The runtime calls them
// under its operation lock (a hook's event) or in a command's answer (a Captain prompt), so each only
// takes what is cheap to read now (the settings, the count of the terminal's open questions, the time)
// and a copy of its inputs, and returns; the frame is built, filtered and sent on the publisher's own
// strand, in the order the operations were called. Each lock it takes is held alone and briefly: the
// settings, the runtime's open questions, the principal slot, the event queue.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "device_link/link_state.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::device_link {

// It holds the link state only weakly, so the sink never keeps the link alive; while the link state is
// gone every operation does nothing, and work already handed to the strand is dropped.
class TerminalEventPublisher final : public terminals::TerminalEventSink {
 public:
  // Frames are built in order on a thread of the publisher's own.
  explicit TerminalEventPublisher(std::weak_ptr<DeviceLinkShared> link);
  // Frames are built on a strand of `work`: tests hold the work back to show that no caller waits for it.
  TerminalEventPublisher(std::weak_ptr<DeviceLinkShared> link, const boost::asio::any_io_executor& work);

  void publish_terminal_changed(const terminals::TerminalRecord& record) override;
  void publish_provider_event(const terminals::TerminalRecord& record,
                              const terminals::ProviderEventEnvelope& event) override;
  void publish_captain_message(const terminals::TerminalRecord& record, const std::string& message_id,
                               const std::string& text) override;

  // Test-only: returns once everything published before the call has been queued or dropped. Any thread
  // but the strand's own.
  void wait_idle_for_test() const;

 private:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  std::weak_ptr<DeviceLinkShared> link_;
  // The publisher's own thread, unless a test gave the work's executor. Declared before the strand: a
  // strand must end before the context that serves it, and the link's pools can end before the sink
  // (the runtime holds it), which is why the publisher does not borrow one of them.
  std::unique_ptr<boost::asio::thread_pool> own_;
  std::optional<Strand> strand_;  // none when the link was already gone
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

// Wraps the payload in an `event` frame stamped `at` (Unix milliseconds), queues it under the record's
// owner and, when the link is bound to that owner, sends it to that binding's session. A record with no
// workspace is dropped silently, one with no owner with a line on standard error.
void queue_terminal_event(DeviceLinkShared& link, const terminals::TerminalRecord& record,
                          std::string_view kind, nlohmann::json payload, std::uint64_t at);

}  // namespace zentravo::device_link

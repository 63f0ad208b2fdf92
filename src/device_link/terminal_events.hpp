#pragma once
// The device link's side of the terminal runtime's event sink: each terminal change, provider event and
// Captain prompt becomes an `event` frame, filtered for privacy, kept in its owner's replay queue and
// sent at once when the link is bound to that owner.
//
// Thread affinity: any thread; the three operations may run at the same time. The runtime calls them
// under its operation lock (a hook's event) or in a command's answer (a Captain prompt), so each only
// takes what is cheap to read now (the settings, the count of the terminal's open questions, the time)
// and a copy of its inputs, and returns; the frame is built, filtered and sent on the link's blocking pool,
// one job at a time, in the order the operations were called. Each lock it takes is held alone and briefly:
// the settings, the runtime's open questions, the principal slot, the event queue.
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "device_link/link_state.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::device_link {

// It holds the link state only weakly, so the sink never keeps the link alive; while the link state is
// gone every operation does nothing, and work already handed to the pool is dropped.
class TerminalEventPublisher final : public terminals::TerminalEventSink {
 public:
  // Frames are built in order on the link's blocking pool.
  explicit TerminalEventPublisher(std::weak_ptr<DeviceLinkShared> link);
  // Frames are built in order on `work`: tests hold the work back to show that no caller waits for it.
  TerminalEventPublisher(std::weak_ptr<DeviceLinkShared> link, const boost::asio::any_io_executor& work);

  void publish_terminal_changed(const terminals::TerminalRecord& record) override;
  void publish_provider_event(const terminals::TerminalRecord& record,
                              const terminals::ProviderEventEnvelope& event) override;
  void publish_captain_message(const terminals::TerminalRecord& record, const std::string& message_id,
                               const std::string& text) override;

  // Test-only: returns once everything published before the call has been queued or dropped. Any thread
  // but the pool's own.
  void wait_idle_for_test();

 private:
  // The work in the order it was published. One drain at a time runs it on the pool, so frames keep their
  // order; the queue is shared with that drain, which may outlive the publisher.
  struct OrderedWork {
    std::mutex lock;
    std::deque<std::function<void()>> jobs;
    bool draining = false;
  };
  void run_in_order(const DeviceLinkShared& link, std::function<void()> job);

  std::weak_ptr<DeviceLinkShared> link_;
  // None: the link's blocking pool, looked up at each publication, so the publisher holds nothing that
  // must end before the pool does.
  std::optional<boost::asio::any_io_executor> work_;
  std::shared_ptr<OrderedWork> ordered_ = std::make_shared<OrderedWork>();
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

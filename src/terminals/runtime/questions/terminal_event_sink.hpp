#pragma once
// Where terminal changes, provider events and captain messages go besides the app events, and the slot
// that holds the one attached sink. The sink lives in a higher layer (the device link), so the runtime
// knows it only through this interface, which the shell attaches.
//
// Thread affinity: any thread. The slot hands out a reference, and callers call the sink with none of the
// state owners' locks held. A provider event is published while the endpoint still holds the operation
// lock, and a Captain prompt before its command answers, so a sink returns at once: what it does with an
// event (filtering, sending) runs on threads of its own, and no terminal command waits for it.
#include <memory>
#include <string>

#include "terminals/runtime/lock_ranks.hpp"
#include "terminals/runtime/questions/provider_event.hpp"
#include "terminals/runtime/records/terminal_record.hpp"

namespace zentravo::terminals {

class TerminalEventSink {
 public:
  virtual ~TerminalEventSink() = default;
  virtual void publish_terminal_changed(const TerminalRecord& record) = 0;
  virtual void publish_provider_event(const TerminalRecord& record, const ProviderEventEnvelope& event) = 0;
  virtual void publish_captain_message(const TerminalRecord& record, const std::string& message_id,
                                       const std::string& text) = 0;
};

class EventSinkSlot {
 public:
  void attach(std::shared_ptr<TerminalEventSink> sink);
  // A new reference to the attached sink, or none.
  std::shared_ptr<TerminalEventSink> current() const;
  // Test-only: whether no thread holds the slot's lock at this moment.
  bool idle_for_test() const;

 private:
  mutable OwnerMutex lock_{"event sink slot"};
  std::shared_ptr<TerminalEventSink> sink_;
};

}  // namespace zentravo::terminals

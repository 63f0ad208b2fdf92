#include "terminals/runtime/questions/terminal_event_sink.hpp"

#include <mutex>
#include <utility>

namespace zentravo::terminals {

void EventSinkSlot::attach(std::shared_ptr<TerminalEventSink> sink) {
  std::shared_ptr<TerminalEventSink> previous;
  {
    std::lock_guard guard(lock_);
    previous = std::exchange(sink_, std::move(sink));
  }
  // The sink replaced is released here, outside the lock: its destructor may reach the device link.
}

std::shared_ptr<TerminalEventSink> EventSinkSlot::current() const {
  std::lock_guard guard(lock_);
  return sink_;
}

bool EventSinkSlot::idle_for_test() const {
  std::unique_lock guard(lock_, std::try_to_lock);
  return guard.owns_lock();
}

}  // namespace zentravo::terminals

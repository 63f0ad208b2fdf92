#include "terminals/runtime/records/record_changes.hpp"

#include <mutex>

#include "common/clock.hpp"
#include "terminals/runtime/records/terminal_history.hpp"

namespace zentravo::terminals {

void emit_terminal_changed(TerminalRuntime& runtime, const TerminalRecord& record) {
  if (auto app = runtime.app.lock()) {
    std::string payload;
    payload.reserve(128);
    write_terminal_record_json(record, payload);
    try {
      app->emit_json(kTerminalChangedEvent, payload);
    } catch (...) {
      // The window may be gone or its delivery may fail; the record is saved either way, and the next
      // change or a listing shows it.
    }
  }
  if (auto sink = current_event_sink(runtime)) {
    try {
      sink->publish_terminal_changed(record);
    } catch (...) {
      // The sink has no failure result; one escaping anyway must not undo the caller's saved change.
    }
  }
}

Result<TerminalRecord> commit_terminal_record(TerminalRuntime& runtime, const TerminalRecord& record) {
  runtime.records().put(record);
  if (auto saved = save_terminal_history(runtime); !saved) return saved.error();
  emit_terminal_changed(runtime, record);
  return record;
}

Result<TerminalRecord> keep_terminal_running_with_error(TerminalRuntime& runtime,
                                                        const std::string& terminal_id,
                                                        const std::string& error) {
  auto copy = runtime.records().update(terminal_id, [&](TerminalRecord& record) {
    TerminalRecords::move_status(record, TerminalStatus::running);
    record.updated_at = now_unix_millis();
    record.last_error = error;
  });
  if (!copy) return fail("terminal not found");
  if (auto saved = save_terminal_history(runtime); !saved) return saved.error();
  emit_terminal_changed(runtime, *copy);
  return *copy;
}

}  // namespace zentravo::terminals

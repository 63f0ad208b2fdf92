#pragma once
// How a changed terminal record becomes durable and visible. The record changes in the records owner,
// its lock is released, the whole history is saved, and only a saved change is announced: first to the
// window as the app event "zentravo-terminal-changed", then to the attached event sink. Announcing an
// unsaved change would show the user a state that a crash could take back.
//
// Thread affinity: any thread (command bodies on the blocking pool, session threads, recovery, the
// event endpoint, the device link). Callers hold no owner's lock of the runtime; they may hold the
// operation lock.
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "terminals/runtime/records/terminal_record.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::terminals {

inline constexpr std::string_view kTerminalChangedEvent = "zentravo-terminal-changed";

// Announces the record as it is now: the app event with its TerminalSummary, then the sink. Never fails
// towards the caller; a delivery failure is dropped.
void emit_terminal_changed(TerminalRuntime& runtime, const TerminalRecord& record);

// Puts the record into the records map (replacing one with its id), saves and announces it. When the
// save fails the map keeps the record, nothing is announced, and the save's text is returned.
Result<TerminalRecord> commit_terminal_record(TerminalRuntime& runtime, const TerminalRecord& record);

// Marks the terminal running again with `error` as its last error, saves and announces it. "terminal
// not found" when it has no record; nothing is saved then.
Result<TerminalRecord> keep_terminal_running_with_error(TerminalRuntime& runtime,
                                                        const std::string& terminal_id,
                                                        const std::string& error);

}  // namespace zentravo::terminals

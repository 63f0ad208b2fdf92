#pragma once
// The executable's entry: the first argument picks the mode; only the desktop opens a window.
#include <string>
#include <vector>

namespace zentravo {

enum class EntryMode {
  Hook,                 // "--terminal-hook", any further arguments
  Watchdog,             // "--terminal-watchdog" with exactly four arguments in all
  WatchdogWrongCount,   // ends at once with 0
  Supervisor,           // "--terminal-supervisor" with exactly four arguments in all
  SupervisorWrongCount, // ends at once with 1
  Desktop,
};

// `args` excludes the program name.
EntryMode select_entry_mode(const std::vector<std::string>& args);

// Runs the selected mode and returns the process exit code.
int run_entry(const std::vector<std::string>& args);

}  // namespace zentravo

#pragma once
// The executable's entry: the first argument picks the mode; only the desktop opens a window.
#include <string>
#include <vector>

namespace zentravo {

enum class EntryMode {
  hook,                    // "--terminal-hook", any further arguments
  watchdog,                // "--terminal-watchdog" with exactly four arguments in all
  watchdog_wrong_count,    // ends at once with 0
  supervisor,              // "--terminal-supervisor" with exactly four arguments in all
  supervisor_wrong_count,  // ends at once with 1
  desktop,
};

// `args` excludes the program name.
EntryMode select_entry_mode(const std::vector<std::string>& args);

// Runs a helper mode (any mode but the desktop) and returns the process exit code. The desktop is not
// linked with the helpers: the executable loads it from its embedded module (desktop_module.hpp).
int run_helper_mode(EntryMode mode, const std::vector<std::string>& args);

}  // namespace zentravo

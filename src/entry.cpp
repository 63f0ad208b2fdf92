/*
 * Turns the first command-line argument into a mode, runs the helper for that mode and gives back
 * the process exit code. The argument count is checked during selection, so the runner indexes the
 * arguments without testing again. Both steps must therefore get the same vector.
 */
#include "entry.hpp"

#include <cstdio>
#include <stdexcept>

#include "terminals/hook_bridge/hook_bridge.hpp"
#include "terminals/supervisor/supervisor.hpp"
#include "terminals/watchdog/watchdog.hpp"

namespace zentravo {

EntryMode select_entry_mode(const std::vector<std::string>& args) {
  if (args.empty()) return EntryMode::desktop;
  if (args[0] == "--terminal-hook") return EntryMode::hook;
  if (args[0] == "--terminal-watchdog") {
    // The count includes the flag itself: the flag and three values make 4, while the flag and two
    // values make 3 and select the wrong-count mode.
    return args.size() == 4 ? EntryMode::watchdog : EntryMode::watchdog_wrong_count;
  }
  if (args[0] == "--terminal-supervisor") {
    return args.size() == 4 ? EntryMode::supervisor : EntryMode::supervisor_wrong_count;
  }
  // An unknown first argument is treated like none at all.
  return EntryMode::desktop;
}

int run_helper_mode(EntryMode mode, const std::vector<std::string>& args) {
  switch (mode) {
    case EntryMode::hook:
      // Skips the flag, which is present whenever this mode was selected.
      terminals::run_terminal_hook(std::vector<std::string>(args.begin() + 1, args.end()));
      std::fflush(stdout);
      return 0;
    case EntryMode::watchdog:
      terminals::run_terminal_watchdog(args[1], args[2], args[3]);
      return 0;
    case EntryMode::watchdog_wrong_count:
      return 0;
    case EntryMode::supervisor: {
      const int code =
          terminals::supervisor_exit_code(terminals::run_terminal_supervisor(args[1], args[2], args[3]));
      std::fflush(stdout);
      return code;
    }
    case EntryMode::supervisor_wrong_count:
      return 1;
    case EntryMode::desktop:
      break;
  }
  throw std::logic_error("the desktop is not a helper mode");
}

}  // namespace zentravo

#include "entry.hpp"

#include <cstdio>

#include "shell/desktop_app.hpp"
#include "terminals/hook_bridge/hook_bridge.hpp"
#include "terminals/supervisor/supervisor.hpp"
#include "terminals/watchdog/watchdog.hpp"

namespace zentravo {

EntryMode select_entry_mode(const std::vector<std::string>& args) {
  if (args.empty()) return EntryMode::Desktop;
  if (args[0] == "--terminal-hook") return EntryMode::Hook;
  if (args[0] == "--terminal-watchdog") {
    return args.size() == 4 ? EntryMode::Watchdog : EntryMode::WatchdogWrongCount;
  }
  if (args[0] == "--terminal-supervisor") {
    return args.size() == 4 ? EntryMode::Supervisor : EntryMode::SupervisorWrongCount;
  }
  return EntryMode::Desktop;
}

int run_entry(const std::vector<std::string>& args) {
  switch (select_entry_mode(args)) {
    case EntryMode::Hook:
      terminals::run_terminal_hook(std::vector<std::string>(args.begin() + 1, args.end()));
      std::fflush(stdout);
      return 0;
    case EntryMode::Watchdog:
      terminals::run_terminal_watchdog(args[1], args[2], args[3]);
      return 0;
    case EntryMode::WatchdogWrongCount:
      return 0;
    case EntryMode::Supervisor: {
      const int code = terminals::supervisor_exit_code(terminals::run_terminal_supervisor(args[1], args[2], args[3]));
      std::fflush(stdout);
      return code;
    }
    case EntryMode::SupervisorWrongCount:
      return 1;
    case EntryMode::Desktop:
      return shell::run_desktop_app();
  }
  return 0;
}

}  // namespace zentravo

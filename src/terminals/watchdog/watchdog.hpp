#pragma once
#include <string>

namespace zentravo::terminals {

// Watchdog mode: stops the guarded process tree when its supervisor dies. Silent on every failure.
void run_terminal_watchdog(const std::string& guard_address, const std::string& identity,
                           const std::string& guard_token);

}  // namespace zentravo::terminals

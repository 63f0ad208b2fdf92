#include "terminals/watchdog/watchdog.hpp"

namespace zentravo::terminals {

// Guarding is not part of this build yet; like every watchdog failure, that ends the mode silently.
void run_terminal_watchdog(const std::string&, const std::string&, const std::string&) {}

}  // namespace zentravo::terminals

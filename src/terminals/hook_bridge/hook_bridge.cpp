#include "terminals/hook_bridge/hook_bridge.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zentravo::terminals {
namespace {

void report_debug(const std::string& error) {
  const char* debug = std::getenv("ZENTRAVO_TERMINAL_EVENTS_DEBUG");
  if (debug == nullptr || std::strcmp(debug, "1") != 0) return;
  std::fprintf(stderr, "[zentravo terminal events] %s\n", error.c_str());
}

}  // namespace

void run_terminal_hook(const std::vector<std::string>&) {
  // Delivery to the desktop is not part of this build yet; the hook refuses quietly, as it does for any
  // event it cannot deliver, so an agent is never disturbed.
  report_debug("terminal hook delivery is unavailable in this build");
}

}  // namespace zentravo::terminals

#include "terminals/supervisor/supervisor.hpp"

#include <cstdio>

namespace zentravo::terminals {

Result<int> run_terminal_supervisor(const std::string&, const std::string&, const std::string&) {
  return fail("terminal supervisor is unavailable in this build");
}

int supervisor_exit_code(const Result<int>& outcome) {
  if (outcome) return *outcome;
  std::fprintf(stderr, "Zentravo terminal supervisor: %s\n", outcome.error().text.c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace zentravo::terminals

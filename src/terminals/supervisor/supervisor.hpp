#pragma once
#include <string>

#include "common/result.hpp"

namespace zentravo::terminals {

// Supervisor mode: launches one agent under the desktop's lease. Returns the agent's exit code, or the
// error that ends the supervisor.
Result<int> run_terminal_supervisor(const std::string& lease_address, const std::string& launch,
                                    const std::string& run_nonce);

// Turns the supervisor's outcome into the process exit code; an error is printed on standard error.
int supervisor_exit_code(const Result<int>& outcome);

}  // namespace zentravo::terminals

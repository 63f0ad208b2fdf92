#pragma once
#include <string>
#include <vector>

namespace zentravo::terminals {

// Hook mode: carries one provider hook event to the desktop. Never fails towards the agent: whatever
// happens it prints nothing but an agent reply, and reports errors only in debug.
void run_terminal_hook(const std::vector<std::string>& args);

}  // namespace zentravo::terminals

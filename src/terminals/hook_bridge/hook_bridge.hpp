#pragma once
// Hook mode: carries one provider hook event from an agent to the desktop's loopback endpoint and, for a
// permission or elicitation question, the user's answer back to the agent.
//
// Thread affinity: the hook mode's one thread.
#include <string>
#include <vector>

namespace zentravo::terminals {

// Takes the arguments after "--terminal-hook". Never fails towards the agent: whatever happens it prints
// nothing but an agent reply line, and reports an error on standard error only when
// ZENTRAVO_TERMINAL_EVENTS_DEBUG is exactly "1".
void run_terminal_hook(const std::vector<std::string>& args);

}  // namespace zentravo::terminals

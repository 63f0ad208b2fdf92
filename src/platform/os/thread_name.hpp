#pragma once
// Names the calling thread, as tools that list a process's threads show it. Thread affinity: any thread.
#include <string>

namespace zentravo::platform {

// At most 15 bytes are kept; a failure only leaves the thread unnamed.
void name_current_thread(const std::string& name);

}  // namespace zentravo::platform

#pragma once
// What the machine says about itself: its host name and its processor architecture.
//
// Thread affinity: any thread.
#include <string>

#include "platform/os/sys.hpp"

namespace zentravo::platform {

// gethostname(2).
SysResult<std::string> host_name();
// The machine field of uname(2), e.g. "x86_64".
SysResult<std::string> machine_architecture();

}  // namespace zentravo::platform

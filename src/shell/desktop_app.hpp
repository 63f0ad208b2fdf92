#pragma once

namespace zentravo::shell {

// The desktop mode. Never returns: the process ends when the window's event loop ends.
[[noreturn]] void run_desktop_app();

}  // namespace zentravo::shell

#pragma once

namespace zentravo::shell {

// The desktop mode. Returns the process exit code once the window's event loop has ended and the desktop
// has stopped, or at once when a running desktop took this start's arguments. Fatal start-up errors end
// the process at once.
int run_desktop_app();

}  // namespace zentravo::shell

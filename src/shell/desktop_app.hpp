#pragma once
#include <functional>

#include "platform/desktop/app_context.hpp"

namespace zentravo::shell {

// Changes the built configuration before anything reads it. The shipped desktop passes none; only test
// executables pass one, to reach the seams the shipped program has no switch for.
using ContextAdjuster = std::function<void(platform::AppContext&)>;

// The desktop mode. Returns the process exit code once the window's event loop has ended and the desktop
// has stopped, or at once when a running desktop took this start's arguments. Fatal start-up errors end
// the process at once.
int run_desktop_app(const ContextAdjuster& adjust_context = {});

}  // namespace zentravo::shell

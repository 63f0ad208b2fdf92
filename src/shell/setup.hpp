#pragma once
#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "platform/app.hpp"

namespace zentravo::shell {

// The terminal switch: trimmed, ASCII lower-cased, then "1" or "true".
bool terminal_switch_on(const char* value);

// Builds and manages the shared states from the data folder and the environment. Runs once, before
// any command is dispatched.
Result<void> setup_desktop_app(const std::shared_ptr<platform::App>& app);

}  // namespace zentravo::shell

#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/desktop/app.hpp"
#include "platform/os/unique_fd.hpp"
#include "shell/desktop_states.hpp"

namespace zentravo::shell {

// The terminal switch: trimmed, ASCII lower-cased, then "1" or "true".
bool terminal_switch_on(const char* value);

// `text` without any number of trailing ".local" (exact, case-sensitive).
std::string strip_local_suffix(std::string_view text);

// The computer's name followed by the product name in parentheses, or the product name alone.
// `computer_name` is `COMPUTERNAME` when set, else the host name.
std::string device_name_for(const char* computer_name, std::string_view product_name);

// Builds the shared states from the data folder and the environment, fills their slots in `states` and
// adds their stops to its shutdown plan. Runs once, on the thread that dispatches commands, before it
// dispatches any. An error ends start-up.
Result<void> setup_desktop_app(const std::shared_ptr<platform::App>& app, DesktopStates& states);

}  // namespace zentravo::shell

#pragma once
#include <string>
#include <vector>

#include "platform/desktop/app.hpp"

namespace zentravo::shell {

// The links of the application's scheme among `args`, in order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args);

// Hands the links among `args` to the front end as one "deep-link://new-url" event. Any thread.
void deliver_deep_links(platform::App& app, const std::vector<std::string>& args);

}  // namespace zentravo::shell

#pragma once
// Opening a web address in the user's default browser, for the page: only addresses its opener scope
// admits, so a page cannot hand arbitrary schemes (files, mail, other programs' handlers) to the system.
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/access_control.hpp"

namespace zentravo::platform {

using BrowserLauncher = std::function<Result<void>(const std::string& url)>;

// Hands `url` to the system's default handler for its scheme. GTK thread.
Result<void> launch_default_browser(const std::string& url);

// Checks `url` against `scopes` ("Not allowed to open url {url}" otherwise), then launches it.
Result<void> open_url(const AccessControl& acl, std::span<const ScopeRef> scopes, std::string_view url,
                      const BrowserLauncher& launch = launch_default_browser);

}  // namespace zentravo::platform

#pragma once
// This start registers its executable as the user's handler of the application's link scheme, so a
// link opened in the browser starts (or reaches) the desktop. Nothing here stops the start: failures are
// reported on standard error.
#include <string>

#include "platform/desktop/app_context.hpp"
#include "platform/desktop/url_scheme_registration.hpp"

namespace zentravo::shell {

// The handler entry of this application for `executable`.
platform::UrlSchemeHandler link_handler_for(const platform::AppContext& context,
                                            const std::string& executable);

// Writes the entry when missing or different and makes it the scheme's default handler. Main thread.
void register_link_handler(const platform::AppContext& context, const std::string& executable);

}  // namespace zentravo::shell

#pragma once
// Opening a web address in the user's default browser, for the page: only addresses its opener scope
// admits, so a page cannot hand arbitrary schemes (files, mail, other programs' handlers) to the system.
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/desktop/command_access.hpp"

namespace zentravo::platform {

using BrowserLauncher = std::function<Result<void>(const std::string& url)>;

// Hands `url` to the system's default handler for its scheme. GTK thread.
Result<void> launch_default_browser(const std::string& url);

// The check before a URL is handed to the default browser: "Not allowed to open url {url}" unless `refs`
// admit `url`.
Result<void> check_open_url(const CommandAccess& access, std::span<const ScopeRef> refs,
                            std::string_view url);

// Checks `url` against `scopes` ("Not allowed to open url {url}" otherwise), then launches it.
Result<void> open_url(const CommandAccess& access, std::span<const ScopeRef> scopes, std::string_view url,
                      const BrowserLauncher& launch = launch_default_browser);

// A request of the page to show an address somewhere else than in its own place.
struct LinkRequest {
  bool new_window = false;  // a link whose target is "_blank", or window.open
  bool clicked = false;     // a click on a link rather than a script
  unsigned button = 0;      // the mouse button of the click: 1 primary, 2 middle; 0 without one
  bool ctrl = false, shift = false, alt = false, meta = false;
};

// Whether the request belongs to the browser rather than the window: a new window, a link clicked with
// Ctrl or Shift, or with the middle button, never with Alt or Meta held, for an address a browser or mail
// program takes (http, https, mailto, tel). Whether it is then opened is the opener scope's matter.
bool goes_to_browser(const LinkRequest& request, std::string_view url);

// Opens a link from the page of `window_label` as the page's own call of the opener would: only when the
// access control grants that page the opener and its scope admits `url`. Local pages only.
Result<void> open_link(const CommandAccess& access, std::string_view window_label,
                       std::string_view webview_label, std::string_view url,
                       const BrowserLauncher& launch = launch_default_browser);

}  // namespace zentravo::platform

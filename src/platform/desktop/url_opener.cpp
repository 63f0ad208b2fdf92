/*
 * Decides which page requests leave the window and hands their addresses to the desktop's default
 * handler. goes_to_browser only classifies a request; open_link then asks the access control for
 * the opener command's scopes and passes them to open_url, which launches nothing unless they
 * admit the address.
 */
#include "platform/desktop/url_opener.hpp"

#include <gio/gio.h>

#include <array>

#include "common/unique_handle.hpp"

namespace zentravo::platform {

Result<void> launch_default_browser(const std::string& url) {
  UniqueHandle<GError, g_error_free> error;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out())) return {};
  return fail("could not open " + url + ": " + (error ? error->message : "no application answered"));
}

Result<void> check_open_url(const CommandAccess& access, std::span<const ScopeRef> refs,
                            std::string_view url) {
  if (access.scope_admits(refs, url)) return {};
  return fail("Not allowed to open url " + std::string(url));
}

Result<void> open_url(const CommandAccess& access, std::span<const ScopeRef> scopes, std::string_view url,
                      const BrowserLauncher& launch) {
  if (auto admitted = check_open_url(access, scopes, url); !admitted) return admitted;
  return launch(std::string(url));
}

bool goes_to_browser(const LinkRequest& request, std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  constexpr std::array<std::string_view, 4> kBrowserSchemes{"http", "https", "mailto", "tel"};
  bool known = false;
  for (std::string_view s : kBrowserSchemes) {
    // The sizes are compared first, since the comparison reads only that many characters: "HTTP"
    // matches "http", while "https" does not match it as a prefix.
    known =
        known || (s.size() == scheme.size() && g_ascii_strncasecmp(s.data(), scheme.data(), s.size()) == 0);
  }
  if (!known) return false;
  // Tested before `new_window`, so an Alt click on a "_blank" link stays out of the browser, while
  // a script's window.open is not affected by the keys.
  if (request.clicked && (request.alt || request.meta)) return false;
  if (request.new_window) return true;
  if (!request.clicked) return false;
  // The middle button is enough alone; the primary one needs Ctrl or Shift.
  return request.button == 2 || (request.button == 1 && (request.ctrl || request.shift));
}

Result<void> open_link(const CommandAccess& access, std::string_view window_label,
                       std::string_view webview_label, std::string_view url, const BrowserLauncher& launch) {
  auto scopes = access.check_command("plugin:opener|open_url", window_label, webview_label, Origin::local);
  if (!scopes) return fail(scopes.error().text);
  return open_url(access, *scopes, url, launch);
}

}  // namespace zentravo::platform

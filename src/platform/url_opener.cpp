/*
 * Hands a web address to the desktop's default application through GIO, after the access rules
 * have admitted it.
 */
#include "platform/url_opener.hpp"

#include <gio/gio.h>

namespace zentravo::platform {

Result<void> launch_default_browser(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  // The message belongs to the GError, so it is copied before the error is freed.
  std::string text = "could not open " + url + ": " + (error ? error->message : "no application answered");
  if (error) g_error_free(error);
  return fail(std::move(text));
}

Result<void> open_url(const AccessControl& acl, std::span<const ScopeRef> scopes, std::string_view url,
                      const BrowserLauncher& launch) {
  // A refusal is returned unchanged and launch is not called.
  if (auto admitted = check_open_url(acl, scopes, url); !admitted) return admitted;
  return launch(std::string(url));
}

}  // namespace zentravo::platform

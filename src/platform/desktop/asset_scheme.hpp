#pragma once
// The application's own scheme: the embedded front end served to the web view, every page under the
// completed content-security policy.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "platform/desktop/app.hpp"

namespace zentravo::platform {

inline constexpr std::string_view kAppScheme = "zentravo";
// Every page of the application lives under this prefix; IPC from anywhere else is dropped.
inline constexpr std::string_view kAppOrigin = "zentravo://localhost/";
// Under the origin: the page's open request for channel messages with bytes, followed by its token.
inline constexpr std::string_view kStreamPath = "__ipc/";

struct AssetResponse {
  std::string path;        // the table entry served
  std::string_view body;   // borrowed from the embedded table
  std::string media_type;  // without parameters
  std::vector<std::pair<std::string, std::string>> headers;
};

// What a request for `uri` receives; the error text says why nothing is served. Any thread.
Result<AssetResponse> serve_asset(std::string_view uri, const AppContext& context, const std::string& nonce);

// Takes a request under `kStreamPath`: its token and the function that answers it with a body, once.
// False when the token is unknown. GTK thread.
using StreamRequestHandler =
    std::function<bool(std::string_view token, std::function<void(std::string body)> answer)>;

// Registers the scheme on `web_context` and marks it secure and CORS-enabled, so module scripts load with
// `crossorigin`. GTK thread.
void register_asset_scheme(WebKitWebContext* web_context, std::shared_ptr<App> app,
                           StreamRequestHandler stream = {});

}  // namespace zentravo::platform

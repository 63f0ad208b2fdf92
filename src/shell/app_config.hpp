#pragma once
// The application's build-time configuration: identity, the main window, the content-security policy,
// plug-in settings and access control. Nothing here is read from a file or the environment.
#include <string_view>

#include "backend/backend_url.hpp"
#include "platform/desktop/app_context.hpp"

namespace zentravo::shell {

inline constexpr std::string_view kProductName = "Zentravo Beta";
inline constexpr std::string_view kVersion = "0.1.0-build.103";
inline constexpr std::string_view kIdentifier = "com.zentravo.desktop.beta";
inline constexpr std::string_view kDeepLinkScheme = "zentravo-desktop-beta";
// The maker's domain, the serverless hosting domain whose subdomains host preview backends, and the
// download server (a subdomain of the maker's domain). The content-security policy, the page's fetch
// scope and the backend URL rule all name these same hosts.
using backend::kMakerDomain;
using backend::kServerlessDomain;
inline constexpr std::string_view kDownloadOrigin = "https://downloads.zentravo.com";

// Builds the whole application context. Runs on the configuration-building thread.
platform::AppContext build_app_context();

}  // namespace zentravo::shell

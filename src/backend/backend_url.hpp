#pragma once
// Which backends this desktop may talk to, for the terminal principal and the device link alike: plain
// http only on the loopback, https only on the maker's domain and the serverless host's subdomains that
// carry preview backends. The content-security policy and the page's fetch scope name the same hosts.
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zentravo::backend {

inline constexpr std::string_view kMakerDomain = "zentravo.com";
inline constexpr std::string_view kServerlessDomain = "vercel.app";

// On success, the origin's text form followed by "/".
Result<std::string> validate_backend_url(std::string_view text);

}  // namespace zentravo::backend

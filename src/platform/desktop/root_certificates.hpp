#pragma once
// The public root certificates that HTTPS requests trust: a PEM bundle embedded at build time, so the
// machine's own certificate store never decides whom the desktop talks to.
//
// Thread affinity: any thread.
#include <cstddef>
#include <string_view>

namespace zentravo::platform {

// The PEM text of the bundle; static storage, never empty in a correct build.
std::string_view embedded_root_certificates();

}  // namespace zentravo::platform

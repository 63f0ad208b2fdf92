#pragma once
// Secrets of the web-view host, drawn from the system's cryptographic random source. Any thread.
#include <cstddef>
#include <string>

#include "common/result.hpp"

namespace zentravo::platform {

// `bytes` random bytes as lower-case hex text.
Result<std::string> random_hex(std::size_t bytes);
// `bytes` random bytes as standard Base64 text.
Result<std::string> random_base64(std::size_t bytes);

}  // namespace zentravo::platform

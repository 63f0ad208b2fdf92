#pragma once
// Base64 in the system's two flavours, both strict on reading (RFC 4648):
//  - standard: alphabet A-Z a-z 0-9 + /, "=" padding required (history, journals, terminal input);
//  - URL-safe: alphabet A-Z a-z 0-9 - _, no padding; the reader refuses "=" (the supervisor's and the watchdog's arguments).
// Both readers refuse any other character (white space included) and non-zero unused bits in the last
// character. Their error texts are for diagnostics; the callers replace them with their own text
// ("terminal input was not valid base64", ...).
//
// Thread affinity: any thread; everything here is pure.
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zentravo {

std::string encode_base64(std::string_view bytes);
Result<std::string> decode_base64(std::string_view text);

std::string encode_base64_url(std::string_view bytes);
Result<std::string> decode_base64_url(std::string_view text);

}  // namespace zentravo

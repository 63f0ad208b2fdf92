#pragma once
// Base64 in the system's two flavours, both strict on reading (RFC 4648):
//  - standard: alphabet A-Z a-z 0-9 + /, "=" padding required (history, journals, terminal input);
//  - URL-safe: alphabet A-Z a-z 0-9 - _, no padding; the reader refuses "=" (the supervisor's and the
//  watchdog's arguments).
// Both readers refuse any other character (white space included) and non-zero unused bits in the last
// character. Their error texts are for diagnostics; the callers replace them with their own text
// ("terminal input was not valid base64", ...).
//
// Thread affinity: any thread; everything here is pure.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zentravo {

std::string encode_base64(std::string_view bytes);

// Standard Base64 of bytes that arrive in pieces, appended to `out` as they come: the text equals
// encode_base64 of all the pieces joined, without ever holding them joined.
class Base64Encoder {
 public:
  void add(std::string_view bytes, std::string& out);
  // The last one or two bytes with their padding; the encoder is then empty again.
  void finish(std::string& out);

 private:
  char pending_[3] = {};
  std::size_t pending_size_ = 0;
};
Result<std::string> decode_base64(std::string_view text);

std::string encode_base64_url(std::string_view bytes);
Result<std::string> decode_base64_url(std::string_view text);

}  // namespace zentravo

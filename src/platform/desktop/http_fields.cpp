/*
 * Checks names against allowed bytes and values against forbidden ones, so an empty value passes.
 */
#include "platform/desktop/http_fields.hpp"

#include <algorithm>

namespace zentravo::platform {

bool is_http_token(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds 'A' (0x41) to 'a' (0x61).
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Visible ASCII, spaces, tabs and bytes above 0x7F.
bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Uncast, a byte above 0x7F could be a negative char and be refused as below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

}  // namespace zentravo::platform

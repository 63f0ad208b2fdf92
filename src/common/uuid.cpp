/*
 * Makes random version 4 UUIDs and checks text against UUID forms. Both checks meet in
 * is_hyphenated, which tests length, hyphen places and digits, while parses_as_uuid first picks
 * the form by length alone, so a text is tried as one form at most.
 */
#include "common/uuid.hpp"

#include <array>

#include "common/random.hpp"

namespace zentravo {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Which hex digits a hyphenated UUID may use: the canonical form writes only lower-case ones.
enum class HexDigits { lower_case, either_case };

bool is_hyphenated(std::string_view text, HexDigits digits) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (digits == HexDigits::lower_case ? !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                                               : !is_hex(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string new_uuid_v4() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<unsigned char, 16> bytes{};
  fill_random_bytes(bytes);
  // The upper half of byte 6 becomes 4 and the top two bits of byte 8 become 10, leaving 122
  // random bits. For instance 0xB7 turns into 0x47 and 0xD3 into 0x93.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant 10
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Two digits per byte put the hyphens at text positions 8, 13, 18 and 23, the places
    // is_hyphenated expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

bool is_canonical_uuid(std::string_view text) {
  return is_hyphenated(text, HexDigits::lower_case);
}

bool parses_as_uuid(std::string_view text) {
  if (text.size() == 32) {
    for (char c : text) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (text.size() == 36) return is_hyphenated(text, HexDigits::either_case);
  if (text.size() == 38)
    return text.front() == '{' && text.back() == '}' &&
           is_hyphenated(text.substr(1, 36), HexDigits::either_case);
  // The prefix takes 9 characters and must be lower-case, unlike the digits after it.
  if (text.size() == 45)
    return text.starts_with("urn:uuid:") && is_hyphenated(text.substr(9), HexDigits::either_case);
  return false;
}

}  // namespace zentravo

#pragma once
// Text helpers on UTF-8. The system trims with Unicode's White_Space property, not only ASCII spaces,
// and counts characters as Unicode scalar values; std::isspace and byte counts
// do neither. Invalid UTF-8 is never assumed away: each byte of an ill-formed sequence counts as one
// scalar that is not white space.
//
// Thread affinity: any thread; everything here is pure.
#include <cstddef>
#include <string>
#include <string_view>

namespace zentravo {

// Unicode White_Space: U+0009..000D, 0020, 0085, 00A0, 1680, 2000..200A, 2028, 2029, 202F, 205F, 3000.
bool is_white_space(char32_t scalar);

// Removes leading and trailing white space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// The longest prefix of at most `max_scalars` scalar values; a sequence is never split.
std::string_view cut_to_scalars(std::string_view text, std::size_t max_scalars);

// The number of scalar values.
std::size_t count_scalars(std::string_view text);

// A copy with the ASCII letters A-Z lower-cased; every other byte unchanged.
std::string ascii_lowercase(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Decodes the scalar that starts at `offset`. An ill-formed byte decodes as itself with length 1 and
// `valid` false.
struct Utf8Scalar {
  char32_t value = 0;
  std::size_t length = 1;
  bool valid = false;
};
Utf8Scalar decode_utf8_at(std::string_view text, std::size_t offset);

}  // namespace zentravo

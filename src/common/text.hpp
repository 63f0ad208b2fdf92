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

// The bytes of the UTF-8 sequence that starts at `offset`: the whole sequence when it is well formed
// (`valid`), else the longest start of one that breaks off, at least the one byte at `offset`. Readers
// that replace an ill-formed sequence take that many bytes as one bad character.
struct Utf8Sequence {
  std::size_t length = 1;
  bool valid = false;
};
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t offset);

// Decodes the scalar that starts at `offset`. An ill-formed byte decodes as itself with length 1 and
// `valid` false.
struct Utf8Scalar {
  char32_t value = 0;
  std::size_t length = 1;
  bool valid = false;
};
Utf8Scalar decode_utf8_at(std::string_view text, std::size_t offset);

// Defined here rather than in text.cpp: the quick JSON reader calls it for every non-ASCII character of
// the history file, where a call that cannot be inlined shows.
inline Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t offset) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[offset + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true};
  // The second byte's range is what rules out overlong forms, surrogates and values above U+10FFFF.
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t taken = 1;
  for (; taken < length && offset + taken < text.size(); ++taken) {
    const unsigned char c = byte(taken);
    if (c < (taken == 1 ? low : 0x80) || c > (taken == 1 ? high : 0xBF)) break;
  }
  return {taken, taken == length};
}

}  // namespace zentravo

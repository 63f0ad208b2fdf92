/*
 * Walks UTF-8 text one scalar at a time for trimming, cutting, counting and validating. Everything
 * that steps through scalars goes through decode_utf8_at, which reports a malformed byte as an
 * invalid scalar of length 1, so each loop advances even on broken input. The trimming and cutting
 * functions return views into the caller's text.
 */
#include "common/text.hpp"

namespace zentravo {
namespace {

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// The start of the scalar that ends at `end` (exclusive), or end - 1 when the bytes before `end` are not
// one well-formed sequence.
std::size_t scalar_start_before(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  std::size_t back = 0;
  // A sequence has at most three continuation bytes, so the search for its lead goes back no
  // further.
  while (start > 0 && back < 3 && is_continuation(static_cast<unsigned char>(text[start]))) {
    --start;
    ++back;
  }
  Utf8Scalar s = decode_utf8_at(text, start);
  if (s.valid && start + s.length == end) return start;
  return end - 1;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The offset must lie inside the text, since the lead byte is read without a check.
Utf8Scalar decode_utf8_at(std::string_view text, std::size_t offset) {
  const auto lead = static_cast<unsigned char>(text[offset]);
  const Utf8Sequence sequence = utf8_sequence_at(text, offset);
  if (!sequence.valid) return Utf8Scalar{lead, 1, false};
  // The lead byte keeps 7 - length bits of the value, each continuation byte 6.
  char32_t value = sequence.length == 1 ? lead : lead & (0x7Fu >> sequence.length);
  // For C3 A9 the lead leaves 3, and 3 shifted by 6 bits plus 0x29 gives 0xE9.
  for (std::size_t i = 1; i < sequence.length; ++i)
    value = (value << 6) | (static_cast<unsigned char>(text[offset + i]) & 0x3Fu);
  return Utf8Scalar{value, sequence.length, true};
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    Utf8Scalar s = decode_utf8_at(text, i);
    if (!s.valid || !is_white_space(s.value)) break;
    i += s.length;
  }
  return text.substr(i);
}

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // For a text ending in E3 80 80 this steps back over two continuation bytes to E3 and drops
    // U+3000 whole.
    std::size_t start = scalar_start_before(text, end);
    Utf8Scalar s = decode_utf8_at(text, start);
    if (!s.valid || start + s.length != end || !is_white_space(s.value)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

// A malformed byte counts as one scalar, and a well-formed sequence is never split.
std::string_view cut_to_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_scalars && i < text.size(); ++n) i += decode_utf8_at(text, i).length;
  return text.substr(0, i);
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += decode_utf8_at(text, i).length;
  return n;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change, so the bytes of longer sequences stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Utf8Scalar s = decode_utf8_at(text, i);
    if (!s.valid) return false;
    i += s.length;
  }
  return true;
}

}  // namespace zentravo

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

Utf8Scalar decode_utf8_at(std::string_view text, std::size_t offset) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(offset);
  Utf8Scalar invalid{lead, 1, false};
  if (lead < 0x80) return Utf8Scalar{lead, 1, true};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  if (offset + length > text.size()) return invalid;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char c = byte(offset + i);
    if (!is_continuation(c)) return invalid;
    value = (value << 6) | (c & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return invalid;
  return Utf8Scalar{value, length, true};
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

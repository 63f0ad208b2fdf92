// Written by hand: OpenSSL's EVP decoder skips white space and accepts the standard alphabet only, and
// neither it nor Boost checks the unused bits, which must be zero here.
#include "common/base64.hpp"

#include <array>
#include <cstdint>

namespace zentravo {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> reverse(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kStandardReverse = reverse(kStandard);
constexpr auto kUrlSafeReverse = reverse(kUrlSafe);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = b(i) << 16;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes unpadded symbols; `text.size() % 4` must not be 1.
Result<std::string> decode_symbols(std::string_view text, const std::array<std::int8_t, 256>& table) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return fail("invalid base64 character at offset " + std::to_string(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return fail("base64 text has non-zero unused bits");
  return out;
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  return encode(bytes, kStandard, true);
}
std::string encode_base64_url(std::string_view bytes) {
  return encode(bytes, kUrlSafe, false);
}

Result<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '=' && kStandardReverse[static_cast<unsigned char>(text[i])] < 0) {
        return fail("invalid base64 character at offset " + std::to_string(i));
      }
    }
    return fail("base64 text length is not a multiple of 4");
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string_view symbols = text.substr(0, text.size() - padding);
  if (symbols.find('=') != std::string_view::npos) return fail("invalid base64 padding");
  return decode_symbols(symbols, kStandardReverse);
}

Result<std::string> decode_base64_url(std::string_view text) {
  if (text.find('=') != std::string_view::npos) return fail("base64 text must not be padded");
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kUrlSafeReverse[static_cast<unsigned char>(text[i])] < 0) {
      return fail("invalid base64 character at offset " + std::to_string(i));
    }
  }
  if (text.size() % 4 == 1) return fail("base64 text has an invalid length");
  return decode_symbols(text, kUrlSafeReverse);
}

}  // namespace zentravo

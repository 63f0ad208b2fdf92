// Written by hand: OpenSSL's EVP decoder skips white space and accepts the standard alphabet only, and
// neither it nor Boost checks the unused bits, which must be zero here.
//
// Both directions work a block at a time, because stored histories carry hundreds of megabytes of
// Base64: the decoder turns four characters into three bytes through four tables whose invalid
// entries carry a bit no valid character sets, so one test per block finds any bad character; the
// encoder turns three bytes into four characters through a table of character pairs.
#include "common/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace zentravo {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Set in every table entry of a character outside the alphabet; the 24 bits below it are the decoded
// block.
constexpr std::uint32_t kInvalid = 0x01000000;

struct DecodeTables {
  // by[k][c]: character c's six bits placed for position k of a block of four.
  std::array<std::array<std::uint32_t, 256>, 4> by{};
};

constexpr DecodeTables decode_tables(std::string_view alphabet) {
  DecodeTables tables;
  for (auto& table : tables.by) {
    for (auto& v : table) v = kInvalid;
  }
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    const auto c = static_cast<unsigned char>(alphabet[i]);
    for (std::size_t k = 0; k < 4; ++k) tables.by[k][c] = static_cast<std::uint32_t>(i) << (18 - 6 * k);
  }
  return tables;
}

// pairs[n] for a 12-bit n: the two characters of its upper and lower six bits.
constexpr std::array<std::array<char, 2>, 4096> encode_pairs(std::string_view alphabet) {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (std::size_t n = 0; n < pairs.size(); ++n) pairs[n] = {alphabet[n >> 6], alphabet[n & 63]};
  return pairs;
}

constexpr DecodeTables kStandardDecode = decode_tables(kStandard);
constexpr DecodeTables kUrlSafeDecode = decode_tables(kUrlSafe);
constexpr auto kStandardPairs = encode_pairs(kStandard);
constexpr auto kUrlSafePairs = encode_pairs(kUrlSafe);

bool in_alphabet(const DecodeTables& tables, char c) {
  return (tables.by[3][static_cast<unsigned char>(c)] & kInvalid) == 0;
}

std::uint32_t byte_at(const char* p, std::size_t k) {
  return static_cast<unsigned char>(p[k]);
}

// Encodes whole blocks of three bytes; `in_size` is a multiple of 3. Returns the end of the output.
char* encode_blocks(const char* in, std::size_t in_size, char* out,
                    const std::array<std::array<char, 2>, 4096>& pairs) {
  for (std::size_t i = 0; i < in_size; i += 3) {
    const std::uint32_t n = (byte_at(in, i) << 16) | (byte_at(in, i + 1) << 8) | byte_at(in, i + 2);
    std::memcpy(out, pairs[n >> 12].data(), 2);
    std::memcpy(out + 2, pairs[n & 0xFFF].data(), 2);
    out += 4;
  }
  return out;
}

// Whether the text ends with "=" up to a multiple of four characters (standard) or stops at its last
// digit (URL-safe).
enum class Padding { padded, unpadded };

// The last one or two bytes, padded as `padding` says.
void encode_tail(const char* in, std::size_t rest, std::string& out, std::string_view alphabet,
                 Padding padding) {
  if (rest == 0) return;
  std::uint32_t n = byte_at(in, 0) << 16;
  if (rest == 2) n |= byte_at(in, 1) << 8;
  out.push_back(alphabet[(n >> 18) & 63]);
  out.push_back(alphabet[(n >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
  if (padding == Padding::padded) out.append(3 - rest, '=');
}

void encode_append(std::string_view bytes, std::string& out, std::string_view alphabet,
                   const std::array<std::array<char, 2>, 4096>& pairs, Padding padding) {
  const std::size_t whole = bytes.size() / 3 * 3;
  const std::size_t before = out.size();
  out.resize(before + whole / 3 * 4);
  encode_blocks(bytes.data(), whole, out.data() + before, pairs);
  encode_tail(bytes.data() + whole, bytes.size() - whole, out, alphabet, padding);
}

std::string encode(std::string_view bytes, std::string_view alphabet,
                   const std::array<std::array<char, 2>, 4096>& pairs, Padding padding) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  encode_append(bytes, out, alphabet, pairs, padding);
  return out;
}

Error invalid_character_at(std::size_t offset) {
  return fail("invalid base64 character at offset " + std::to_string(offset));
}

// Decodes unpadded symbols; `text.size() % 4` must not be 1. The output is sized exactly, so a caller
// can keep it as it is without a second allocation.
Result<std::string> decode_symbols(std::string_view text, const DecodeTables& tables) {
  const std::size_t blocks = text.size() / 4;
  const std::size_t rest = text.size() % 4;
  std::string out;
  out.resize(blocks * 3 + (rest == 0 ? 0 : rest - 1));
  const char* in = text.data();
  char* to = out.data();
  const auto& [t0, t1, t2, t3] = tables.by;
  for (std::size_t b = 0; b < blocks; ++b, in += 4, to += 3) {
    const std::uint32_t n = t0[static_cast<unsigned char>(in[0])] | t1[static_cast<unsigned char>(in[1])] |
                            t2[static_cast<unsigned char>(in[2])] | t3[static_cast<unsigned char>(in[3])];
    if ((n & kInvalid) != 0) {
      for (std::size_t k = 0; k < 4; ++k) {
        if (!in_alphabet(tables, in[k])) return invalid_character_at(b * 4 + k);
      }
    }
    to[0] = static_cast<char>(n >> 16);
    to[1] = static_cast<char>(n >> 8);
    to[2] = static_cast<char>(n);
  }
  if (rest == 0) return out;
  std::uint32_t n = 0;
  for (std::size_t k = 0; k < rest; ++k) {
    if (!in_alphabet(tables, in[k])) return invalid_character_at(blocks * 4 + k);
    n |= tables.by[k][static_cast<unsigned char>(in[k])];
  }
  // Two characters carry one byte and four unused bits, three carry two bytes and two unused bits.
  const std::uint32_t unused = rest == 2 ? 0xFFFF : 0xFF;
  if ((n & unused) != 0) return fail("base64 text has non-zero unused bits");
  to[0] = static_cast<char>(n >> 16);
  if (rest == 3) to[1] = static_cast<char>(n >> 8);
  return out;
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  return encode(bytes, kStandard, kStandardPairs, Padding::padded);
}
std::string encode_base64_url(std::string_view bytes) {
  return encode(bytes, kUrlSafe, kUrlSafePairs, Padding::unpadded);
}

void Base64Encoder::add(std::string_view bytes, std::string& out) {
  if (pending_size_ > 0) {
    while (pending_size_ < 3 && !bytes.empty()) {
      pending_[pending_size_++] = bytes.front();
      bytes.remove_prefix(1);
    }
    if (pending_size_ < 3) return;
    out.resize(out.size() + 4);
    encode_blocks(pending_, 3, out.data() + out.size() - 4, kStandardPairs);
    pending_size_ = 0;
  }
  const std::size_t whole = bytes.size() / 3 * 3;
  const std::size_t before = out.size();
  out.resize(before + whole / 3 * 4);
  encode_blocks(bytes.data(), whole, out.data() + before, kStandardPairs);
  for (char c : bytes.substr(whole)) pending_[pending_size_++] = c;
}

void Base64Encoder::finish(std::string& out) {
  encode_tail(pending_, pending_size_, out, kStandard, Padding::padded);
  pending_size_ = 0;
}

Result<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '=' && !in_alphabet(kStandardDecode, text[i])) return invalid_character_at(i);
    }
    return fail("base64 text length is not a multiple of 4");
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string_view symbols = text.substr(0, text.size() - padding);
  if (symbols.find('=') != std::string_view::npos) return fail("invalid base64 padding");
  return decode_symbols(symbols, kStandardDecode);
}

Result<std::string> decode_base64_url(std::string_view text) {
  if (text.find('=') != std::string_view::npos) return fail("base64 text must not be padded");
  if (text.size() % 4 == 1) {
    // A bad character is reported before the length, wherever it is.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!in_alphabet(kUrlSafeDecode, text[i])) return invalid_character_at(i);
    }
    return fail("base64 text has an invalid length");
  }
  return decode_symbols(text, kUrlSafeDecode);
}

}  // namespace zentravo

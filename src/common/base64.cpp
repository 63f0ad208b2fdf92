// Written by hand: OpenSSL's EVP decoder skips white space and accepts the standard alphabet only, and
// neither it nor Boost checks the unused bits, which must be zero here.
//
// Both directions work a block at a time, because stored histories carry hundreds of megabytes of
// Base64: the decoder turns four characters into three bytes through four tables whose invalid
// entries carry a bit no valid character sets, so one test per block finds any bad character; the
// encoder turns three bytes into four characters through a table of character pairs.
//
// On a processor with AVX2 the standard decoder first takes 32 characters at a time in vector registers
// (a history's load is mostly this decode, and the table loop runs at a fraction of the speed the file
// is read at): each character's class is looked up by its two halves, any character outside the
// alphabet stops the vector loop, and the table loop then takes the rest, so every error is found and
// worded by the one loop that words them.
#include "common/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZENTRAVO_BASE64_AVX2 1
#endif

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

#ifdef ZENTRAVO_BASE64_AVX2

// The vector decode's lookups, by the low and the high four bits of a character. A character is in the
// standard alphabet exactly when its two entries share a bit: the high half picks the bit of its row of
// the ASCII table, the low half sets the bits of the rows in which that column holds a character of the
// alphabet.
struct VectorTables {
  std::array<std::int8_t, 16> by_low{};
  std::array<std::int8_t, 16> by_high{};
};

constexpr VectorTables vector_tables() {
  VectorTables tables;
  for (std::size_t high = 2; high <= 7; ++high) {
    const auto bit = static_cast<std::uint8_t>(1u << (high - 2));
    tables.by_high[high] = static_cast<std::int8_t>(bit);
    for (std::size_t low = 0; low < 16; ++low) {
      const auto c = static_cast<unsigned char>(high << 4 | low);
      if (kStandard.find(static_cast<char>(c)) != std::string_view::npos) {
        tables.by_low[low] = static_cast<std::int8_t>(static_cast<std::uint8_t>(tables.by_low[low]) | bit);
      }
    }
  }
  return tables;
}

constexpr VectorTables kVectorTables = vector_tables();

// The same sixteen bytes in both halves of a vector, as the byte shuffle looks up within each half.
__attribute__((target("avx2"))) __m256i repeated_table(const std::array<std::int8_t, 16>& t) {
  return _mm256_setr_epi8(t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9], t[10], t[11], t[12],
                          t[13], t[14], t[15], t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9],
                          t[10], t[11], t[12], t[13], t[14], t[15]);
}

// Decodes blocks of 32 standard characters into 24 bytes each, while each block's 32-byte store still
// fits in `out_size`. Stops before the first block that holds a character outside the alphabet; returns
// the characters taken, a multiple of 32.
__attribute__((target("avx2"))) std::size_t decode_standard_avx2(const char* in, std::size_t size, char* out,
                                                                 std::size_t out_size) {
  const __m256i by_low = repeated_table(kVectorTables.by_low);
  const __m256i by_high = repeated_table(kVectorTables.by_high);
  // What turns a character into its six bits, by the high half of the character: "+" (row 2) adds 19,
  // digits 4, capitals -65 and small letters -71. "/" (also row 2) looks up the entry before its row,
  // 16, since its comparison below adds -1 to its index.
  const __m256i shift_by_high = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i low_half = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  // Pairs of six bits into twelve (the first times 64 plus the second), then pairs of twelve into 24.
  const __m256i join_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i join_quads = _mm256_set1_epi32(0x00011000);
  // The three bytes of each 32-bit lane, most significant first, packed to the front of each half ...
  const __m256i byte_order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0,
                                              6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  // ... and the halves' twelve bytes side by side.
  const __m256i lane_order = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);

  std::size_t taken = 0;
  while (size - taken >= 32 && out_size - taken / 4 * 3 >= 32) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + taken));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), low_half);
    const __m256i low = _mm256_and_si256(text, low_half);
    const __m256i classes =
        _mm256_and_si256(_mm256_shuffle_epi8(by_low, low), _mm256_shuffle_epi8(by_high, high));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(classes, _mm256_setzero_si256())) != 0) break;
    const __m256i shift =
        _mm256_shuffle_epi8(shift_by_high, _mm256_add_epi8(_mm256_cmpeq_epi8(text, slash), high));
    const __m256i sextets = _mm256_add_epi8(text, shift);
    const __m256i joined = _mm256_madd_epi16(_mm256_maddubs_epi16(sextets, join_pairs), join_quads);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(joined, byte_order), lane_order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + taken / 4 * 3), bytes);
    taken += 32;
  }
  return taken;
}

bool has_avx2() {
  static const bool present = __builtin_cpu_supports("avx2") != 0;
  return present;
}

#endif

// How many leading characters (a multiple of four) the vector decode took; none without one.
std::size_t decode_vector_blocks([[maybe_unused]] std::string_view text,
                                 [[maybe_unused]] const DecodeTables& tables,
                                 [[maybe_unused]] std::string& out) {
#ifdef ZENTRAVO_BASE64_AVX2
  if (&tables == &kStandardDecode && has_avx2()) {
    return decode_standard_avx2(text.data(), text.size(), out.data(), out.size());
  }
#endif
  return 0;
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
  const std::size_t first_block = decode_vector_blocks(text, tables, out) / 4;
  const char* in = text.data() + first_block * 4;
  char* to = out.data() + first_block * 3;
  const auto& [t0, t1, t2, t3] = tables.by;
  for (std::size_t b = first_block; b < blocks; ++b, in += 4, to += 3) {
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

#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/case_name.hpp"

namespace zentravo {
namespace {

TEST(Base64, StandardEncodesWithPadding) {
  EXPECT_EQ(encode_base64(""), "");
  EXPECT_EQ(encode_base64("f"), "Zg==");
  EXPECT_EQ(encode_base64("fo"), "Zm8=");
  EXPECT_EQ(encode_base64("foo"), "Zm9v");
  EXPECT_EQ(encode_base64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(encode_base64("\xfb\xff"), "+/8=");
}

TEST(Base64, UrlSafeEncodesWithoutPadding) {
  EXPECT_EQ(encode_base64_url(""), "");
  EXPECT_EQ(encode_base64_url("f"), "Zg");
  EXPECT_EQ(encode_base64_url("fo"), "Zm8");
  EXPECT_EQ(encode_base64_url("foo"), "Zm9v");
  EXPECT_EQ(encode_base64_url("\xfb\xff"), "-_8");
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    std::string bytes = all.substr(0, n);
    EXPECT_EQ(*decode_base64(encode_base64(bytes)), bytes);
    EXPECT_EQ(*decode_base64_url(encode_base64_url(bytes)), bytes);
  }
}

struct DecodeCase {
  std::string_view text;
  bool standard_ok;
  bool url_ok;
};

class Base64Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, IsStrict) {
  const auto& c = GetParam();
  EXPECT_EQ(static_cast<bool>(decode_base64(c.text)), c.standard_ok) << "standard: " << c.text;
  EXPECT_EQ(static_cast<bool>(decode_base64_url(c.text)), c.url_ok) << "url-safe: " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Base64Decode,
    testing::Values(DecodeCase{"", true, true}, DecodeCase{"Zm9v", true, true},
                    // Padding: required by the standard reader, refused by the URL-safe one.
                    DecodeCase{"Zg==", true, false}, DecodeCase{"Zm8=", true, false},
                    DecodeCase{"Zg", false, true}, DecodeCase{"Zm8", false, true},
                    DecodeCase{"Zg=", false, false}, DecodeCase{"Zg===", false, false},
                    DecodeCase{"Z===", false, false}, DecodeCase{"====", false, false},
                    DecodeCase{"Zg==Zg==", false, false}, DecodeCase{"Z=g=", false, false},
                    // Unused bits must be zero.
                    DecodeCase{"Zh==", false, false}, DecodeCase{"Zm9=", false, false},
                    DecodeCase{"Zh", false, false}, DecodeCase{"Zm9", false, false},
                    // A single leftover character is never a whole byte.
                    DecodeCase{"Zm9vY", false, false},
                    // White space anywhere.
                    DecodeCase{"Zm9v\n", false, false}, DecodeCase{" Zm9v", false, false},
                    DecodeCase{"Zm 9v", false, false}, DecodeCase{"Zm9v\r\nYmFy", false, false},
                    // Alphabet mix-ups.
                    DecodeCase{"+/8=", true, false}, DecodeCase{"-_8", false, true},
                    DecodeCase{"-_8=", false, false}, DecodeCase{"+/8", false, false},
                    DecodeCase{"Zm9v!", false, false}),
    [](const testing::TestParamInfo<DecodeCase>& info) {
      return case_names::case_name(info.index, info.param.text);
    });

TEST(Base64, ErrorTextsAreClear) {
  EXPECT_EQ(decode_base64("Zm9v YmFy").error().text, "invalid base64 character at offset 4");
  EXPECT_EQ(decode_base64("Zm9").error().text, "base64 text length is not a multiple of 4");
  EXPECT_EQ(decode_base64("Z=g=").error().text, "invalid base64 padding");
  EXPECT_EQ(decode_base64("Zh==").error().text, "base64 text has non-zero unused bits");
  EXPECT_EQ(decode_base64_url("Zg==").error().text, "base64 text must not be padded");
  EXPECT_EQ(decode_base64_url("Zm9vY").error().text, "base64 text has an invalid length");
  EXPECT_EQ(decode_base64_url("a+b").error().text, "invalid base64 character at offset 1");
}

// Long texts go through the block decoder; a fault in the first, a middle or the last block, or in the
// characters after the last whole block, must be found exactly as in a short text.
struct BlockCase {
  std::string text;
  std::string standard_error;  // "" when the text decodes
};

std::string blocks_of(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "QUJD";  // "ABC"
  return out;
}

class Base64Blocks : public testing::TestWithParam<BlockCase> {};

TEST_P(Base64Blocks, AreAsStrictAsShortTexts) {
  const auto& c = GetParam();
  auto decoded = decode_base64(c.text);
  if (c.standard_error.empty()) {
    ASSERT_TRUE(decoded) << decoded.error().text;
    EXPECT_EQ(encode_base64(*decoded), c.text);
  } else {
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().text, c.standard_error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Base64Blocks,
    testing::Values(BlockCase{blocks_of(64), ""}, BlockCase{blocks_of(64) + "Zg==", ""},
                    BlockCase{blocks_of(64) + "Zm8=", ""},
                    BlockCase{"!" + blocks_of(64).substr(1), "invalid base64 character at offset 0"},
                    BlockCase{blocks_of(32) + "QU\nD" + blocks_of(31),
                              "invalid base64 character at offset 130"},
                    BlockCase{blocks_of(63) + "QUJ\x80", "invalid base64 character at offset 255"},
                    BlockCase{blocks_of(64) + "Z\xff==", "invalid base64 character at offset 257"},
                    BlockCase{blocks_of(64) + "Zm\t=", "invalid base64 character at offset 258"},
                    // The URL-safe alphabet's characters are outside the standard one, in any block.
                    BlockCase{blocks_of(8) + "-_8A" + blocks_of(8), "invalid base64 character at offset 32"},
                    BlockCase{blocks_of(8) + "Zg==" + blocks_of(8), "invalid base64 padding"},
                    BlockCase{blocks_of(64) + "Z===", "invalid base64 padding"},
                    BlockCase{blocks_of(64) + "Zh==", "base64 text has non-zero unused bits"},
                    BlockCase{blocks_of(64) + "Zm9=", "base64 text has non-zero unused bits"},
                    BlockCase{blocks_of(64) + "Zm9vY", "base64 text length is not a multiple of 4"},
                    BlockCase{blocks_of(64) + " Zm9", "invalid base64 character at offset 256"}),
    [](const testing::TestParamInfo<BlockCase>& info) { return "case_" + std::to_string(info.index); });

// Every byte value in every place of a text long enough for whole 32-character steps of the fast decode
// and a rest after them, which holds every character of the alphabet: a character of the alphabet still
// decodes to what it encodes, any other byte is named by its offset, wherever it falls.
TEST(Base64, EveryByteInEveryPlaceOfALongTextDecodesOrIsNamed) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string text = alphabet + alphabet.substr(0, 44);  // 108 characters, 81 bytes, no padding
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (int byte = 0; byte < 256; ++byte) {
      if (byte == '=') continue;
      std::string changed = text;
      changed[at] = static_cast<char>(byte);
      auto decoded = decode_base64(changed);
      if (alphabet.find(static_cast<char>(byte)) != std::string::npos) {
        ASSERT_TRUE(decoded) << at << " " << byte;
        ASSERT_EQ(encode_base64(*decoded), changed) << at << " " << byte;
      } else {
        ASSERT_FALSE(decoded) << at << " " << byte;
        ASSERT_EQ(decoded.error().text, "invalid base64 character at offset " + std::to_string(at)) << byte;
      }
    }
  }
}

TEST(Base64, UrlSafeBlocksFindTheFirstBadCharacter) {
  std::string text = blocks_of(16);
  std::string abc;
  for (int i = 0; i < 16; ++i) abc += "ABC";
  EXPECT_EQ(*decode_base64_url(text), abc);
  EXPECT_EQ(decode_base64_url(text + "+A").error().text, "invalid base64 character at offset 64");
  EXPECT_EQ(decode_base64_url("QUJD/" + text).error().text, "invalid base64 character at offset 4");
  EXPECT_EQ(decode_base64_url(text + "Zh").error().text, "base64 text has non-zero unused bits");
  EXPECT_EQ(decode_base64_url(text + "Z").error().text, "base64 text has an invalid length");
}

// The encoder for pieces must give the same text wherever the pieces are cut, also inside a block of
// three bytes and with empty pieces.
TEST(Base64, EncoderForPiecesMatchesWholeText) {
  std::string bytes;
  for (int i = 0; i < 200; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
  for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 199u, 200u}) {
    const std::string whole = bytes.substr(0, size);
    for (std::size_t first = 0; first <= size; ++first) {
      for (std::size_t second = first; second <= std::min(size, first + 4); ++second) {
        Base64Encoder encoder;
        std::string out;
        encoder.add(std::string_view(whole).substr(0, first), out);
        encoder.add(std::string_view(whole).substr(first, second - first), out);
        encoder.add({}, out);
        encoder.add(std::string_view(whole).substr(second), out);
        encoder.finish(out);
        ASSERT_EQ(out, encode_base64(whole)) << size << " cut at " << first << ", " << second;
      }
    }
  }
}

}  // namespace
}  // namespace zentravo

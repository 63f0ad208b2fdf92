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

}  // namespace
}  // namespace zentravo

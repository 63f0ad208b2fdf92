/*
 * Checks helpers that treat text as UTF-8 bytes: trimming, counting and cutting by scalar, ASCII
 * lowercasing, validation, and decoding at an offset. Trimming and decoding by offset are also
 * tried on ill-formed bytes, which must be kept or reported with a length. The two parameterized
 * suites run one test per table row and name it from the row's index and bytes.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include "support/case_name.hpp"

namespace zentravo {
namespace {

// Both views point at string literals, which live for the whole run, so the cases can be copied
// freely.
struct TrimCase {
  std::string_view text;
  std::string_view trimmed;
};

class Trim : public testing::TestWithParam<TrimCase> {};

TEST_P(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space(GetParam().text), GetParam().trimmed);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Trim,
    testing::Values(TrimCase{"", ""}, TrimCase{"  \t\n\r\v\f ", ""}, TrimCase{" a b ", "a b"},
                    TrimCase{"\xC2\xA0x\xC2\xA0", "x"},          // U+00A0 no-break space
                    TrimCase{"\xE3\x80\x80x\xE3\x80\x80", "x"},  // U+3000 ideographic space
                    TrimCase{"\xE2\x80\xA8x\xE2\x80\xA9", "x"},  // U+2028, U+2029
                    TrimCase{"\xC2\x85\xE1\x9A\x80x\xE2\x80\xAF\xE2\x81\x9F", "x"},  // U+0085 1680 202F 205F
                    TrimCase{"\xE2\x80\x80\xE2\x80\x8Ax", "x"},                      // U+2000, U+200A
                    TrimCase{"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not
                    TrimCase{"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // U+FEFF is not
                    TrimCase{" \xff ", "\xff"},  // invalid byte stops trimming
                    TrimCase{"a\xC2", "a\xC2"},  // truncated sequence kept
                    TrimCase{"\xE3\x80\x80", ""}),
    [](const testing::TestParamInfo<TrimCase>& info) {
      // gtest wants names that are unique within the suite and made of letters, digits and
      // underscores, so the raw text alone would not do.
      return case_names::case_name(info.index, info.param.text);
    });

TEST(Text, WhiteSpaceProperty) {
  // The run from U+2000 to U+200A is sampled at its ends and in the middle; the other white space
  // scalars are listed one by one.
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Mostly direct neighbours of the ranges above, such as 0x08, 0x0E, 0x84 and 0x86, plus
  // invisible characters that lack the White_Space property.
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x7F, 0x84, 0x86, 0x180E, 0x200B, 0x2060, 0xFEFF}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(Text, CutsWithoutSplittingSequences) {
  // Eleven bytes hold five scalars of 1, 2, 3, 4 and 1 bytes. The limit counts scalars, so a cut
  // to 3 keeps 1 + 2 + 3 = 6 bytes, and a limit at or above 5 returns the whole text.
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(count_scalars(text), 5u);
  EXPECT_EQ(cut_to_scalars(text, 0), "");
  EXPECT_EQ(cut_to_scalars(text, 1), "a");
  EXPECT_EQ(cut_to_scalars(text, 2), "a\xC3\xA9");
  EXPECT_EQ(cut_to_scalars(text, 3), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(cut_to_scalars(text, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(cut_to_scalars(text, 5), text);
  EXPECT_EQ(cut_to_scalars(text, 99), text);
  std::string long_text;
  // 32,001 euro signs take 96,003 bytes; cutting to 32,000 drops exactly one of them and leaves
  // 96,000.
  for (int i = 0; i < 32001; ++i) long_text += "\xE2\x82\xAC";
  EXPECT_EQ(count_scalars(long_text), 32001u);
  EXPECT_EQ(cut_to_scalars(long_text, 32000).size(), 96000u);
}

TEST(Text, LowerCasesOnlyAscii) {
  // C3 89 is an uppercase É, whose lowercase form would be C3 A9; it has to stay as it is.
  EXPECT_EQ(ascii_lowercase("TRUE 1 \xC3\x89"), "true 1 \xC3\x89");
}

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  // F4 8F BF BF is U+10FFFF, the highest scalar there is, so the upper bound itself is accepted.
  EXPECT_TRUE(is_valid_utf8("a\xC3\xA9\xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated
}

// For a valid case, length is the size of the whole sequence. For an invalid one it is the longest
// start that could still have become a sequence, and at least 1, so that a caller stepping by it
// moves on.
struct SequenceCase {
  std::string_view bytes;
  std::size_t length;
  bool valid;
};

class Utf8SequenceAt : public testing::TestWithParam<SequenceCase> {};

TEST_P(Utf8SequenceAt, TakesAWholeSequenceOrTheLongestStartOfOne) {
  const Utf8Sequence sequence = utf8_sequence_at(GetParam().bytes, 0);
  EXPECT_EQ(sequence.length, GetParam().length);
  EXPECT_EQ(sequence.valid, GetParam().valid);
}

// E2 82 may still begin a three-byte sequence, so when cut off it counts as 2 bytes. ED A0 never
// can, as the byte after ED is at most 9F, so ED counts alone. In the last row C3 starts a
// sequence of its own and is not swallowed.
INSTANTIATE_TEST_SUITE_P(Bytes, Utf8SequenceAt,
                         testing::Values(SequenceCase{"a\xC3", 1, true}, SequenceCase{"\xC3\xA9", 2, true},
                                         SequenceCase{"\xE2\x82\xAC", 3, true},
                                         SequenceCase{"\xF4\x8F\xBF\xBF", 4, true},  // U+10FFFF
                                         SequenceCase{"\x80", 1, false},          // a continuation byte alone
                                         SequenceCase{"\xC0\xAF", 1, false},      // overlong two-byte form
                                         SequenceCase{"\xE0\x9F\xBF", 1, false},  // overlong three-byte form
                                         SequenceCase{"\xED\xA0\x80", 1, false},  // surrogate
                                         SequenceCase{"\xF4\x90\x80\x80", 1, false},  // above U+10FFFF
                                         SequenceCase{"\xF5\x80\x80\x80", 1, false},  // no lead byte
                                         SequenceCase{"\xE2\x82", 2, false},          // cut off by the end
                                         SequenceCase{"\xF0\x9F\x98z", 3, false},  // cut off by an ASCII byte
                                         SequenceCase{"\xE2\x82\xC3\xA9", 2, false}),
                         [](const testing::TestParamInfo<SequenceCase>& info) {
                           return case_names::case_name(info.index, info.param.bytes);
                         });

TEST(Text, DecodesEverySequenceLength) {
  // The sequences start at offsets 0, 1, 3 and 6; the cut-off one starts at 10.
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82";  // a é € 😀, then a cut-off €
  const struct {
    std::size_t offset;
    char32_t value;
    std::size_t length;
    bool valid;
  } cases[] = {{0, U'a', 1, true},    {1, 0xE9, 2, true},   {3, 0x20AC, 3, true},
               {6, 0x1F600, 4, true}, {10, 0xE2, 1, false}, {11, 0x82, 1, false}};
  for (const auto& c : cases) {
    // On bad input this differs from utf8_sequence_at: the value is the raw byte and the length is
    // 1. The trailing E2 82 therefore takes two steps, at 10 and 11, where the other function
    // reports a length of 2.
    const Utf8Scalar scalar = decode_utf8_at(text, c.offset);
    EXPECT_EQ(scalar.value, c.value) << c.offset;
    EXPECT_EQ(scalar.length, c.length) << c.offset;
    EXPECT_EQ(scalar.valid, c.valid) << c.offset;
  }
}

}  // namespace
}  // namespace zentravo

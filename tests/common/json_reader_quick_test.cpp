// The quick reader against the complete one: for every document it takes, the tree must be the very
// one the complete reader builds (positions included); every document it declines goes to the complete
// reader, so parse_json must always answer as the complete reader does.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "common/json_reader.hpp"

namespace zentravo {
namespace {

using namespace std::string_literals;

std::string at(JsonPosition p) {
  return std::to_string(p.line) + ":" + std::to_string(p.column);
}

// Every field of the tree, so two dumps differ wherever two trees do.
std::string dump(const JsonValue& v) {
  std::string out =
      "<" + std::to_string(static_cast<int>(v.kind)) + " " + at(v.start) + "-" + at(v.end) + " ";
  // The double is compared by its bits: -0.0 and 0.0 differ here, and no rounding to decimal text
  // can hide a difference in the last place.
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v.floating, sizeof bits);
  // The number fields are written whatever the kind, so both readers must also leave the unused
  // ones alike. Strings go through string_text(), which makes one left in place dump like a copied
  // one.
  out += std::to_string(v.boolean) + " " + std::to_string(v.unsigned_integer) + " " +
         std::to_string(v.negative_integer) + " " + std::to_string(bits) + " [" +
         std::string(v.is_string() ? v.string_text() : v.text) + "]";
  for (const JsonValue& element : v.elements) out += " " + dump(element);
  // Members are written in stored order with repeats kept, so a reader that merged or sorted them
  // would be caught.
  for (const JsonMember& member : v.members)
    out += " {" + member.name + "@" + at(member.name_end) + " " + dump(member.value) + "}";
  return out + ">";
}

// Declining is not an error in itself: [1.5] is valid JSON that the quick reader leaves to the
// complete one.
enum class Quick { takes, declines };

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. The text is a std::string because some documents contain a NUL byte, which would
// end a C string early.
struct Document {
  std::string name;
  std::string text;
  Quick quick;
};

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Puts the middle after 16 plain bytes and follows it with more, so that the interesting bytes lie
// well inside a long string. With "1234567\xe2\x82\xac" the three-byte character takes offsets 23
// to 25 of the content and so straddles the multiple of eight at 24.
std::string long_text_with(std::string middle) {
  return "\"0123456789abcdef" + middle + "ghijklmnopqrstuvwxyz0123456789\"";
}

class QuickReader : public testing::TestWithParam<Document> {};

TEST_P(QuickReader, AgreesWithTheCompleteReader) {
  const Document& d = GetParam();
  const auto complete = json_detail::parse_json_complete(d.text);
  const auto quick = json_detail::parse_json_quick(d.text);
  // Checks the split itself; without this a quick reader that declined every document would still
  // pass.
  EXPECT_EQ(quick.has_value(), d.quick == Quick::takes);
  if (quick) {
    // A document the quick reader takes must also be valid for the complete one, and the assertion
    // stops the test before a failed result is dereferenced.
    ASSERT_TRUE(complete) << complete.error().text;
    EXPECT_EQ(dump(*quick), dump(*complete));
  }
  // Where a long string is kept must not change the tree or the error, so both settings are held
  // against the same complete result.
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "long strings in place" : "every string copied");
    const auto parsed = parse_json(d.text, JsonReadOptions{.long_strings_in_place = in_place});
    ASSERT_EQ(static_cast<bool>(parsed), static_cast<bool>(complete));
    if (complete) {
      EXPECT_EQ(dump(*parsed), dump(*complete));
    } else {
      // The error text ends with its line and column, so this compares the position as well.
      EXPECT_EQ(parsed.error().text, complete.error().text);
    }
  }
}

// Limits come in pairs, one document on each side: 18446744073709551615 is taken and
// 18446744073709551616 declined, 127 levels are taken and 128 declined. In depth_128_object the
// object is the 128th level, inside 127 arrays. The long strings are exactly at the in-place
// minimum, one byte below it, and at it with an escape added.
INSTANTIATE_TEST_SUITE_P(
    Documents, QuickReader,
    testing::Values(
        // Taken by the quick reader.
        Document{"repeated_members", "{\"a\": 1,\n \"b\": \"x\",\n \"a\": [true, null]}", Quick::takes},
        Document{"integer_edges", "[0, 18446744073709551615, -9223372036854775808, -1, 7, 10]", Quick::takes},
        Document{"escapes", R"(["a\u00e9\n\"\\\/\b\f\r\t", "\u20AC\u00FF\u007f"])", Quick::takes},
        Document{"surrogate_pair", R"("\ud83d\ude00x")", Quick::takes},
        Document{"raw_utf8",
                 "{\"h\xc3\xa9\":\"\xe4\xb8\xad\xf0\x9f\x98\x80\x7f\xef\xbf\xbf\xf4\x8f\xbf\xbf\"}",
                 Quick::takes},
        Document{"quote_escape_after_a_word", long_text_with("\\\"x\\\\"), Quick::takes},
        Document{"utf8_across_words", long_text_with("1234567\xe2\x82\xac"), Quick::takes},
        Document{"white_space_and_lines", "\r\n\t [\n  {\"k\" :\n\"v\"}\n, \"\" ,\r\n-5 ]\n\n", Quick::takes},
        Document{"empty_containers", "{\"\":{},\"x\":[[],{}]}", Quick::takes},
        Document{"literal_root", " true ", Quick::takes}, Document{"zero_root", "0", Quick::takes},
        Document{"depth_127", nested(127), Quick::takes},
        Document{"long_strings",
                 "[\"" + std::string(kJsonInPlaceMinimum, 'a') + "\",\"" +
                     std::string(kJsonInPlaceMinimum - 1, 'b') + "\",\"" +
                     std::string(kJsonInPlaceMinimum, 'c') + "\\n\"]",
                 Quick::takes},
        Document{"long_key", "{\"" + std::string(kJsonInPlaceMinimum, 'k') + "\":1}", Quick::takes},
        // Declined, then read by the complete reader.
        Document{"fraction", "[1.5]", Quick::declines}, Document{"exponent", "{\"a\":1E2}", Quick::declines},
        Document{"minus_zero", "-0", Quick::declines},
        Document{"minus_zero_fraction", "-0.0", Quick::declines},
        Document{"beyond_u64", "18446744073709551616", Quick::declines},
        Document{"below_i64", "-9223372036854775809", Quick::declines},
        Document{"escaped_nul", R"("a\u0000b")", Quick::declines},
        // Errors: declined, and worded by the complete reader.
        Document{"empty", "", Quick::declines}, Document{"only_space", "  \n ", Quick::declines},
        Document{"byte_order_mark", "\xEF\xBB\xBF{}", Quick::declines},
        Document{"trailing_comma_array", "[1,]", Quick::declines},
        Document{"trailing_comma_object", "{\"a\":1,}", Quick::declines},
        Document{"missing_colon", "{\"a\" 1}", Quick::declines},
        Document{"missing_comma", "[1 2]", Quick::declines}, Document{"number_key", "{1:2}", Quick::declines},
        Document{"unterminated", "\"abc", Quick::declines},
        Document{"unterminated_long", long_text_with("").substr(0, 30), Quick::declines},
        Document{"control_byte", long_text_with("\x01"), Quick::declines},
        Document{"raw_line_break", "[\"a\nb\"]", Quick::declines},
        Document{"nul_in_string", "\"a\0b\""s, Quick::declines},
        Document{"nul_after_value", "[1]\0"s, Quick::declines},
        Document{"leading_zero", "01", Quick::declines}, Document{"lone_minus", "[-]", Quick::declines},
        Document{"short_literal", "tru", Quick::declines}, Document{"long_literal", "nulls", Quick::declines},
        Document{"trailing_characters", "{} x", Quick::declines},
        Document{"second_close", "[1]]", Quick::declines},
        Document{"lone_high_surrogate", R"("\ud800")", Quick::declines},
        Document{"lone_low_surrogate", R"("\udc00")", Quick::declines},
        Document{"high_then_letter", R"("\ud800\u0041")", Quick::declines},
        Document{"unknown_escape", R"("\x")", Quick::declines},
        Document{"bad_hex", R"("\u12g4")", Quick::declines},
        Document{"overlong", "\"\xc0\xaf\"", Quick::declines},
        Document{"encoded_surrogate", "\"\xed\xa0\x80\"", Quick::declines},
        Document{"beyond_unicode", "\"\xf4\x90\x80\x80\"", Quick::declines},
        Document{"truncated_sequence", "\"\xe2\x82\"", Quick::declines},
        Document{"lone_continuation", long_text_with("\x80"), Quick::declines},
        Document{"depth_128", nested(128), Quick::declines},
        Document{"depth_128_object", std::string(127, '[') + "{\"a\":1}" + std::string(127, ']'),
                 Quick::declines}),
    [](const testing::TestParamInfo<Document>& info) { return info.param.name; });

// A long string left in the parsed text must look the same to every reader as a copied one; an
// escaped or short one is never left in place, since its value differs from its bytes or is cheap.
TEST(JsonReader, LongStringsInPlaceReadLikeCopiedOnes) {
  const std::string long_text(kJsonInPlaceMinimum, 'z');
  // The parsed tree points into this string, so it must stay alive and unchanged for as long as
  // the tree is used.
  const std::string document = "[\"" + long_text + "\", \"short\", \"" + long_text + "\\t\"]";
  auto parsed = parse_json(document, JsonReadOptions{.long_strings_in_place = true});
  ASSERT_TRUE(parsed) << parsed.error().text;
  const JsonValue& in_place = parsed->elements[0];
  EXPECT_TRUE(in_place.text.empty());
  // The text starts two bytes in, after the bracket and the opening quote; an equal address proves
  // that nothing was copied.
  EXPECT_EQ(in_place.text_in_place.data(), document.data() + 2);
  EXPECT_TRUE(parsed->elements[1].text_in_place.empty());
  EXPECT_TRUE(parsed->elements[2].text_in_place.empty());

  // From here each kind of reader gets the in-place string, as a value, as an array element, in
  // error texts and in the conversion. A reader that looked at the text field alone would see an
  // empty string.
  EXPECT_EQ(*read_json_string(in_place), long_text);
  EXPECT_EQ((*read_json_string_array(*parsed))[0], long_text);
  // The column is that of the closing quote: one bracket, two quotes and 4096 letters make 4099.
  // Changing kJsonInPlaceMinimum changes this number here and below.
  EXPECT_EQ(read_json_bool(in_place).error().text,
            "invalid type: string \"" + long_text + "\", expected a boolean at line 1 column 4099");
  constexpr std::string_view kTexts[] = {"a", "b"};
  EXPECT_EQ(read_json_variant(in_place, kTexts).error().text,
            "unknown variant `" + long_text + "`, expected `a` or `b` at line 1 column 4099");
  EXPECT_EQ(to_nlohmann_json(*parsed).at(0).get<std::string>(), long_text);
}

}  // namespace
}  // namespace zentravo

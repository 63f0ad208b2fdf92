/*
 * Pins what parse_json accepts, the tree it builds and the exact wording and position of its
 * errors, then does the same for the typed readers that work on that tree. Most tests parse a
 * short document, hand the resulting JsonValue to a reader and compare either the value or the
 * error text. Parsing and reading fail separately: a document may be valid JSON and still be
 * refused by the reader for its type, range or shape. Positions are stored in the tree, which is
 * how a reader can name a line and column after parsing is over.
 */
#include "common/json_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "support/case_name.hpp"

namespace zentravo {
namespace {

// Success gives "(parsed)", which matches no error text, so an unexpected success shows up as a
// plain mismatch.
std::string parse_error_of(std::string_view text) {
  auto parsed = parse_json(text);
  return parsed ? std::string("(parsed)") : parsed.error().text;
}

// The text is a string_view with its own length, so a document can hold a NUL byte; a plain
// literal would be cut off at it.
struct SyntaxCase {
  std::string_view text;
  const char* error;  // nullptr: parses
};

class JsonSyntax : public testing::TestWithParam<SyntaxCase> {};

TEST_P(JsonSyntax, ReportsSerdeStyleTextWithPosition) {
  const auto& c = GetParam();
  auto parsed = parse_json(c.text);
  if (c.error == nullptr) {
    // The error is asked for only when parsing failed, since a successful result has none to give.
    EXPECT_TRUE(parsed) << c.text << ": " << (parsed ? "" : parsed.error().text);
  } else {
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().text, c.error) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, JsonSyntax,
    testing::Values(
        // Only white space may follow the document.
        SyntaxCase{"{\"a\":1}", nullptr}, SyntaxCase{"{\"a\":1}  \n\t\r ", nullptr},
        SyntaxCase{"  [1, 2]  ", nullptr},
        SyntaxCase{"{\"a\":1} x", "trailing characters at line 1 column 9"},
        SyntaxCase{"{\"a\":1}{}", "trailing characters at line 1 column 8"},
        SyntaxCase{"{\"a\":1}\n\n  ]", "trailing characters at line 3 column 3"},
        SyntaxCase{std::string_view("[1]\0", 4), "trailing characters at line 1 column 4"},
        // Empty input and truncation.
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"   ", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"[1", "EOF while parsing a list at line 1 column 2"},
        SyntaxCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        SyntaxCase{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        // Misplaced tokens.
        SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"x", "expected value at line 1 column 1"},
        SyntaxCase{"{\"a\":1,b:2}", "key must be a string at line 1 column 8"},
        SyntaxCase{"{\"a\" x}", "expected `:` at line 1 column 6"},
        SyntaxCase{"[1, 2 x]", "expected `,` or `]` at line 1 column 7"},
        SyntaxCase{"{\"a\":1 -5}", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"trux", "expected ident at line 1 column 4"},
        SyntaxCase{"{\"a\":\n  nope}", "expected ident at line 2 column 4"},
        // Strings.
        SyntaxCase{"\"a\nb\"",
                   "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        SyntaxCase{std::string_view("\"a\0b\"", 5),
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"\"\\q\"", "invalid escape at line 1 column 3"},
        SyntaxCase{"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
        // Numbers.
        SyntaxCase{"1e999", "number out of range at line 1 column 5"},
        SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"-x", "invalid number at line 1 column 2"},
        // No byte-order mark, no comments.
        SyntaxCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        SyntaxCase{"// c\n{}", "expected value at line 1 column 1"}),
    [](const testing::TestParamInfo<SyntaxCase>& info) {
      return case_names::case_name(info.index, info.param.text);
    });

TEST(JsonReader, KeepsIntegersExactAndApart) {
  auto parsed = parse_json(
      "[0, 18446744073709551615, 9007199254740993, -1, -9223372036854775808, "
      "18446744073709551616, 1.0, 1e3, -0]");
  ASSERT_TRUE(parsed);
  const auto& e = parsed->elements;
  // The element count must be right before the indexing below, which is unchecked.
  ASSERT_EQ(e.size(), 9u);
  EXPECT_EQ(e[0].kind, JsonKind::unsigned_integer);
  EXPECT_EQ(e[1].unsigned_integer, 18446744073709551615ull);
  EXPECT_EQ(e[2].unsigned_integer, 9007199254740993ull);  // 2^53 + 1: a double would lose it
  EXPECT_EQ(e[3].kind, JsonKind::negative_integer);
  EXPECT_EQ(e[3].negative_integer, -1);
  // The lowest 64-bit value has no positive counterpart in the type, so reading the digits first
  // and negating them afterwards would overflow.
  EXPECT_EQ(e[4].negative_integer, INT64_MIN);
  EXPECT_EQ(e[5].kind, JsonKind::floating);  // beyond 64 bits: kept as a float, refused by integer readers
  EXPECT_EQ(e[6].kind, JsonKind::floating);
  EXPECT_EQ(e[7].kind, JsonKind::floating);
  // An integer cannot hold a negative zero, so -0 becomes a float and keeps its sign.
  EXPECT_EQ(e[8].kind, JsonKind::floating);
}

// Start and end are the first and last byte of a value, both inclusive, and name_end is the
// closing quote of the name. On the second line the space is column 1, the name takes 2 to 4, and
// the value "x" takes 7 to 9.
TEST(JsonReader, KeepsRepeatedMembersInOrderWithPositions) {
  auto parsed = parse_json("{\"a\": 1,\n \"b\": \"x\",\n \"a\": [true, null]}");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->members.size(), 3u);
  EXPECT_EQ(parsed->members[0].name, "a");
  EXPECT_EQ(parsed->members[2].name, "a");
  EXPECT_EQ(parsed->members[1].name_end, (JsonPosition{2, 4}));
  EXPECT_EQ(parsed->members[1].value.start, (JsonPosition{2, 7}));
  EXPECT_EQ(parsed->members[1].value.end, (JsonPosition{2, 9}));
  EXPECT_EQ(parsed->members[2].value.start, (JsonPosition{3, 7}));
  EXPECT_EQ(parsed->members[2].value.end, (JsonPosition{3, 18}));
  // With a repeated name, find gives the first member: here the 1, not the array.
  EXPECT_EQ(parsed->find("a")->unsigned_integer, 1u);
  EXPECT_EQ(parsed->end, (JsonPosition{3, 19}));
}

// 127 levels are the most allowed; the error falls on the bracket that opens the 128th.
TEST(JsonReader, RefusesNestingBeyondTheRecursionLimit) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error_of(deep), "recursion limit exceeded at line 1 column 128");
}

// A reader that lifts the limit gets the whole tree, and releasing a tree nested far beyond what a
// recursive release could take must not overflow the stack.
TEST(JsonReader, TakesAnyNestingWhenTheLimitIsLifted) {
  constexpr std::size_t kDepth = 300'000;
  const std::string deep = std::string(kDepth, '[') + "{\"a\":1}" + std::string(kDepth, ']');
  EXPECT_EQ(parse_error_of(deep), "recursion limit exceeded at line 1 column 128");
  // With the limit lifted the parser must not use a stack frame for each level, or this depth
  // could exhaust the stack before the release is even reached.
  auto parsed = parse_json(deep, {.limit_nesting = false});
  ASSERT_TRUE(parsed) << parsed.error().text;
  std::size_t depth = 0;
  // The tree is walked with a loop, because a recursive walk in the test would meet the same stack
  // limit.
  const JsonValue* at = &*parsed;
  while (at->is_array()) {
    ASSERT_EQ(at->elements.size(), 1u);
    at = &at->elements.front();
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(at->find("a")->unsigned_integer, 1u);
  // Everything is on one line with one byte for each bracket, so the object opens in the column
  // right after them.
  EXPECT_EQ(at->start, (JsonPosition{1, kDepth + 1}));
  // A document that fails deep inside is released as well.
  EXPECT_EQ(parse_json(std::string(kDepth, '[') + "x", {.limit_nesting = false}).error().text,
            "expected value at line 1 column " + std::to_string(kDepth + 1));
}

// A document that parses, with the error the typed reader must then give.
struct TypedCase {
  std::string_view text;
  const char* error;
};

// An integer outside the range is an invalid value; anything else, floats included, is an invalid
// type. So 1e2 is refused although it equals 100, and it is shown as 100.0 to mark it as a float.
// Scalars are reported at their last byte, arrays and objects just before their opening bracket: "
// [7]" gives column 1 and "{}" column 0.
TEST(JsonReader, UnsignedReadersRefuseNegativeFractionExponentAndRange) {
  const std::array cases = {
      TypedCase{"256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
      TypedCase{"-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
      TypedCase{"1.5", "invalid type: floating point `1.5`, expected u8 at line 1 column 3"},
      TypedCase{"1e2", "invalid type: floating point `100.0`, expected u8 at line 1 column 3"},
      TypedCase{"-0", "invalid type: floating point `-0.0`, expected u8 at line 1 column 2"},
      TypedCase{"\"7\"", "invalid type: string \"7\", expected u8 at line 1 column 3"},
      TypedCase{"true", "invalid type: boolean `true`, expected u8 at line 1 column 4"},
      TypedCase{"null", "invalid type: null, expected u8 at line 1 column 4"},
      TypedCase{" [7]", "invalid type: sequence, expected u8 at line 1 column 1"},
      TypedCase{"{}", "invalid type: map, expected u8 at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    // The document itself must be valid, so that the error compared below comes from the reader
    // and not from the parser.
    ASSERT_TRUE(parsed) << c.text;
    auto read = read_json_u8(*parsed);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text, c.error);
  }
  EXPECT_EQ(*read_json_u8(*parse_json("255")), 255);
  EXPECT_EQ(read_json_u32(*parse_json("4294967296")).error().text,
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(read_json_u32(*parse_json("-1")).error().text,
            "invalid value: integer `-1`, expected u32 at line 1 column 2");
  EXPECT_EQ(*read_json_u32(*parse_json("4294967295")), 4294967295u);
  EXPECT_EQ(*read_json_u64(*parse_json("18446744073709551615")), 18446744073709551615ull);
  // One past the largest u64 is already a float in the tree, so the complaint is about the type
  // and not the range.
  EXPECT_EQ(read_json_u64(*parse_json("18446744073709551616")).error().text,
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
  // This lies above 2^53, where a detour through a double would lose the final 1.
  EXPECT_EQ(*read_json_u64(*parse_json("640000000000000001")), 640000000000000001ull);
}

TEST(JsonReader, OtherScalarReaders) {
  EXPECT_EQ(*read_json_string(*parse_json("\"a\\u00e9\\n\"")), "a\xC3\xA9\n");
  EXPECT_EQ(read_json_string(*parse_json("5")).error().text,
            "invalid type: integer `5`, expected a string at line 1 column 1");
  EXPECT_EQ(read_json_bool(*parse_json("\"true\"")).error().text,
            "invalid type: string \"true\", expected a boolean at line 1 column 6");
  EXPECT_EQ(*read_json_bool(*parse_json("false")), false);
  EXPECT_EQ(read_json_string(*parse_json("\"\"")).value(), "");
  // The message shows the string with its escapes written out again, so a line break inside a
  // value cannot break the message. The column counts the bytes of the document, escapes included:
  // 8, not the 6 of the decoded string with its quotes.
  EXPECT_EQ(read_json_u8(*parse_json("\"a\\\"b\\n\"")).error().text,
            "invalid type: string \"a\\\"b\\n\", expected u8 at line 1 column 8");
  auto array = read_json_string_array(*parse_json("[\"a\", \"\"]"));
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (std::vector<std::string>{"a", ""}));
  // The error carries the position of the element that failed, not that of the array.
  EXPECT_EQ(read_json_string_array(*parse_json("[\"a\", 1]")).error().text,
            "invalid type: integer `1`, expected a string at line 1 column 7");
  // There are two layers: the outer result says whether reading worked, the inner optional whether
  // there was a value. Null is a success with an empty optional, and **some below unwraps both.
  auto none = read_json_optional(*parse_json("null"), read_json_u32);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto some = read_json_optional(*parse_json("3"), read_json_u32);
  ASSERT_TRUE(some);
  EXPECT_EQ(**some, 3u);
}

// The reader returns an index into the table, so the order matters: "green" gives 1. The length
// shapes the error text too: two names are joined by "or", three are listed after "one of".
constexpr std::array<std::string_view, 3> kColours = {"red", "green", "blue"};
constexpr std::array<std::string_view, 2> kTwo = {"work", "plugin_setup"};

// The object form needs one member whose value is null. Names are compared with case, so "Green"
// is unknown. An unknown name in an object is reported at its closing quote, and a wrong value at
// that value: the 1 in {"work":1} is column 9.
TEST(JsonReader, VariantsAcceptTextOrUnitObject) {
  EXPECT_EQ(*read_json_variant(*parse_json("\"green\""), kColours), 1u);
  EXPECT_EQ(*read_json_variant(*parse_json("{\"blue\":null}"), kColours), 2u);
  EXPECT_EQ(read_json_variant(*parse_json("\"Green\""), kColours).error().text,
            "unknown variant `Green`, expected one of `red`, `green`, `blue` at line 1 column 7");
  EXPECT_EQ(read_json_variant(*parse_json("\"x\""), kTwo).error().text,
            "unknown variant `x`, expected `work` or `plugin_setup` at line 1 column 3");
  EXPECT_EQ(read_json_variant(*parse_json("{\"x\":null}"), kTwo).error().text,
            "unknown variant `x`, expected `work` or `plugin_setup` at line 1 column 4");
  EXPECT_EQ(read_json_variant(*parse_json("{\"work\":1}"), kTwo).error().text,
            "invalid type: integer `1`, expected unit at line 1 column 9");
  EXPECT_EQ(read_json_variant(*parse_json("{}"), kTwo).error().text, "expected value at line 1 column 2");
  EXPECT_EQ(read_json_variant(*parse_json("3"), kTwo).error().text, "expected value at line 1 column 1");
}

// The initial values remain for a field that is not read; of these three, flag is the one a
// document may leave out.
struct Sample {
  std::string name;
  std::uint32_t count = 9;
  bool flag = false;
};

// Each field's function writes straight into s and passes on the error of the reader it calls. If
// any of them fails, the error is returned and the partly filled s is dropped.
Result<Sample> read_sample(const JsonValue& value) {
  Sample s;
  // The order of this table is the order of the elements in the array form. PositionalEnd says
  // whether an array may stop before the field: ["n", 4] may leave out flag, but ["n"] may not
  // leave out count.
  const std::array<JsonField, 3> fields = {{
      {"name", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) -> Result<void> {
         auto r = read_json_string(v);
         if (!r) return r.error();
         s.name = *r;
         return {};
       }},
      {"count", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) -> Result<void> {
         auto r = read_json_u32(v);
         if (!r) return r.error();
         s.count = *r;
         return {};
       }},
      {"flag", Presence::optional, PositionalEnd::allowed,
       [&](const JsonValue& v) -> Result<void> {
         auto r = read_json_bool(v);
         if (!r) return r.error();
         s.flag = *r;
         return {};
       }},
  }};
  if (auto r = read_json_struct(value, "Sample", fields); !r) return r.error();
  return s;
}

// Keeps the three outcomes apart: a "parse: " prefix for invalid JSON, "(read)" for success and
// the bare text for an error from the struct reader.
std::string sample_error(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return "parse: " + parsed.error().text;
  auto read = read_sample(*parsed);
  return read ? std::string("(read)") : read.error().text;
}

TEST(JsonReader, StructObjectForm) {
  // Members may come in any order, and an unknown one is skipped whatever its value holds.
  auto ok = read_sample(*parse_json("{\"zzz\":{\"deep\":[1,{\"x\":-3.5}]},\"count\":4,\"name\":\"n\"}"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "n");
  EXPECT_EQ(ok->count, 4u);
  EXPECT_FALSE(ok->flag);
  // The error is placed at the closing quote of the second name, column 18, and not at its value.
  EXPECT_EQ(sample_error("{\"name\":\"a\",\"name\":\"b\",\"count\":1}"),
            "duplicate field `name` at line 1 column 18");
  // Unknown members may repeat freely.
  EXPECT_EQ(sample_error("{\"x\":1,\"x\":2,\"name\":\"a\",\"count\":1}"), "(read)");
  // A missing field is known only once the object ends, so the position is that of the closing
  // brace. When several are missing, the first in table order is named, as the empty object shows.
  EXPECT_EQ(sample_error("{\"count\":1}"), "missing field `name` at line 1 column 11");
  EXPECT_EQ(sample_error("{}"), "missing field `name` at line 1 column 2");
  EXPECT_EQ(sample_error("{\"name\":\"a\"}"), "missing field `count` at line 1 column 12");
  // The first error in document order wins.
  EXPECT_EQ(sample_error("{\"count\":-1,\"name\":5}"),
            "invalid value: integer `-1`, expected u32 at line 1 column 11");
  EXPECT_EQ(sample_error("\"s\""), "invalid type: string \"s\", expected struct Sample at line 1 column 3");
}

// The array form gives the fields by place alone. A short array is reported at its closing
// bracket, and the message counts all 3 elements even though the last is optional. A long one is
// reported at the first extra element, here the 5 in column 16.
TEST(JsonReader, StructPositionalForm) {
  auto ok = read_sample(*parse_json("[\"n\", 4]"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->count, 4u);
  auto all = read_sample(*parse_json("[\"n\", 4, true]"));
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->flag);
  EXPECT_EQ(sample_error("[\"n\"]"),
            "invalid length 1, expected struct Sample with 3 elements at line 1 column 5");
  EXPECT_EQ(sample_error("[]"),
            "invalid length 0, expected struct Sample with 3 elements at line 1 column 2");
  EXPECT_EQ(sample_error("[\"n\", 4, true, 5]"), "trailing characters at line 1 column 16");
}

// Names must be unique within one object; the same name in a nested or neighbouring object is no
// repeat. The search goes through arrays as well and reports the closing quote of the second name.
TEST(JsonReader, RefusesRepeatedMembersAnywhere) {
  EXPECT_TRUE(refuse_repeated_members(*parse_json("{\"a\":{\"b\":1,\"c\":2},\"d\":[{\"b\":1},{\"b\":2}]}")));
  auto nested = refuse_repeated_members(*parse_json("{\"a\":[{\"b\":1,\n\"b\":2}]}"));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text, "duplicate field `b` at line 2 column 3");
}

TEST(JsonReader, ConvertsToNlohmann) {
  auto parsed = parse_json("{\"b\":[1,-2,2.5,\"x\",null,true],\"a\":18446744073709551615}");
  ASSERT_TRUE(parsed);
  // nlohmann::json sorts its members by name, so "a" comes first here, while ordered_json below
  // keeps the order of the document. The largest u64 must pass through both without turning into a
  // float.
  EXPECT_EQ(to_nlohmann_json(*parsed).dump(),
            "{\"a\":18446744073709551615,\"b\":[1,-2,2.5,\"x\",null,true]}");
  EXPECT_EQ(to_ordered_json(*parsed).dump(), "{\"b\":[1,-2,2.5,\"x\",null,true],\"a\":18446744073709551615}");
}

}  // namespace
}  // namespace zentravo

/*
 * Checks JSON output byte for byte, from one escaped string up to nested objects. The string and
 * number helpers append to a buffer the caller owns, the serializer forms turn a whole nlohmann
 * value into text, and the object and array writers build a document piece by piece in one shared
 * buffer. A child writer starts from what its parent's member() or element() returns plus the
 * parent's nested depth, and is closed before the parent writes on.
 */
#include "common/json_writer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace zentravo {
namespace {

std::string quoted(std::string_view text) {
  std::string buf;
  append_json_string(buf, text);
  return buf;
}

TEST(JsonWriter, EscapesOnlyQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted(""), "\"\"");
  EXPECT_EQ(quoted("plain text"), "\"plain text\"");
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted("\b\t\n\f\r"), "\"\\b\\t\\n\\f\\r\"");
  // The explicit length of 4 keeps the leading NUL in the view; measured as a C string, the
  // literal would be empty. Controls with no short escape come out as a four-digit lowercase hex
  // escape.
  EXPECT_EQ(quoted(std::string_view("\0\x01\x0b\x1f", 4)), "\"\\u0000\\u0001\\u000b\\u001f\"");
  // DEL, '/', and non-ASCII are written unchanged.
  EXPECT_EQ(quoted("\x7f/\xC3\xA9\xE3\x80\x80\xF0\x9F\x98\x80"),
            "\"\x7f/\xC3\xA9\xE3\x80\x80\xF0\x9F\x98\x80\"");
}

// The serializer forms: the lenient one replaces bytes that are not UTF-8, the checked one refuses them
// with the serializer's words, and both write the same bytes for a value that is UTF-8.
TEST(JsonWriter, SerializerFormsReplaceOrRefuseBytesThatAreNotUtf8) {
  // nlohmann::json keeps members sorted by key, so "a" is written first although "b" is listed
  // first. The lone 0xFF turns into U+FFFD, the three bytes EF BF BD.
  const nlohmann::json broken = {{"b", "x\xFFy"}, {"a", 1}};
  EXPECT_EQ(write_json(broken), "{\"a\":1,\"b\":\"x\xEF\xBF\xBDy\"}");
  auto refused = write_json_checked(broken);
  ASSERT_FALSE(refused);
  // The index counts bytes inside the string value, not in the document: 'x' is 0, 0xFF is 1.
  EXPECT_EQ(refused.error().text, "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF");

  const nlohmann::json sound = {{"text", "caf\xC3\xA9 \"q\"\n"}, {"n", -2}, {"list", {1.5, nullptr, true}}};
  EXPECT_EQ(write_json(sound), "{\"list\":[1.5,null,true],\"n\":-2,\"text\":\"caf\xC3\xA9 \\\"q\\\"\\n\"}");
  EXPECT_EQ(write_json_checked(sound).value(), write_json(sound));

  // Ordered values keep their own member order, compact or indented.
  const nlohmann::ordered_json ordered = {{"zoom", 1}, {"accent", {{"name", "teal"}}}, {"list", {1, 2}}};
  EXPECT_EQ(write_json(ordered), "{\"zoom\":1,\"accent\":{\"name\":\"teal\"},\"list\":[1,2]}");
  EXPECT_EQ(write_json_indented(ordered),
            "{\n  \"zoom\": 1,\n  \"accent\": {\n    \"name\": \"teal\"\n  },\n  \"list\": [\n    1,\n    "
            "2\n  ]\n}");
}

TEST(JsonWriter, NumberFields) {
  std::string buf;
  // This is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly. The
  // field helpers add no comma, so the caller puts one between fields.
  write_json_u64_field(buf, "createdAt", 18446744073709551615ull);
  buf += ',';
  write_json_int_field(buf, "launchGuardVersion", 1);
  buf += ',';
  write_json_int_field(buf, "exitCode", 4294967295u);
  EXPECT_EQ(buf, "\"createdAt\":18446744073709551615,\"launchGuardVersion\":1,\"exitCode\":4294967295");
}

TEST(JsonWriter, CompactAndIndentedObjects) {
  // Depth -1 gives compact text and 0 gives indented text; the calls are the same for both.
  for (int depth : {-1, 0}) {
    std::string buf;
    JsonObjectWriter object(buf, depth);
    object.u64("version", 1);
    JsonArrayWriter items(object.member("items"), object.nested_depth());
    JsonObjectWriter first(items.element(), items.nested_depth());
    first.string("a", "x");
    first.null("b");
    first.close();
    items.close();
    // Empty containers stay closed up as [] and {} even in the indented form.
    JsonArrayWriter empty(object.member("empty"), object.nested_depth());
    empty.close();
    JsonObjectWriter none(object.member("none"), object.nested_depth());
    none.close();
    object.boolean("on", true);
    object.close();
    if (depth < 0) {
      EXPECT_EQ(buf,
                "{\"version\":1,\"items\":[{\"a\":\"x\",\"b\":null}],\"empty\":[],\"none\":{},\"on\":true}");
    } else {
      EXPECT_EQ(buf,
                "{\n"
                "  \"version\": 1,\n"
                "  \"items\": [\n"
                "    {\n"
                "      \"a\": \"x\",\n"
                "      \"b\": null\n"
                "    }\n"
                "  ],\n"
                "  \"empty\": [],\n"
                "  \"none\": {},\n"
                "  \"on\": true\n"
                "}");
    }
  }
}

}  // namespace
}  // namespace zentravo

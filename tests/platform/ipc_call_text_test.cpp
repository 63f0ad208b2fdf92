#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/desktop/ipc.hpp"

namespace zentravo::platform {
namespace {

using namespace std::string_view_literals;

// A call reads as nlohmann's own parse reads the text, byte for byte: the page's calls were always read
// that way, so the edges where the system's reading rules differ are held here.
TEST(ParseCallText, TakesAndRefusesWhatTheJsonLibraryDoes) {
  const std::string nested = std::string(200, '[') + std::string(200, ']');
  const std::string_view cases[] = {
      "\xEF\xBB\xBF{\"cmd\":\"c\"}"sv,                           // a byte order mark is passed over
      "\xEF\xBB\xBF\xEF\xBB\xBF{}"sv,                            // only one
      "\xEF\xBB{}"sv,                                            // a broken one is refused
      "{\"cmd\":\"c\"}\0,\"key\":\"k\"}"sv,                      // a NUL ends the text
      "{\"cmd\":\"c\0\"}"sv,                                     // in a string it is refused
      "{\"args\":[1,\0]}"sv,                                     // and where a value belongs
      "{\"a\":-0,\"b\":[-0.0,-0e1,0]}"sv,                        // -0 is the integer 0, the others floats
      "[18446744073709551616,-9223372036854775809]"sv,           // floats beyond 64 bits
      "[1e400]"sv,                                               // out of range
      "{\"a\":{\"x\":1},\"a\":2,\"b\":[{\"c\":1,\"c\":{}}]}"sv,  // the last value of a repeat
      "{\"a\":\"\xC3\"}"sv,                                      // not UTF-8
      "{\"a\":1} x"sv,
      "{\"a\":1,}"sv,
      " "sv,
      nested,  // deeper than any stored document may be
  };
  for (const std::string_view text : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    const Json expected = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    const Json read = parse_call_text(text).value;
    ASSERT_EQ(read.is_discarded(), expected.is_discarded());
    if (expected.is_discarded()) continue;
    EXPECT_EQ(read.dump(), expected.dump());
    EXPECT_EQ(read, expected);
  }
}

// The page may nest a call's arguments far deeper than a recursive walk could follow; the call is still
// read, and a repeated member at the bottom is still named where it sits.
TEST(ParseCallText, ReadsCallsNestedBeyondAnyRecursion) {
  constexpr std::size_t kDepth = 300'000;
  const std::string text =
      "{\"args\":{\"x\":" + std::string(kDepth, '[') + R"({"z":0,"z":1})" + std::string(kDepth, ']') + "}}";
  const ParsedCallText parsed = parse_call_text(text);
  ASSERT_FALSE(parsed.value.is_discarded());
  const Json* at = &parsed.value["args"]["x"];
  std::size_t depth = 0;
  while (at->is_array()) {
    at = &at->front();
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ((*at)["z"], 1);
  std::string pointer = "/x";
  for (std::size_t i = 0; i < kDepth; ++i) pointer += "/0";
  EXPECT_EQ(parsed.repeated_within("/args"), std::vector<std::string>{pointer + "/z"});
}

}  // namespace
}  // namespace zentravo::platform

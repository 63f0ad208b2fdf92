/*
 * Checks UUID creation and two readers of different strictness: is_canonical_uuid takes a single
 * spelling, parses_as_uuid several.
 */
#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zentravo {
namespace {

TEST(Uuid, NewIsCanonicalVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_uuid_v4();
    ASSERT_TRUE(is_canonical_uuid(id)) << id;
    // Index 14 is the first digit of the third group and holds the version. Index 19 starts the
    // fourth group, where the variant bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(Uuid, CanonicalText) {
  EXPECT_TRUE(is_canonical_uuid("123e4567-e89b-42d3-a456-426614174000"));
  // Refused in turn: uppercase digits, no hyphens, 35 characters, an underscore in place of a
  // hyphen, and a digit that is not hexadecimal.
  EXPECT_FALSE(is_canonical_uuid("123E4567-E89B-42D3-A456-426614174000"));
  EXPECT_FALSE(is_canonical_uuid("123e4567e89b42d3a456426614174000"));
  EXPECT_FALSE(is_canonical_uuid("123e4567-e89b-42d3-a456-42661417400"));
  EXPECT_FALSE(is_canonical_uuid("123e4567-e89b-42d3-a456_426614174000"));
  EXPECT_FALSE(is_canonical_uuid("g23e4567-e89b-42d3-a456-426614174000"));
}

TEST(Uuid, ParsesTheFormsOfTheUuidCrate) {
  EXPECT_TRUE(parses_as_uuid("123e4567-e89b-42d3-a456-426614174000"));
  // Uppercase and version 1 are both fine here, as parsing does not insist on version 4.
  EXPECT_TRUE(parses_as_uuid("123E4567-E89B-12D3-A456-426614174000"));
  EXPECT_TRUE(parses_as_uuid("123e4567e89b42d3a456426614174000"));
  EXPECT_TRUE(parses_as_uuid("{123e4567-e89b-42d3-a456-426614174000}"));
  EXPECT_TRUE(parses_as_uuid("urn:uuid:123e4567-e89b-42d3-a456-426614174000"));
  EXPECT_FALSE(parses_as_uuid(""));
  EXPECT_FALSE(parses_as_uuid("not-a-uuid"));
  EXPECT_FALSE(parses_as_uuid(" 123e4567-e89b-42d3-a456-426614174000"));
  EXPECT_FALSE(parses_as_uuid("123e4567-e89b-42d3-a456-4266141740000"));
}

}  // namespace
}  // namespace zentravo

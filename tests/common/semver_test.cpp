/*
 * Checks semantic version parsing and precedence: text is parsed first, and the parsed values then
 * compare as -1, 0 or 1.
 */
#include "common/semver.hpp"

#include <gtest/gtest.h>

namespace zentravo {
namespace {

TEST(SemanticVersion, OrdersByPrecedence) {
  // Each row is strictly below the next.
  const char* ordered[] = {"0.0.9",         "0.1.0-alpha",     "0.1.0-alpha.1", "0.1.0-alpha.beta",
                           "0.1.0-build.9", "0.1.0-build.103", "0.1.0",         "0.1.1",
                           "0.10.0",        "1.0.0-rc.1",      "1.0.0"};
  // Neighbours are compared both ways round, so the result must also flip its sign. The row
  // "build.9" before "build.103" needs numeric identifiers compared as numbers; as text, "103"
  // would come first.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = parse_semantic_version(ordered[i]);
    auto b = parse_semantic_version(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_EQ(compare_semantic_versions(*a, *b), -1) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_EQ(compare_semantic_versions(*b, *a), 1);
  }
  // Build metadata after '+' has no part in precedence, so this equals plain 0.1.0.
  auto with_build = parse_semantic_version("0.1.0+linux.7");
  ASSERT_TRUE(with_build);
  EXPECT_EQ(compare_semantic_versions(*with_build, *parse_semantic_version("0.1.0")), 0);
  EXPECT_EQ(parse_semantic_version("0.1.0-build.103")->pre_release,
            (std::vector<std::string>{"build", "103"}));
}

TEST(SemanticVersion, RefusesMalformedText) {
  // "01.1.0" and "0.1.0-01" fail on their leading zeros; the long major number does not fit in 64
  // bits.
  for (const char* bad : {"", "0.1", "0.1.0.0", "01.1.0", "0.1.0-", "0.1.0-01", "0.1.0-a..b", "v0.1.0",
                          "0.1.x", "0.1.0+", "99999999999999999999.0.0", " 0.1.0"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace zentravo

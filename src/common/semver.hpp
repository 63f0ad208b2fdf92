#pragma once
// Semantic versions, as the application's own version and update feeds carry them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zentravo {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::string build;                     // after "+"; ignored by ordering
};

Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Semantic-version precedence: a pre-release sorts below its release ("0.1.0-build.103" < "0.1.0");
// numeric identifiers compare as numbers and below alphanumeric ones.
int compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace zentravo

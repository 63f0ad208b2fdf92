/*
 * Parses a version text by cutting it from the right: build metadata first, then the pre-release,
 * then the three numbers. Small helpers split on dots and check characters, and the first part
 * that breaks a rule turns the whole parse into an error. Comparison relies on what parsing has
 * checked, above all that numeric identifiers have no leading zeros.
 */
#include "common/semver.hpp"

#include <algorithm>
#include <charconv>

namespace zentravo {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

Result<std::uint64_t> numeric(std::string_view s) {
  // A lone 0 passes while 01 is refused; digits too large for 64 bits fail in the conversion
  // below.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0'))
    return fail("invalid version number: " + std::string(s));
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size())
    return fail("version number out of range: " + std::string(s));
  return v;
}

// Empty pieces are kept, so "1..2" gives three and an empty text gives one; the callers' checks
// then refuse them. The pieces are views into the given text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view rest = text;
  // The plus is looked for first because build metadata may itself contain a dash: 1.0.0+a-b has
  // no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    for (auto id : split(v.build, '.')) {
      if (!identifier_chars(id)) return fail("invalid build metadata in version: " + std::string(text));
    }
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, as in 1.0.0-a-b.
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) {
        return fail("invalid pre-release in version: " + std::string(text));
      }
      v.pre_release.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3) return fail("version must have three numbers: " + std::string(text));
  auto major = numeric(core[0]);
  auto minor = numeric(core[1]);
  auto patch = numeric(core[2]);
  if (!major) return major.error();
  if (!minor) return minor.error();
  if (!patch) return patch.error();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return cmp(a.pre_release.empty(), b.pre_release.empty());  // the release sorts above
  }
  for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Comparing digits as text avoids any overflow: 9 sorts below 10 by length, and at equal
      // length text order is number order.
      if (int c = cmp(x.size(), y.size())) return c;  // no leading zeros: longer is larger
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the longer list is higher: 1.0.0-rc sorts below 1.0.0-rc.1.
  return cmp(a.pre_release.size(), b.pre_release.size());
}

}  // namespace zentravo

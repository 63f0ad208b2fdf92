#pragma once
// The table of named rules that find secrets in a text that leaves the machine, and the masking that
// puts four bullets where each secret was while its name, separator and quotes stay.
//
// A rule is either a pattern (RE2, which matches in time linear in the text by construction: no
// backtracking) whose capturing groups are the secrets, or a scanner that walks the text forward and
// never reads a byte more than a bounded number of times. One pass of all the patterns at once (an RE2
// set) says which patterns match at all; only those are then run for their places. The spans of all
// rules are joined, so that rules may overlap without one undoing another.
//
// Thread affinity: any thread; everything here is pure (the compiled patterns are built once and only
// read).
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device_link/secret_scan.hpp"

namespace zentravo::device_link {

struct SecretRule {
  std::string_view name;
  // An RE2 pattern; each of its capturing groups that takes part in a match is a secret, or the whole
  // match when it has none (which RE2 finds without its slower engine for groups). Empty for a scanner.
  std::string_view pattern;
  // A pattern's further judgement of each secret it found; none takes them all.
  bool (*accept)(std::string_view secret) = nullptr;
  // A scanner: adds the spans it finds.
  void (*find)(std::string_view text, std::vector<secret_scan::Span>& found) = nullptr;
};

std::span<const SecretRule> secret_rules();

// The text with every secret that a rule finds replaced by the mask.
std::string mask_secrets(std::string_view text);

}  // namespace zentravo::device_link

#pragma once
// The table of named rules that find secrets in a text that leaves the machine, and the masking that
// puts four bullets where each secret was while its name, separator and quotes stay.
//
// Each rule reads the whole text once and reports byte spans; the spans of all rules are joined, so that
// rules may overlap without one undoing another. No rule backtracks over the text, so a text of n bytes
// costs about n times the number of rules.
//
// Thread affinity: any thread; everything here is pure.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device_link/secret_scan.hpp"

namespace zentravo::device_link {

struct SecretRule {
  std::string_view name;
  void (*find)(std::string_view text, std::vector<secret_scan::Span>& found);
};

std::span<const SecretRule> secret_rules();

// The text with every secret that a rule finds replaced by the mask.
std::string mask_secrets(std::string_view text);

}  // namespace zentravo::device_link

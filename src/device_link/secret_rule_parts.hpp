#pragma once
// The parts of the secret rules that are written as scanners, each in its own source: names and their
// values, tool options, URLs and long random runs. Every scanner walks its text forward; where it reads
// ahead (a value, a line), it continues after what it read, so each byte is read a bounded number of
// times.
//
// Thread affinity: any thread; everything here is pure.
#include <optional>
#include <string_view>
#include <vector>

#include "device_link/secret_scan.hpp"

namespace zentravo::device_link::secret_rule_set {

using Found = std::vector<secret_scan::Span>;

inline void add(Found& found, secret_scan::Span span) {
  if (span.end > span.begin) found.push_back(span);
}

// A word after a name in a sentence counts as its value only when it does not read as a word: it has a
// digit, a symbol or a capital inside it, or is long.
bool reads_as_value(std::string_view word);

// The value that begins at `at`, as far as `reach` says; none when it only says where the secret comes
// from (an openssl "env:NAME"), refers to a variable ("$TOKEN"), or has no letter or digit.
std::optional<secret_scan::Span> credential_value(std::string_view text, std::size_t at,
                                                  secret_scan::ValueReach reach, bool glued = false);

void mask_named_values(std::string_view text, Found& found);
void mask_tool_options(std::string_view text, Found& found);
void mask_url_credentials(std::string_view text, Found& found);
void mask_webhook_paths(std::string_view text, Found& found);
void mask_random_runs(std::string_view text, Found& found);
void mask_private_key_blocks(std::string_view text, Found& found);

}  // namespace zentravo::device_link::secret_rule_set

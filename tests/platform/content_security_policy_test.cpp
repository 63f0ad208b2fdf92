/*
 * Checks how a nonce and script hashes are worked into a content security policy. Each case passes
 * through one parameterised test that compares the whole resulting string, so the order of sources
 * and the spacing count too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/desktop/webview_host.hpp"

namespace zentravo::platform {
namespace {

// The quotes belong to the source expression, so a hash enters the policy as it stands, whereas
// the nonce is given bare and gets its quotes and prefix added.
const std::string kHashA = "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";
const std::string kHashB = "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='";

struct Case {
  // Used as the test's name, so it must be unique and hold only letters, digits and underscores.
  const char* name;
  std::string policy;
  std::vector<std::string> hashes;
  // When empty, no nonce source is added.
  std::string nonce;
  std::string expected;
};

class CompletePolicy : public testing::TestWithParam<Case> {};

TEST_P(CompletePolicy, AddsNonceAndHashesToScriptSourcesOnly) {
  const Case& c = GetParam();
  EXPECT_EQ(complete_content_security_policy(c.policy, c.hashes, c.nonce), c.expected);
}

// A script-src directive overrides default-src for scripts, so a newly added one must first repeat
// the default sources: 'self' data: becomes 'self' data: 'nonce-n1' and the hash. With neither
// directive present, adding script-src would restrict scripts that the policy leaves free. Of
// repeated directives browsers obey the first, so only that one is completed.
INSTANTIATE_TEST_SUITE_P(
    Policies, CompletePolicy,
    testing::Values(
        Case{"script_src_gets_nonce_then_hashes_style_src_untouched",
             "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:",
             {kHashA, kHashB},
             "bm9uY2Vub25jZW5vbmNlMQ==",
             "default-src 'self'; script-src 'self' 'nonce-bm9uY2Vub25jZW5vbmNlMQ==' " + kHashA + " " +
                 kHashB + "; style-src 'self' 'unsafe-inline'; img-src 'self' data:"},
        Case{"nothing_to_add_keeps_the_policy",
             "default-src 'self'; script-src 'self'",
             {},
             "",
             "default-src 'self'; script-src 'self'"},
        Case{"blanks_and_empty_directives_are_normalised_and_names_match_in_any_case",
             "  default-src   'self' ;; Script-Src 'self'  ;",
             {},
             "n1",
             "default-src 'self'; Script-Src 'self' 'nonce-n1'"},
        Case{"only_the_first_of_repeated_script_src_is_completed",
             "script-src 'self'; script-src https:",
             {},
             "n1",
             "script-src 'self' 'nonce-n1'; script-src https:"},
        Case{"a_hash_already_listed_is_not_repeated",
             "script-src 'self' " + kHashA,
             {kHashA},
             "n1",
             "script-src 'self' " + kHashA + " 'nonce-n1'"},
        Case{"without_script_src_a_new_one_repeats_default_src",
             "default-src 'self' data:; img-src https:",
             {kHashA},
             "n1",
             "default-src 'self' data:; img-src https:; script-src 'self' data: 'nonce-n1' " + kHashA},
        Case{"without_script_src_or_default_src_scripts_stay_unrestricted",
             "img-src https:",
             {kHashA},
             "n1",
             "img-src https:"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentravo::platform

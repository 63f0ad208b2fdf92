/*
 * Runs URL patterns, plugin command names and caller checks through tables of accepted and refused
 * inputs. Pattern matching and name splitting are tested alone first, then sample() builds one
 * access list that the remaining tests query. In that list a caller check yields the scope numbers
 * of the grants that matched, and scope_admits() takes such numbers with a URL to decide whether
 * the URL may be used. The last test sends the same numbers through the fetch and open checks, so
 * their error texts are fixed as well.
 */
#include "shell/access_control.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/desktop/page_fetch.hpp"
#include "platform/desktop/url_opener.hpp"
#include "support/case_name.hpp"

namespace zentravo::shell {
namespace {

using platform::check_fetch_url;
using platform::check_open_url;
using platform::Origin;
using platform::ScopeRef;

// One row of the matching table. The pattern must itself be valid: the test asserts that it
// parses, so a malformed pattern fails the row instead of counting as "not admitted".
struct MatchCase {
  const char* pattern;
  const char* url;
  bool admitted;
};

class UrlPatternMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(UrlPatternMatch, AdmitsOnlyWhatThePatternSays) {
  const auto& c = GetParam();
  auto pattern = parse_url_pattern(c.pattern);
  // Stops the row here, because the next line dereferences the parsed pattern.
  ASSERT_TRUE(pattern) << c.pattern;
  EXPECT_EQ(url_pattern_matches(*pattern, c.url), c.admitted) << c.pattern << " vs " << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, UrlPatternMatch,
    testing::Values(
        // Any host, default port only.
        MatchCase{"https://*", "https://example.org/a/b?q=1#f", true},
        MatchCase{"https://*", "https://EXAMPLE.org", true}, MatchCase{"https://*", "https://[::1]/", true},
        MatchCase{"https://*", "https://example.org:443/", true},
        MatchCase{"https://*", "https://example.org:8443/", false},
        MatchCase{"https://*", "http://example.org/", false},
        MatchCase{"https://*", "HTTPS://example.org/", true},
        // Userinfo, percent-escapes, trailing dots, would-be IPv4 names and missing authorities are refused
        // even by the widest pattern.
        MatchCase{"https://*", "https://user@example.org/", false},
        MatchCase{"https://*", "https://example%2Eorg/", false},
        MatchCase{"https://*", "https://example.org./", false},
        MatchCase{"https://*", "https://127.1/", false}, MatchCase{"https://*", "https://0x7f.0.0.1/", false},
        MatchCase{"https://*", "https://127.000.000.001/", false},
        MatchCase{"https://*", "https:example.org", false}, MatchCase{"https://*", "https:///path", false},
        MatchCase{"https://*", "https://a_b.example.org/", false},
        MatchCase{"https://*", "https://example.org:/", false},
        MatchCase{"https://*", "https://example.org:99999/", false},
        MatchCase{"https://*", "/relative/path", false},
        // Exact host: case-insensitive, every path, no look-alikes.
        MatchCase{"https://zentravo.com", "https://zentravo.com/api/x?y=1", true},
        MatchCase{"https://zentravo.com", "https://ZenTravo.COM", true},
        MatchCase{"https://zentravo.com", "https://zentravo.com@evil.com/", false},
        MatchCase{"https://zentravo.com", "https://evil.com/?zentravo.com", false},
        MatchCase{"https://zentravo.com", "https://evil.com#@zentravo.com", false},
        MatchCase{"https://zentravo.com", "https://evilzentravo.com/", false},
        MatchCase{"https://zentravo.com", "https://zentravo.com.evil.com/", false},
        MatchCase{"https://zentravo.com", "https://api.zentravo.com/", false},
        MatchCase{"https://zentravo.com", "https://zentravo.com:8443/", false},
        // Subdomain wildcard: any depth, never the bare domain, never a suffix trick.
        MatchCase{"https://*.zentravo.com", "https://api.zentravo.com/v1", true},
        MatchCase{"https://*.zentravo.com", "https://a.b.zentravo.com/", true},
        MatchCase{"https://*.zentravo.com", "https://zentravo.com/", false},
        MatchCase{"https://*.zentravo.com", "https://.zentravo.com/", false},
        MatchCase{"https://*.zentravo.com", "https://evilzentravo.com/", false},
        MatchCase{"https://*.zentravo.com", "https://evil.com.zentravo.com.attacker.net/", false},
        MatchCase{"https://*.zentravo.com", "http://api.zentravo.com/", false},
        // Any port.
        MatchCase{"http://localhost:*", "http://localhost:5173/any/path", true},
        MatchCase{"http://localhost:*", "http://localhost/", true},
        MatchCase{"http://localhost:*", "http://LOCALHOST:1/", true},
        MatchCase{"http://localhost:*", "http://localhost.:3000/", false},
        MatchCase{"http://localhost:*", "http://sub.localhost:3000/", false},
        MatchCase{"http://localhost:*", "http://localhost@evil.com:3000/", false},
        MatchCase{"http://127.0.0.1:*", "http://127.0.0.1:8787/x", true},
        MatchCase{"http://127.0.0.1:*", "http://127.0.0.2:8787/x", false},
        MatchCase{"http://127.0.0.1:*", "http://[::ffff:127.0.0.1]:8787/", false},
        // Exact port, and an IPv6 pattern compared in canonical form.
        MatchCase{"http://localhost:8080", "http://localhost:8080/", true},
        MatchCase{"http://localhost:8080", "http://localhost:8081/", false},
        MatchCase{"http://[::1]:*", "http://[0:0:0:0:0:0:0:1]:9/", true}),
    [](const testing::TestParamInfo<MatchCase>& info) {
      // GoogleTest wants unique names made of letters, digits and underscores, so the readable
      // label goes through case_name together with the row's index.
      return case_names::case_name(info.index, std::string(info.param.pattern) + " " + info.param.url);
    });

// A wildcard may stand for the whole host or for whole leading labels, not for part of a label as
// in zen*.com or *zentravo.com. Paths, queries, fragments and userinfo are refused rather than
// ignored, since a pattern carrying them would seem narrower than it is. Ports 0 and 65536 sit
// just outside the valid range of 1 to 65535.
TEST(UrlPatternParse, RefusesWhatItCannotMeanExactly) {
  for (const char* text :
       {"zentravo.com", "https://", "https://zen*.com", "https://*zentravo.com", "https://zentravo.com/api",
        "https://zentravo.com/?q", "https://zentravo.com#f", "https://user@zentravo.com",
        "https://zentravo.com:", "https://zentravo.com:0", "https://zentravo.com:65536",
        "https://zentravo.com.", "1http://x", "https://*.", "https://[zz]"}) {
    EXPECT_FALSE(parse_url_pattern(text)) << text;
  }
  // Three spellings of one pattern. A lone trailing slash is accepted, letter case is folded, and
  // an explicit :443 becomes default_only because it is the https default, so all three end with
  // the host zentravo.com and no port of their own.
  for (const char* text : {"https://zentravo.com/", "HTTPS://ZENTRAVO.COM", "https://zentravo.com:443"}) {
    auto p = parse_url_pattern(text);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(p->port_kind, UrlPattern::PortKind::default_only) << text;
    EXPECT_EQ(p->host, "zentravo.com") << text;
  }
}

TEST(SplitPluginCommand, SplitsOnlyWellFormedNames) {
  auto parts = split_plugin_command("plugin:window|set_title");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->first, "window");
  EXPECT_EQ(parts->second, "set_title");
  // Each name breaks one rule: no prefix, no separator, empty plugin, empty operation, a second
  // separator, and a prefix in the wrong case.
  for (const char* name : {"app_identity", "plugin:window", "plugin:|title", "plugin:window|", "plugin:a|b|c",
                           "Plugin:window|title"}) {
    EXPECT_FALSE(split_plugin_command(name)) << name;
  }
}

// For literals that are known to parse: value() is called without a check, so pass only valid
// pattern text.
UrlPattern pattern(const char* text) {
  return parse_url_pattern(text).value();
}

// Builds the access list that the tests below query. It is returned by value, so each test works
// on its own copy. Grants refer to scopes only by number, which is why 7 and 8 must appear both in
// the net|get grants and in the add_scope calls. Changing a grant here changes the expected rows
// of the Callers table too.
AccessControl sample() {
  AccessControl acl;
  acl.allow("window", "title", Grant{.context = Origin::local, .window = "main"});
  acl.allow("window", "title", Grant{.context = Origin::local, .window = "tool-*"});
  // Either label is enough: a caller in window "other" with webview "panel" is allowed, although
  // the window does not match.
  acl.allow("sheet", "show", Grant{.context = Origin::local, .window = "main", .webview = "panel"});
  // Two grants for the same command and window, differing only in scope, so that one check has to
  // collect both numbers.
  acl.allow("net", "get", Grant{.context = Origin::local, .window = "main", .scope = 7});
  acl.allow("net", "get", Grant{.context = Origin::local, .window = "main", .scope = 8});
  acl.allow("remote", "ping", Grant{.context = Origin::remote, .window = "*"});
  acl.allow("kit", "run", Grant{.context = Origin::local, .window = "*"});
  // Overlaps the "*" grant above; the deny entry wins for the window "locked", and other windows
  // keep the grant.
  acl.deny("kit", "run", Grant{.context = Origin::local, .window = "locked"});
  acl.add_scope(7, CommandScope{.allow = {pattern("https://*.example.org")},
                                .deny = {pattern("https://bad.example.org")}});
  acl.add_scope(8, CommandScope{.allow = {pattern("http://localhost:*")}});
  return acl;
}

// One caller and the expected verdict. The webview label equals the window label in every row but
// the one that tests matching by webview.
struct CheckCase {
  const char* plugin;
  const char* operation;
  const char* window;
  const char* webview;
  Origin origin;
  bool allowed;
};

class AccessCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(AccessCheck, KeepsOnlyGrantsForThisCaller) {
  const auto& c = GetParam();
  const auto acl = sample();
  auto result = acl.check(c.plugin, c.operation, c.window, c.webview, c.origin);
  EXPECT_EQ(result.has_value(), c.allowed) << c.plugin << "|" << c.operation << " from " << c.window;
  if (!c.allowed) {
    // The refusal text names only the command, so a missing grant, a wrong origin and a deny entry
    // all read the same to the caller.
    EXPECT_EQ(result.error().text,
              std::string("Command plugin:") + c.plugin + "|" + c.operation + " not allowed by ACL");
  }
}

// Window labels are case-sensitive, unlike URL hosts: "Main" is refused where "main" passes.
// "tool-1" is admitted through "tool-*". Origins do not stand in for each other in either
// direction: window|title is refused to a remote caller, and remote|ping to a local one even
// though its window pattern is "*".
INSTANTIATE_TEST_SUITE_P(
    Callers, AccessCheck,
    testing::Values(CheckCase{"window", "title", "main", "main", Origin::local, true},
                    CheckCase{"window", "title", "tool-1", "tool-1", Origin::local, true},
                    CheckCase{"window", "title", "Main", "Main", Origin::local, false},
                    CheckCase{"window", "title", "other", "other", Origin::local, false},
                    CheckCase{"window", "title", "main", "main", Origin::remote, false},
                    CheckCase{"window", "close", "main", "main", Origin::local, false},
                    CheckCase{"sheet", "show", "other", "panel", Origin::local, true},
                    CheckCase{"sheet", "show", "other", "other", Origin::local, false},
                    CheckCase{"remote", "ping", "main", "main", Origin::local, false},
                    CheckCase{"remote", "ping", "main", "main", Origin::remote, true},
                    CheckCase{"kit", "run", "main", "main", Origin::local, true},
                    CheckCase{"kit", "run", "locked", "locked", Origin::local, false}),
    [](const testing::TestParamInfo<CheckCase>& info) {
      return case_names::case_name(
          info.index, std::string(info.param.plugin) + " " + info.param.operation + " " + info.param.window);
    });

TEST(AccessGrants, HandsOverTheScopesOfEveryKeptGrant) {
  const auto acl = sample();
  auto refs = acl.check("net", "get", "main", "main", Origin::local);
  ASSERT_TRUE(refs);
  // The vectors are compared in order, so the numbers must come back in the order in which the
  // grants were added.
  EXPECT_EQ(*refs, (std::vector<ScopeRef>{7, 8}));
  // A grant without a scope still allows the command, but hands over an empty list. Empty
  // therefore means "allowed, with no scope", which is different from a refusal.
  auto unscoped = acl.check("window", "title", "main", "main", Origin::local);
  ASSERT_TRUE(unscoped);
  EXPECT_TRUE(unscoped->empty());
}

TEST(AccessGrants, ApplicationCommandsPassAndMalformedPluginNamesAreRefused) {
  const auto acl = sample();
  // A name without the plugin prefix needs no grant: it passes even from a remote origin and a
  // window that sample() does not mention.
  auto app = acl.check_command("app_identity", "other", "other", Origin::remote);
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->empty());
  EXPECT_TRUE(acl.check_command("plugin:window|title", "main", "main", Origin::local));
  // This name has the prefix but does not split, so it is refused instead of being taken for an
  // application command.
  auto bad = acl.check_command("plugin:window", "main", "main", Origin::local);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "Command plugin:window not allowed by ACL");
}

TEST(ScopeCheck, DenyEntriesWinAndNoScopeAdmitsNothing) {
  const auto acl = sample();
  // The URL needs to match an allow entry in just one of the scopes: the first URL below is
  // admitted through 7, the second through 8.
  const std::vector<ScopeRef> both{7, 8};
  EXPECT_TRUE(acl.scope_admits(both, "https://api.example.org/"));
  EXPECT_TRUE(acl.scope_admits(both, "http://localhost:1/"));
  // Matches *.example.org in the allow list of scope 7, but the deny entry overrides it.
  EXPECT_FALSE(acl.scope_admits(both, "https://bad.example.org/x"));
  // With no scope numbers there is no allow entry to match, so the answer is no; the unknown
  // number 99 below behaves the same way.
  EXPECT_FALSE(acl.scope_admits({}, "https://api.example.org/"));
  EXPECT_FALSE(acl.scope_admits(std::vector<ScopeRef>{99}, "https://api.example.org/"));

  EXPECT_TRUE(check_fetch_url(acl, both, "http://localhost:1/"));
  auto fetch = check_fetch_url(acl, both, "https://bad.example.org/x");
  ASSERT_FALSE(fetch);
  EXPECT_EQ(fetch.error().text, "url not allowed on the configured scope: https://bad.example.org/x");
  // No allow entry in either scope covers a mailto address, so opening it is refused, with a text
  // that differs from the fetch error.
  auto open = check_open_url(acl, both, "mailto:a@example.org");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text, "Not allowed to open url mailto:a@example.org");
}

}  // namespace
}  // namespace zentravo::shell

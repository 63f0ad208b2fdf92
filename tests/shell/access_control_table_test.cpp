#include "shell/access_control_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/desktop/page_fetch.hpp"
#include "platform/desktop/url_opener.hpp"
#include "shell/app_config.hpp"
#include "support/case_name.hpp"

namespace zentravo::shell {
namespace {

using platform::Origin;
using platform::ScopeRef;

const AccessControl& acl() {
  static const AccessControl built = build_access_control();
  return built;
}

std::vector<ScopeRef> refs_for(const char* plugin, const char* operation) {
  return acl().check(plugin, operation, "main", "main", Origin::local).value();
}

TEST(AccessControlTable, GrantsThePluginSetsInFull) {
  const std::map<std::string, int> expected{{"app", 8},   {"deep-link", 1}, {"dialog", 2},    {"event", 4},
                                            {"http", 5},  {"image", 5},     {"menu", 22},     {"opener", 1},
                                            {"path", 8},  {"process", 1},   {"resources", 1}, {"store", 14},
                                            {"tray", 12}, {"updater", 4},   {"webview", 4},   {"window", 29}};
  std::map<std::string, int> counted;
  for (const auto& [key, grants] : acl().allowed()) {
    ++counted[key.plugin];
    ASSERT_EQ(grants.size(), 1u) << key.plugin << "|" << key.operation;
    EXPECT_EQ(grants[0].context, Origin::local);
    EXPECT_EQ(grants[0].window, "main");
    EXPECT_FALSE(grants[0].webview);
  }
  EXPECT_EQ(counted, expected);
  EXPECT_EQ(acl().allowed().size(), 121u);
}

struct Call {
  const char* plugin;
  const char* operation;
  bool allowed;
};

class MainWindowCall : public testing::TestWithParam<Call> {};

TEST_P(MainWindowCall, IsAnsweredOrRefusedWithTheAclText) {
  const auto& c = GetParam();
  const std::string name = std::string("plugin:") + c.plugin + "|" + c.operation;
  auto result = acl().check_command(name, "main", "main", Origin::local);
  EXPECT_EQ(result.has_value(), c.allowed) << name;
  if (!c.allowed) {
    EXPECT_EQ(result.error().text, "Command " + name + " not allowed by ACL");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, MainWindowCall,
    testing::Values(Call{"window", "set_title", false}, Call{"window", "close", true},
                    Call{"window", "minimize", false}, Call{"window", "start_dragging", false},
                    Call{"window", "set_size", false}, Call{"webview", "create_webview", false},
                    Call{"app", "set_theme", false}, Call{"process", "exit", false},
                    Call{"dialog", "save", false}, Call{"opener", "open_path", false},
                    Call{"opener", "reveal_item_in_dir", false}, Call{"deep-link", "register", false},
                    Call{"deep-link", "unregister", false}, Call{"fs", "read_file", false},
                    Call{"window", "is_maximized", true}, Call{"window", "inner_size", true},
                    Call{"window", "title", true}, Call{"window", "internal_toggle_maximize", true},
                    Call{"process", "restart", true}, Call{"dialog", "open", true},
                    Call{"dialog", "message", true}, Call{"deep-link", "get_current", true},
                    Call{"store", "save", true}, Call{"opener", "open_url", true},
                    Call{"http", "fetch", true}),
    [](const testing::TestParamInfo<Call>& info) {
      return case_names::case_name(info.index, std::string(info.param.plugin) + " " + info.param.operation);
    });

TEST(AccessControlTable, OtherWindowsAndRemotePagesGetNothing) {
  for (const auto& [key, grants] : acl().allowed()) {
    EXPECT_FALSE(acl().check(key.plugin, key.operation, "other", "other", Origin::local)) << key.operation;
    EXPECT_FALSE(acl().check(key.plugin, key.operation, "main", "main", Origin::remote)) << key.operation;
  }
}

TEST(AccessControlTable, ApplicationCommandsAreNotChecked) {
  EXPECT_TRUE(acl().check_command("app_identity", "main", "main", Origin::local));
}

TEST(AccessControlTable, OnlyTheOpenerAndTheFetchOperationsAreScoped) {
  EXPECT_EQ(refs_for("opener", "open_url"), std::vector<ScopeRef>{kOpenerScope});
  ScopeRef ref = kFirstFetchScope;
  for (const char* op : {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"})
    EXPECT_EQ(refs_for("http", op), std::vector<ScopeRef>{ref++}) << op;
  int scoped = 0;
  for (const auto& [key, grants] : acl().allowed()) scoped += grants[0].scope.has_value();
  EXPECT_EQ(scoped, 6);
  EXPECT_EQ(acl().scopes().size(), 6u);
}

struct UrlCase {
  const char* url;
  bool allowed;
};

class FetchUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(FetchUrl, StaysOnTheMakersBackendsAndLoopback) {
  const auto& c = GetParam();
  auto result = platform::check_fetch_url(acl(), refs_for("http", "fetch"), c.url);
  EXPECT_EQ(result.has_value(), c.allowed) << c.url;
  if (!c.allowed) {
    EXPECT_EQ(result.error().text, std::string("url not allowed on the configured scope: ") + c.url);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, FetchUrl,
    testing::Values(UrlCase{"http://127.0.0.1:8787/api/session", true},
                    UrlCase{"http://localhost:3000/", true}, UrlCase{"http://localhost/x?y=1", true},
                    UrlCase{"https://zentravo.com/api/me", true},
                    UrlCase{"https://api.zentravo.com/v1", true}, UrlCase{"https://x.vercel.app/api", true},
                    UrlCase{"https://vercel.app/", false}, UrlCase{"https://example.com/", false},
                    UrlCase{"https://zentravo.com.evil.com/", false},
                    UrlCase{"https://evil.com.zentravo.com.attacker.net/", false},
                    UrlCase{"https://zentravo.com@evil.com/", false}, UrlCase{"http://zentravo.com/", false},
                    UrlCase{"http://192.168.1.20:8787/", false}, UrlCase{"http://10.0.0.5/", false},
                    UrlCase{"http://[::1]:8787/", false}, UrlCase{"wss://api.zentravo.com/", false},
                    UrlCase{"https://zentravo.com:8443/", false}),
    [](const testing::TestParamInfo<UrlCase>& info) {
      return case_names::case_name(info.index, info.param.url);
    });

TEST(AccessControlTable, FetchScopeCoversTheDownloadServer) {
  const std::string url = std::string(kDownloadOrigin) + "/update/beta/linux/x86_64/0.1.0-build.103";
  EXPECT_TRUE(platform::check_fetch_url(acl(), refs_for("http", "fetch"), url));
}

class OpenUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(OpenUrl, OpensHttpsAnywhereAndHttpOnLoopback) {
  const auto& c = GetParam();
  auto result = platform::check_open_url(acl(), refs_for("opener", "open_url"), c.url);
  EXPECT_EQ(result.has_value(), c.allowed) << c.url;
  if (!c.allowed) {
    EXPECT_EQ(result.error().text, std::string("Not allowed to open url ") + c.url);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, OpenUrl,
    testing::Values(UrlCase{"https://example.com/anything?x=1", true},
                    UrlCase{"https://zentravo.com/login", true}, UrlCase{"http://localhost:1420/", true},
                    UrlCase{"http://127.0.0.1:9/cb", true}, UrlCase{"http://example.com/", false},
                    UrlCase{"http://192.168.1.20/", false}, UrlCase{"mailto:help@zentravo.com", false},
                    UrlCase{"tel:+15550100", false}, UrlCase{"file:///etc/passwd", false},
                    UrlCase{"javascript:alert(1)", false}, UrlCase{"zentravo-desktop-beta://open", false}),
    [](const testing::TestParamInfo<UrlCase>& info) {
      return case_names::case_name(info.index, info.param.url);
    });

// Forms that make a URL read as one host to a simple matcher while the fetch (libcurl) or the browser
// connects to another; each row holds the fetch scope's verdict, then the opener's.
struct HostileCase {
  const char* url;
  bool fetch;
  bool open;
};

class HostileUrl : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileUrl, ScopesAdmitOnlyTheHostThatWillBeReached) {
  const auto& c = GetParam();
  auto fetch = platform::check_fetch_url(acl(), refs_for("http", "fetch"), c.url);
  EXPECT_EQ(fetch.has_value(), c.fetch) << "fetch " << c.url;
  if (!c.fetch && !fetch) {
    EXPECT_EQ(fetch.error().text, std::string("url not allowed on the configured scope: ") + c.url);
  }
  auto open = platform::check_open_url(acl(), refs_for("opener", "open_url"), c.url);
  EXPECT_EQ(open.has_value(), c.open) << "open " << c.url;
  if (!c.open && !open) {
    EXPECT_EQ(open.error().text, std::string("Not allowed to open url ") + c.url);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, HostileUrl,
    testing::Values(
        // A loopback address followed by more of a name is that other name.
        HostileCase{"http://127.0.0.1.attacker.example:8080/", false, false},
        HostileCase{"http://127.0.0.1.localhost:8080/", false, false},
        HostileCase{"http://127.0.0.1.evil.example/", false, false},
        HostileCase{"http://127.0.0.1x:8080/a", false, false},
        HostileCase{"http://127.0.0.1%2eevil.com/", false, false},
        HostileCase{"http://127.0.0.1:8080.evil.com/", false, false},
        HostileCase{"http://localhost.attacker.example:8080/", false, false},
        HostileCase{"https://zentravo.com.evil.com/", false, true},
        // Userinfo, on either side of the loopback address.
        HostileCase{"http://127.0.0.1@evil.com/", false, false},
        HostileCase{"http://evil.com@127.0.0.1/", false, false},
        HostileCase{"http://127.0.0.1:8080@evil.com/", false, false},
        HostileCase{"https://zentravo.com@evil.com/", false, false},
        // Backslashes end the host for a browser but not for every other parser; white space and
        // controls are dropped or cut at by some and kept by others.
        HostileCase{"http://127.0.0.1\\@evil.com/", false, false},
        HostileCase{"http://127.0.0.1:8080\\.evil.com/", false, false},
        HostileCase{"https://evil.com\\.zentravo.com/", false, false},
        HostileCase{"http://127.0.0.1\t.evil.com/", false, false},
        HostileCase{"http://127.0.0.1\n.evil.com/", false, false},
        HostileCase{"http://127.0.0.1 .evil.com/", false, false},
        // Names outside ASCII, and look-alike dots and letters; a punycode name is an ordinary name.
        HostileCase{"https://z\xC3\xABntravo.com/", false, false},
        HostileCase{"https://api\xE3\x80\x82zentravo.com/", false, false},
        HostileCase{"http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C"
                    "host:3000/",
                    false, false},
        HostileCase{"https://xn--zntravo-8ya.com/", false, true},
        HostileCase{"https://xn--zntravo-8ya.zentravo.com/", true, true},
        // Trailing dots.
        HostileCase{"http://localhost.:3000/", false, false},
        HostileCase{"http://127.0.0.1.:3000/", false, false},
        HostileCase{"https://zentravo.com./", false, false},
        // IPv4 written short, in hexadecimal, octal, as one number or with leading zeros.
        HostileCase{"http://127.1/", false, false}, HostileCase{"http://0x7f.0.0.1/", false, false},
        HostileCase{"http://0x7f000001/", false, false}, HostileCase{"http://2130706433/", false, false},
        HostileCase{"http://0177.0.0.1/", false, false}, HostileCase{"http://127.0.0.01/", false, false},
        HostileCase{"http://[::ffff:7f00:1]/", false, false}, HostileCase{"http://[::1]:3000/", false, false},
        // Percent escapes in the host; in the path and query they are plain data.
        HostileCase{"http://%31%32%37.0.0.1/", false, false},
        HostileCase{"http://localhost%2f@evil.com/", false, false},
        HostileCase{"https://evil.com%2F.zentravo.com/", false, false},
        HostileCase{"http://localhost:3000/a%2Fb?q=%20", true, true},
        // Ports.
        HostileCase{"http://127.0.0.1:65535/", true, true},
        HostileCase{"http://127.0.0.1:65536/", false, false},
        HostileCase{"http://127.0.0.1:0/", false, false}, HostileCase{"http://127.0.0.1:/", false, false},
        HostileCase{"http://127.0.0.1:80:81/", false, false},
        HostileCase{"https://zentravo.com:443/", true, true},
        // Upper case is the same host.
        HostileCase{"HTTP://LOCALHOST:3000/X", true, true},
        HostileCase{"HTTPS://API.ZENTRAVO.COM/", true, true},
        HostileCase{"http://LocalHost.Evil.com/", false, false},
        // Where the authority ends: a query, a fragment or a path, and nothing else.
        HostileCase{"http://127.0.0.1:8080?x=1", true, true},
        HostileCase{"http://127.0.0.1#frag", true, true},
        HostileCase{"https://evil.com?.zentravo.com", false, true},
        HostileCase{"http:127.0.0.1:8080/", false, false}, HostileCase{"http:/127.0.0.1/", false, false},
        HostileCase{"http:///127.0.0.1/", false, false}),
    [](const testing::TestParamInfo<HostileCase>& info) {
      return case_names::case_name(info.index, info.param.url);
    });

}  // namespace
}  // namespace zentravo::shell

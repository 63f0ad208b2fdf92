#include "platform/desktop/url_opener.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/stand_in_command_access.hpp"

namespace zentravo::platform {
namespace {

using test_doubles::StandInCommandAccess;

TEST(UrlOpener, OpensOnlyWhatItsScopeAdmits) {
  StandInCommandAccess acl;
  for (const char* p : {"https://", "http://localhost:", "http://127.0.0.1:"}) acl.admit(1, p);
  const ScopeRef refs[] = {1};

  const struct {
    const char* url;
    bool opens;
  } cases[] = {
      {"https://app.zentravo.com/jam/home", true},
      {"http://127.0.0.1:5173/callback", true},
      {"http://example.org/", false},
      {"mailto:someone@example.org", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> launched;
    // The launcher notes each address it receives. An admitted address must arrive once and
    // unchanged; for a refused one the list must stay empty, which shows that the scope is checked
    // before the launch and not after.
    auto opened = open_url(acl, refs, c.url, [&](const std::string& url) -> Result<void> {
      launched.push_back(url);
      return {};
    });
    EXPECT_EQ(static_cast<bool>(opened), c.opens) << c.url;
    if (c.opens) {
      EXPECT_EQ(launched, std::vector<std::string>{c.url});
    } else {
      EXPECT_EQ(opened.error().text, std::string("Not allowed to open url ") + c.url);
      EXPECT_TRUE(launched.empty()) << c.url;
    }
  }
}

TEST(UrlOpener, ALaunchFailureReachesTheCaller) {
  StandInCommandAccess acl;
  acl.admit(1, "https://");
  const ScopeRef refs[] = {1};
  // The address is within scope, so the error can only stem from the launcher, and its text must
  // come through without additions.
  auto opened = open_url(acl, refs, "https://x.test/",
                         [](const std::string&) -> Result<void> { return fail("no browser"); });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, "no browser");
}

// Fields left out keep their defaults, so each request names just what sets it apart. A new
// window, a middle click, or Ctrl or Shift with button 1 sends a link out, but Alt or Meta keeps
// it inside even when a new window is asked for. The address must also fit: https, http, mailto
// and tel go out, with TEL showing that case is ignored, while the application's own scheme, file,
// javascript and an address with no scheme stay.
TEST(UrlOpener, NewWindowsAndModifiedLinkClicksGoToTheBrowser) {
  const LinkRequest script{};
  const LinkRequest plain{.clicked = true, .button = 1};
  const LinkRequest blank{.new_window = true, .clicked = true, .button = 1};
  const LinkRequest window_open{.new_window = true};
  const LinkRequest ctrl{.clicked = true, .button = 1, .ctrl = true};
  const LinkRequest shift{.clicked = true, .button = 1, .shift = true};
  const LinkRequest middle{.clicked = true, .button = 2};
  const LinkRequest ctrl_alt{.clicked = true, .button = 1, .ctrl = true, .alt = true};
  const LinkRequest blank_meta{.new_window = true, .clicked = true, .button = 1, .meta = true};
  const LinkRequest ctrl_right{.clicked = true, .button = 3, .ctrl = true};
  const struct {
    const char* name;
    LinkRequest request;
    const char* url;
    bool browser;
  } cases[] = {
      {"a script's navigation", script, "https://zentravo.com/", false},
      {"a plain click", plain, "https://zentravo.com/", false},
      {"a _blank link", blank, "https://zentravo.com/", true},
      {"window.open", window_open, "https://zentravo.com/", true},
      {"Ctrl-click", ctrl, "https://zentravo.com/", true},
      {"Shift-click", shift, "http://localhost:3000/", true},
      {"middle click", middle, "mailto:a@b.c", true},
      {"tel link", blank, "TEL:+123", true},
      {"Ctrl+Alt-click", ctrl_alt, "https://zentravo.com/", false},
      {"Meta on a _blank link", blank_meta, "https://zentravo.com/", false},
      {"Ctrl with the right button", ctrl_right, "https://zentravo.com/", false},
      {"the application's own page", ctrl, "zentravo://localhost/index.html", false},
      {"a file", blank, "file:///etc/passwd", false},
      {"javascript", blank, "javascript:alert(1)", false},
      {"no scheme", blank, "zentravo.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(goes_to_browser(c.request, c.url), c.browser) << c.name;
}

TEST(UrlOpener, ALinkOpensOnlyForAWindowGrantedTheOpenerAndWithinItsScope) {
  StandInCommandAccess acl;
  // Two separate things are set up: scope entry 1 admits https addresses, and the command is
  // granted to "main" with that entry. The second window gets no grant.
  acl.admit(1, "https://").grant("plugin:opener|open_url", {1}, "main");
  std::vector<std::string> launched;
  const BrowserLauncher launch = [&](const std::string& url) -> Result<void> {
    launched.push_back(url);
    return {};
  };
  EXPECT_TRUE(open_link(acl, "main", "main", "https://zentravo.com/a", launch));
  // The window holds the grant but the address is outside its scope, so the scope's message
  // appears. The next call turns this round: the https address would fit, but the window has no
  // grant, and the ACL message names the command instead.
  auto refused = open_link(acl, "main", "main", "mailto:a@b.c", launch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Not allowed to open url mailto:a@b.c");
  auto other = open_link(acl, "second", "second", "https://zentravo.com/b", launch);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "Command plugin:opener|open_url not allowed by ACL");
  // One address in the list means that both refusals ended before the launcher was reached.
  EXPECT_EQ(launched, std::vector<std::string>{"https://zentravo.com/a"});
}

}  // namespace
}  // namespace zentravo::platform

#include "platform/url_opener.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentravo::platform {
namespace {

TEST(UrlOpener, OpensOnlyWhatItsScopeAdmits) {
  AccessControl acl;
  CommandScope scope;
  for (const char* p : {"https://*", "http://localhost:*", "http://127.0.0.1:*"})
    scope.allow.push_back(parse_url_pattern(p).value());
  acl.add_scope(1, scope);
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
  AccessControl acl;
  CommandScope scope;
  scope.allow.push_back(parse_url_pattern("https://*").value());
  acl.add_scope(1, scope);
  const ScopeRef refs[] = {1};
  auto opened = open_url(acl, refs, "https://x.test/",
                         [](const std::string&) -> Result<void> { return fail("no browser"); });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, "no browser");
}

}  // namespace
}  // namespace zentravo::platform

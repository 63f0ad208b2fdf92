/*
 * Checks which addresses serve_asset answers and what policy goes with the answer. Expected bodies
 * come from the embedded table itself, so the tests hold whatever files are built in.
 * policy_context supplies a fresh context for each call, and header picks one header out of the
 * response.
 */
#include "platform/desktop/asset_scheme.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/desktop/embedded_assets.hpp"

namespace zentravo::platform {
namespace {

AppContext policy_context() {
  AppContext context;
  context.content_security_policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";
  return context;
}

// An absent header and an empty one both give an empty string; names must match in exact case.
std::string header(const AssetResponse& r, const std::string& name) {
  auto it = std::find_if(r.headers.begin(), r.headers.end(), [&](const auto& h) { return h.first == name; });
  return it == r.headers.end() ? std::string() : it->second;
}

TEST(AssetScheme, TheRootAndIndexServeThePageUnderTheCompletedPolicy) {
  for (const char* uri :
       {"zentravo://localhost/", "zentravo://localhost", "zentravo://localhost/index.html?x=1"}) {
    auto served = serve_asset(uri, policy_context(), "bm9uY2U=");
    ASSERT_TRUE(served) << uri;
    EXPECT_EQ(served->path, "/index.html");
    EXPECT_EQ(served->body, find_embedded_asset("/index.html")->bytes);
    EXPECT_EQ(served->media_type, "text/html");
    // The nonce joins script-src alone; the other directives come through unchanged.
    EXPECT_EQ(header(*served, "Content-Security-Policy"),
              "default-src 'self'; script-src 'self' 'nonce-bm9uY2U='; style-src 'self' 'unsafe-inline'");
  }
}

TEST(AssetScheme, EveryFileOfTheTableIsServedAsBuilt) {
  for (const auto& asset : embedded_assets()) {
    auto served = serve_asset("zentravo://localhost" + std::string(asset.path), policy_context(), "n");
    ASSERT_TRUE(served) << asset.path;
    // Comparing addresses, not contents, proves the body is a view of the table's bytes and not a
    // copy.
    EXPECT_EQ(served->body.data(), asset.bytes.data());
    EXPECT_EQ(served->body.size(), asset.bytes.size());
    // The policy must be there exactly when the media type is text/html.
    EXPECT_EQ(header(*served, "Content-Security-Policy").empty(), served->media_type != "text/html")
        << asset.path;
  }
}

TEST(AssetScheme, NothingIsServedOutsideTheTableOrTheApplicationsAddress) {
  // A wrong host, an added port or user name, or another scheme is enough to refuse a path that
  // exists.
  for (const char* uri :
       {"zentravo://localhost/missing.js", "zentravo://localhost/assets/", "zentravo://other/index.html",
        "zentravo://localhost:8080/index.html", "zentravo://user@localhost/index.html",
        "https://localhost/index.html", "not a uri"}) {
    EXPECT_FALSE(serve_asset(uri, policy_context(), "n")) << uri;
  }
}

}  // namespace
}  // namespace zentravo::platform

/*
 * Compares what build_app_context() returns with literal values, so an intended change to the
 * configuration has to be repeated here.
 */
#include "shell/app_config.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/semver.hpp"

namespace zentravo::shell {
namespace {

TEST(AppConfig, PolicyIsOneLineInTheFixedOrder) {
  const auto ctx = build_app_context();
  // The whole string is compared, so the order of directives and sources and the single spaces
  // between them count too.
  EXPECT_EQ(
      ctx.content_security_policy,
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: https: http://localhost:* http://127.0.0.1:*; font-src 'self' data:; "
      "connect-src 'self' ipc: http://ipc.localhost https://zentravo.com https://*.zentravo.com "
      "https://*.vercel.app http://localhost:* http://127.0.0.1:* ws://localhost:* wss://*.zentravo.com "
      "https://downloads.zentravo.com");
}

TEST(AppConfig, IdentityWindowAndPluginSettings) {
  const auto ctx = build_app_context();
  EXPECT_EQ(ctx.product_name, "Zentravo Beta");
  EXPECT_EQ(ctx.version, "0.1.0-build.103");
  EXPECT_TRUE(ctx.identifier.ends_with(".beta"));
  EXPECT_EQ(ctx.main_window.title, "Zentravo Beta");
  EXPECT_EQ(std::make_pair(ctx.main_window.width, ctx.main_window.height), std::make_pair(1280, 820));
  EXPECT_EQ(std::make_pair(ctx.main_window.min_width, ctx.main_window.min_height), std::make_pair(960, 640));

  // The version is a pre-release, below the release 0.1.0.
  auto version = parse_semantic_version(ctx.version);
  ASSERT_TRUE(version);
  EXPECT_EQ(compare_semantic_versions(*version, *parse_semantic_version("0.1.0")), -1);

  // dump() without arguments writes compact JSON with the keys sorted. The key text is spliced in
  // from the context itself, so this comparison fixes everything around the key but not the key,
  // which is examined below.
  EXPECT_EQ(
      ctx.plugin_settings.dump(),
      R"({"deep-link":{"desktop":{"schemes":["zentravo-desktop-beta"]}},"updater":{"endpoints":)"
      R"(["https://downloads.zentravo.com/update/beta/{{target}}/{{arch}}/{{current_version}}"],"pubkey":")" +
          ctx.plugin_settings["updater"]["pubkey"].get<std::string>() +
          R"(","windows":{"installMode":"passive"}}})");
  // The updater key is the Base64 text of a two-line minisign public-key file.
  const auto pubkey = ctx.plugin_settings["updater"]["pubkey"].get<std::string>();
  // 152 Base64 characters are 38 groups of four, so the decoded file has at most 114 bytes.
  EXPECT_EQ(pubkey.size(), 152u);
  auto file = decode_base64(pubkey);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->rfind("untrusted comment: minisign public key ", 0), 0u);
  // Two newlines for two lines means that the last line is terminated as well.
  EXPECT_EQ(std::count(file->begin(), file->end(), '\n'), 2);
}

}  // namespace
}  // namespace zentravo::shell

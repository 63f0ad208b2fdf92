/*
 * Fills a platform::AppContext from constants and small local builders, with no input from outside
 * the program. The policy text and the icon pixels are computed by helpers, while the
 * access-control lists come from build_access_control. The policy and the fetch scope name the
 * same hosts, so a host added for the page has to be added in both. The update endpoint stays a
 * template with its double braces.
 */
#include "shell/app_config.hpp"

#include <string>

#include "shell/access_control.hpp"
#include "shell/access_control_table.hpp"

namespace zentravo::shell {
namespace {

// Joins the directives as "name source source; name source". The lists refer to temporaries of the
// caller's expression, so they are read here and not kept.
std::string join_directives(
    std::initializer_list<std::pair<const char*, std::initializer_list<std::string>>> d) {
  std::string out;
  for (const auto& [name, sources] : d) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::string content_security_policy() {
  const std::string maker(kMakerDomain);
  const std::string serverless(kServerlessDomain);
  return join_directives({
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:", "https:", "http://localhost:*", "http://127.0.0.1:*"}},
      {"font-src", {"'self'", "data:"}},
      {"connect-src",
       {"'self'", "ipc:", "http://ipc.localhost", "https://" + maker, "https://*." + maker,
        "https://*." + serverless, "http://localhost:*", "http://127.0.0.1:*", "ws://localhost:*",
        "wss://*." + maker, std::string(kDownloadOrigin)}},
  });
}

// The window icon: a rounded square in the brand's deep blue with a light diagonal stroke, drawn here so
// the executable carries no image file of its own.
std::array<unsigned char, 32 * 32 * 4> window_icon() {
  // Zero-initialised, so a pixel skipped below stays fully transparent.
  std::array<unsigned char, 32 * 32 * 4> px{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      unsigned char* p = &px[(y * 32 + x) * 4];
      // Distance past the inner square, zero inside it. Pixel (1,1) gives 3 and 3, and 18 exceeds
      // 16, so it is cut; (1,2) gives 9 + 4 = 13 and is painted.
      const int dx = x < 4 ? 4 - x : (x > 27 ? x - 27 : 0);
      const int dy = y < 4 ? 4 - y : (y > 27 ? y - 27 : 0);
      if (dx * dx + dy * dy > 16) continue;  // transparent corner
      const bool bar = (y >= 7 && y <= 9) || (y >= 22 && y <= 24);
      // Joins the two bars: x runs from 19 to 23 at y = 10 and from 8 to 12 at y = 21.
      const bool diagonal = x + y >= 29 && x + y <= 33 && y > 9 && y < 22;
      const bool light = (bar && x >= 8 && x <= 23) || diagonal;
      p[0] = light ? 0xF4 : 0x1E;
      p[1] = light ? 0xF6 : 0x2A;
      p[2] = light ? 0xFB : 0x5C;
      p[3] = 0xFF;
    }
  }
  return px;
}

}  // namespace

platform::AppContext build_app_context() {
  platform::AppContext ctx;
  ctx.identifier = std::string(kIdentifier);
  ctx.product_name = std::string(kProductName);
  ctx.version = std::string(kVersion);

  auto& w = ctx.main_window;
  // The grants in the access-control table name this label; under another label the page's plug-in
  // calls would be refused.
  w.label = "main";
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = 1280;
  w.height = 820;
  w.min_width = 960;
  w.min_height = 640;

  ctx.content_security_policy = content_security_policy();
  ctx.dev_url = "http://localhost:1420/";
  ctx.dist_dir = "../dist";
  ctx.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};

  ctx.plugin_settings = nlohmann::ordered_json::object();
  ctx.plugin_settings["deep-link"] = {{"desktop", {{"schemes", {std::string(kDeepLinkScheme)}}}}};
  // build_channel_updater looks this entry up by its key and passes it whole to its builder, then
  // sets an endpoint of its own.
  ctx.plugin_settings["updater"] = {
      {"endpoints", {std::string(kDownloadOrigin) + "/update/beta/{{target}}/{{arch}}/{{current_version}}"}},
      {"pubkey",
       // The public half of the key that signs the update packages; the signing half is kept outside the
       // repository, with whoever publishes releases.
       "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUY5QTAxODg2NDI2QjBCOQpSV1M1c0Naa2lBR2FYNEMyNEV5"
       "S0lRWEcyT2JXWWdmd3QzVWZta2VMeU1CNDFDSStOTlBiR1d2ago="},
      {"windows", {{"installMode", "passive"}}},
  };

  ctx.package = {std::string(kProductName), std::string(kVersion), "Zentravo", "Zentravo desktop app",
                 "zentravo-desktop"};
  ctx.window_icon_rgba = window_icon();
  ctx.access_control = std::make_shared<const AccessControl>(build_access_control());
  return ctx;
}

}  // namespace zentravo::shell

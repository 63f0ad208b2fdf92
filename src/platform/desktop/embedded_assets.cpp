/*
 * Finds a built file by its exact path with a binary search over the embedded table, and picks a
 * media type from the end of a path by trying a fixed list of extensions.
 */
#include "platform/desktop/embedded_assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace zentravo::platform {

const EmbeddedAsset* find_embedded_asset(std::string_view path) {
  auto table = embedded_assets();
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  // The search stops at the first path not less than the one asked for: "/b" among "/a" and "/c"
  // lands on "/c", so equality must still be checked.
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view asset_media_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  }};
  for (const auto& [ext, type] : types) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace zentravo::platform

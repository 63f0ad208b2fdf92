#pragma once
// The web front end's build output, linked into the executable. Thread affinity: any thread.
#include <span>
#include <string_view>

namespace zentravo::platform {

struct EmbeddedAsset {
  std::string_view path;   // begins with "/"
  std::string_view bytes;  // the file as built
};

// Sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

const EmbeddedAsset* find_embedded_asset(std::string_view path);

// The media type served for a path, by its extension.
std::string_view asset_media_type(std::string_view path);

}  // namespace zentravo::platform

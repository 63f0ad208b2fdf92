#include "platform/desktop/bridge_script.hpp"

#include <cstddef>
#include <string_view>

// The script itself is web/src/bridge/bridgeScript.ts, built at build time into one classic script and
// linked in as it came out (cmake/web.cmake); the build refuses a script that lacks any of the markers
// filled in below.
extern "C" const unsigned char zentravo_bridge_script[];
extern "C" const unsigned char zentravo_bridge_script_end[];

namespace zentravo::platform {
namespace {

std::string_view script_template() {
  return {reinterpret_cast<const char*>(zentravo_bridge_script),
          static_cast<std::size_t>(zentravo_bridge_script_end - zentravo_bridge_script)};
}

void replace(std::string& text, std::string_view marker, const std::string& value) {
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
}

}  // namespace

std::string bridge_script(const BridgeSecrets& secrets, std::string_view stream_url) {
  std::string out(script_template());
  // The secrets are hex and the name is letters, digits and underscores, so they sit in quotes as they are.
  replace(out, "@KEY@", secrets.invoke_key);
  replace(out, "@TOKEN@", secrets.reply_token);
  replace(out, "@ENTRY@", secrets.internal_name);
  // The address is the application's origin, a fixed path and the hex token.
  replace(out, "@STREAM@", std::string(stream_url));
  return out;
}

}  // namespace zentravo::platform

#pragma once
// The script injected into every page of the application before the page's own scripts run: it defines
// `window.__ZENTRAVO_IPC__` (invoke, listen/unlisten, channel/closeChannel) and the entry through which
// the host delivers replies, app events and channel messages.
#include <string>
#include <string_view>

namespace zentravo::platform {

struct BridgeSecrets {
  std::string invoke_key;     // carried by every call to prove it came from this script
  std::string reply_token;    // carried by every delivery to prove it came from the host
  std::string internal_name;  // the window property holding the delivery entry
  std::string stream_token;   // names the page's request for messages with bytes
};

// `stream_url` is where the page asks for messages with bytes.
std::string bridge_script(const BridgeSecrets& secrets, std::string_view stream_url);

}  // namespace zentravo::platform

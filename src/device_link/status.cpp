/*
 * Turns a link status into the JSON text that the window receives, with the state enumerator
 * mapped to its fixed wire name on the way.
 */
#include "device_link/status.hpp"

#include "common/json_writer.hpp"

namespace zentravo::device_link {

// The result views a string literal, so it stays valid for the whole run. The switch has no
// default, which lets compilers warn when a new enumerator has no text.
std::string_view device_link_state_text(DeviceLinkState state) {
  switch (state) {
    case DeviceLinkState::disabled:
      return "disabled";
    // The wire name is camel case, unlike the enumerator, so it cannot be derived from the
    // enumerator's spelling.
    case DeviceLinkState::signed_out:
      return "signedOut";
    case DeviceLinkState::unauthorized:
      return "unauthorized";
    case DeviceLinkState::registering:
      return "registering";
    case DeviceLinkState::connecting:
      return "connecting";
    case DeviceLinkState::online:
      return "online";
    case DeviceLinkState::offline:
      return "offline";
    case DeviceLinkState::revoked:
      return "revoked";
    case DeviceLinkState::superseded:
      return "superseded";
    case DeviceLinkState::unsupported:
      return "unsupported";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "disabled";
}

void write_device_link_status(const DeviceLinkStatus& s, std::string& out) {
  JsonObjectWriter status(out);
  status.boolean("enabled", s.enabled);
  status.string("state", device_link_state_text(s.state));
  status.string("installationId", s.installation_id);
  // Optional fields are passed on as optionals, so an unset id stays distinct from an empty one.
  status.string_or_null("deviceId", s.device_id);
  status.string("deviceName", s.device_name);
  status.string_or_null("apiBaseUrl", s.api_base_url);
  status.string_or_null("userId", s.user_id);
  status.string("platform", s.platform);
  status.string("appLine", s.app_line);
  status.string("appVersion", s.app_version);
  status.boolean("terminals", s.terminals);
  status.string_or_null("lastError", s.last_error);
  status.u64_or_null("connectedAt", s.connected_at);
  status.u64_or_null("lastHeartbeatAt", s.last_heartbeat_at);
  status.u64_or_null("nextAttemptAt", s.next_attempt_at);
  status.u64("attempt", s.attempt);
  status.close();
}

}  // namespace zentravo::device_link

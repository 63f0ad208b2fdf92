#include "device_link/status.hpp"

#include "common/json_writer.hpp"

namespace zentravo::device_link {

std::string_view device_link_state_text(DeviceLinkState state) {
  switch (state) {
    case DeviceLinkState::disabled:
      return "disabled";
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
  return "disabled";
}

namespace {

void text_member(std::string& out, std::string_view key, std::string_view value) {
  out += '"';
  out += key;
  out += "\":";
  append_json_string(out, value);
}

void optional_text_member(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) {
    text_member(out, key, *value);
  } else {
    out += '"';
    out += key;
    out += "\":null";
  }
}

void optional_u64_member(std::string& out, std::string_view key, std::optional<std::uint64_t> value) {
  if (value) {
    write_json_u64_field(out, key, *value);
  } else {
    out += '"';
    out += key;
    out += "\":null";
  }
}

void bool_member(std::string& out, std::string_view key, bool value) {
  out += '"';
  out += key;
  out += value ? "\":true" : "\":false";
}

}  // namespace

void write_device_link_status(const DeviceLinkStatus& s, std::string& out) {
  out += '{';
  bool_member(out, "enabled", s.enabled);
  out += ',';
  text_member(out, "state", device_link_state_text(s.state));
  out += ',';
  text_member(out, "installationId", s.installation_id);
  out += ',';
  optional_text_member(out, "deviceId", s.device_id);
  out += ',';
  text_member(out, "deviceName", s.device_name);
  out += ',';
  optional_text_member(out, "apiBaseUrl", s.api_base_url);
  out += ',';
  optional_text_member(out, "userId", s.user_id);
  out += ',';
  text_member(out, "platform", s.platform);
  out += ',';
  text_member(out, "appLine", s.app_line);
  out += ',';
  text_member(out, "appVersion", s.app_version);
  out += ',';
  bool_member(out, "terminals", s.terminals);
  out += ',';
  optional_text_member(out, "lastError", s.last_error);
  out += ',';
  optional_u64_member(out, "connectedAt", s.connected_at);
  out += ',';
  optional_u64_member(out, "lastHeartbeatAt", s.last_heartbeat_at);
  out += ',';
  optional_u64_member(out, "nextAttemptAt", s.next_attempt_at);
  out += ',';
  write_json_u64_field(out, "attempt", s.attempt);
  out += '}';
}

}  // namespace zentravo::device_link

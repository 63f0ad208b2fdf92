#pragma once
// The device link's state as the window sees it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentravo::device_link {

enum class DeviceLinkState {
  disabled,
  signed_out,
  unauthorized,
  registering,
  connecting,
  online,
  offline,
  revoked,
  superseded,
  unsupported,
};

std::string_view device_link_state_text(DeviceLinkState state);

struct DeviceLinkStatus {
  bool enabled = false;
  DeviceLinkState state = DeviceLinkState::disabled;
  std::string installation_id;
  std::optional<std::string> device_id;
  std::string device_name;
  std::optional<std::string> api_base_url;
  std::optional<std::string> user_id;
  std::string platform;
  std::string app_line;
  std::string app_version;
  bool terminals = false;
  std::optional<std::string> last_error;
  std::optional<std::uint64_t> connected_at;
  std::optional<std::uint64_t> last_heartbeat_at;
  std::optional<std::uint64_t> next_attempt_at;
  std::uint32_t attempt = 0;
};

// The compact JSON object with all sixteen members in order; none is written as null.
void write_device_link_status(const DeviceLinkStatus& status, std::string& out);

}  // namespace zentravo::device_link

#pragma once
// The frames of the device link: what this device sends to the backend (`DeviceFrame`) and what the
// backend sends to it (`CloudFrame`), one JSON object per WebSocket text message, tagged by `type`.
// Outbound frames are written compact with `type` first and the members in their declared order;
// members that hold generic JSON values (params, payload, result, grants) are nlohmann::json objects,
// whose members are kept sorted by key.
//
// Thread affinity: any thread; everything here is pure.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_writer.hpp"
#include "common/result.hpp"

namespace zentravo::device_link {

enum class DevicePlatform { macos, windows, linux };
std::string_view device_platform_text(DevicePlatform platform);  // "macos", "windows", "linux"

enum class AppLine { stable, beta };
std::string_view app_line_text(AppLine line);  // "stable", "beta"

struct DeviceDescriptor {
  std::string name;
  DevicePlatform platform = DevicePlatform::linux;
  std::optional<std::string> arch;
  AppLine app_line = AppLine::stable;
  std::string app_version;
  std::optional<std::string> channel;  // named when the link was last bound
  bool operator==(const DeviceDescriptor&) const = default;
};

struct ProviderCapability {
  std::string provider;  // e.g. "claude-code"
  bool installed = false;
  bool event_bridge_ready = false;
  bool transcript_supported = false;
  bool operator==(const ProviderCapability&) const = default;
};

struct DeviceCapabilities {
  bool terminals = false;
  bool remote_control = false;
  std::vector<ProviderCapability> providers;  // in detection order
  std::optional<nlohmann::json> grants;       // always none in this version; written as null
  bool operator==(const DeviceCapabilities&) const = default;
};

struct InvokeError {
  std::string code;
  std::string message;
  bool retryable = false;
  bool operator==(const InvokeError&) const = default;
};

// --- this device to the backend -----------------------------------------------------------------

namespace outbound {

struct Hello {
  std::uint32_t protocol = 1;
  std::string installation_id;
  DeviceDescriptor device;
  DeviceCapabilities capabilities;
  std::optional<std::string> public_key;  // always none in this version; written as null
};

struct Heartbeat {
  std::uint64_t at = 0;  // Unix ms
};

struct Capabilities {
  DeviceCapabilities capabilities;
};

struct Result {
  std::string id;  // the invocation's id
  bool ok = false;
  std::optional<nlohmann::json> result;  // left out of the frame when none
  std::optional<InvokeError> error;      // left out of the frame when none
};

struct Event {
  std::string id;
  std::string jam_id;
  std::string terminal_id;
  std::string kind;
  nlohmann::json payload;
  std::uint64_t at = 0;  // Unix ms
};

struct ConfirmPending {
  std::string id;
  std::string request_id;
};

enum class ConfirmDecision { approved, declined, timeout };

struct ConfirmResolved {
  std::string id;
  std::string request_id;
  ConfirmDecision decision = ConfirmDecision::timeout;
};

}  // namespace outbound

using DeviceFrame =
    std::variant<outbound::Hello, outbound::Heartbeat, outbound::Capabilities, outbound::Result,
                 outbound::Event, outbound::ConfirmPending, outbound::ConfirmResolved>;

// Compact JSON text of the frame. Fails with "could not encode a Device Link frame: {e}" when a text or
// generic value holds bytes that are not UTF-8, which a text message cannot carry.
Result<std::string> encode_device_frame(const DeviceFrame& frame);

// Writes the member `capabilities` and its object into an open compact object, as "hello" and
// "capabilities" frames carry it. Fails with the serializer's text for bytes that are not UTF-8.
Result<void> write_device_capabilities(JsonObjectWriter& writer, const DeviceCapabilities& capabilities);

// --- the backend to this device -----------------------------------------------------------------

namespace inbound {

struct Welcome {
  std::string device_id;
  std::string user_id;
  std::uint64_t server_time = 0;
  std::uint64_t heartbeat_seconds = 0;
  std::uint64_t stale_after_seconds = 0;
};

enum class InvokeOrigin { web, mobile, desktop, mcp, agent };

struct InvokeActor {
  std::string user_id;
  InvokeOrigin origin = InvokeOrigin::web;
  std::string jam_id;
  std::optional<std::string> room_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> grant_id;
  std::string surface_label;
};

struct InvokeAuth {
  std::uint32_t v = 0;
  std::string kind;
};

struct Invoke {
  std::string id;
  std::string method;
  nlohmann::json params;  // null when absent
  InvokeActor actor;
  InvokeAuth auth;
  std::uint64_t deadline_at = 0;  // Unix ms
};

struct EventAck {
  std::string id;  // the id of an `event` frame this device sent
};

struct Revoked {
  std::string reason;
};

}  // namespace inbound

using CloudFrame = std::variant<inbound::Welcome, inbound::Invoke, inbound::EventAck, inbound::Revoked>;

// Reads one whole text strictly. Fails with "unrecognised Device Link frame: {e}", {e} being the strict
// reader's description of the first problem with its line and column.
Result<CloudFrame> decode_cloud_frame(std::string_view text);

// The descriptor and capabilities as generic JSON objects (members sorted by key), for results that
// embed them.
Result<nlohmann::json> descriptor_to_value(const DeviceDescriptor& descriptor);
Result<nlohmann::json> capabilities_to_value(const DeviceCapabilities& capabilities);

}  // namespace zentravo::device_link

#pragma once
// The close codes of the link and the texts that go with them, as the backend and this device use them:
// a code is what the peer sends or is sent, a reason the close frame's text, and each stop text what the
// link's status shows the person for that code.
#include <cstdint>
#include <string_view>

namespace zentravo::device_link {

inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseSuperseded = 4001;
inline constexpr std::uint16_t kCloseNoHeartbeat = 4002;
inline constexpr std::uint16_t kCloseRevoked = 4003;
inline constexpr std::uint16_t kCloseProtocolError = 4004;
inline constexpr std::uint16_t kCloseBackendRestart = 4005;

// The reasons this device closes with.
inline constexpr std::string_view kReasonTransition = "device_transition";
inline constexpr std::string_view kReasonProtocolError = "protocol_error";

// What the status says after each close from the backend.
inline constexpr std::string_view kSupersededText = "another Zentravo window took this device's link";
inline constexpr std::string_view kRevokedText = "this device was signed out of remote control from the web";
inline constexpr std::string_view kBackendRestartText = "the Zentravo backend restarted; reconnecting";
inline constexpr std::string_view kNoHeartbeatText = "the backend saw no heartbeat and closed the link";
inline constexpr std::string_view kFrameRejectedText = "the backend rejected a frame from this device";
inline constexpr std::string_view kLinkClosedText = "the link closed";

}  // namespace zentravo::device_link

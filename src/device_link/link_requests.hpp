#pragma once
// What the link session sends to the backend before the socket is open: the registration request's
// address and body, the reading of its reply, and the socket's address.
//
// Thread affinity: any thread; everything here is pure.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "device_link/frames.hpp"

namespace zentravo::device_link {

// `base` (an absolute URL ending in "/") with the relative path joined on; fails with Boost.URL's text.
Result<std::string> join_backend_path(std::string_view base, std::string_view relative);

// The registration body: a generic object, so its members go out sorted by key, with null for an
// absent arch or channel.
nlohmann::json registration_body(std::string_view installation_id, const DeviceDescriptor& device);

// The device id of a successful registration's reply. Fails with "invalid registration reply: {e}".
Result<std::string> read_registration_reply(std::string_view body);

// "ws" or "wss" URL of the link socket for this backend origin and device id, the id carried as a
// form-encoded `deviceId` query pair. Fails with the backend URL rule's or the identifier rule's text,
// "could not build the Device Link URL" or "`{s}` is not a Device Link scheme".
Result<std::string> link_socket_url(std::string_view origin, std::string_view device_id);

}  // namespace zentravo::device_link

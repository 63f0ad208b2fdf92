#pragma once
// What a request's header fields may hold, checked before the HTTP and WebSocket clients write a request:
// a name or value outside these could split or end the header on the wire.
//
// Thread affinity: any thread; pure.
#include <string_view>

namespace zentravo::platform {

// True when the name is made of RFC 9110 token characters, and is not empty.
bool is_http_token(std::string_view name);
// True when the value can be sent as a header value: no CR, LF, NUL or other control byte but tab.
bool is_valid_header_value(std::string_view value);

}  // namespace zentravo::platform

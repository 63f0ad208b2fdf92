#pragma once
// The device link's calls to its backend (the device registration and the rename): one client setup,
// the bearer header, the JSON body, and how a refusal becomes the error the user sees.
//
// Thread affinity: any thread; `send_link_request` blocks on the network (run it on the blocking pool).
#include <boost/system/result.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "platform/desktop/http_client.hpp"

namespace zentravo::device_link {

inline constexpr std::string_view kLinkUserAgent = "Zentravo Desktop Device Link";
inline constexpr std::chrono::milliseconds kLinkRequestLimit{15000};
// How much of a refusing reply's body the error keeps, in characters.
inline constexpr std::size_t kRefusalBodyLimit = 300;

namespace backend_call {
struct NotOffered {
  bool operator==(const NotOffered&) const = default;
};
struct Unauthorized {
  bool operator==(const Unauthorized&) const = default;
};
struct Refused {
  std::uint16_t status = 0;
  std::string body;  // the first 300 characters of the reply's body
  bool operator==(const Refused&) const = default;
};
struct Unreachable {
  std::string text;
  bool operator==(const Unreachable&) const = default;
};
}  // namespace backend_call

// The failure of one backend call.
using BackendCallError = std::variant<backend_call::NotOffered, backend_call::Unauthorized,
                                      backend_call::Refused, backend_call::Unreachable>;

// Only reached when a caller asks for the value of a failed call: a programming error.
[[noreturn]] inline void throw_exception_from_error(const BackendCallError&, const boost::source_location&) {
  throw std::logic_error("value of a failed backend call");
}

template <class T>
using BackendResult = ResultOf<T, BackendCallError>;

struct LinkRequest {
  std::string method;
  std::string url;
  std::vector<platform::HttpHeader> headers;
  std::optional<std::string> body;
};

// No redirects, 15 s for the whole request, the link's user agent, the embedded roots only.
BackendResult<platform::HttpClient> build_link_http_client();

// `authorization: Bearer {token}`, marked sensitive.
LinkRequest attach_bearer_token(LinkRequest request, std::string_view token);
// The value as compact JSON (members sorted by key), with `content-type: application/json` unless the
// request already names a content type.
LinkRequest attach_json_body(LinkRequest request, const nlohmann::json& value);

// Sends the request; a request that could not be sent is `Unreachable` with the client's text. Any reply
// is returned, whatever its status. The request's sensitive header values are wiped afterwards.
BackendResult<platform::HttpResponse> send_link_request(platform::HttpClient& client, LinkRequest request);

// 401 and 403: `Unauthorized`; 404: `NotOffered`; anything else: `Refused` with the body cut to its first
// 300 characters (ill-formed bytes read as U+FFFD).
BackendCallError classify_backend_refusal(std::uint16_t status, std::string body);

// Appends the error's message for the user.
void describe_registration_failure(const BackendCallError& error, std::string& out);
std::string describe_registration_failure(const BackendCallError& error);

}  // namespace zentravo::device_link

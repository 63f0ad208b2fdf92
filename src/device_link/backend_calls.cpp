/*
 * Builds, sends and judges the device link's HTTP requests. A request passes by value through the
 * attach functions into send_link_request, which returns any reply as a success, so the caller
 * must check the status and hand a refusal to classify_backend_refusal. The resulting error
 * becomes user text in describe_registration_failure.
 */
#include "device_link/backend_calls.hpp"

#include "common/json_writer.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"

namespace zentravo::device_link {

namespace {

// A reply body may hold any bytes; the message it ends up in is shown as text.
std::string lossy_utf8_prefix(std::string_view bytes, std::size_t max_scalars) {
  // The limit counts decoded scalars, not bytes. An ill-formed byte advances by one and becomes a
  // three-byte U+FFFD, so the result can be longer than the input: 300 bad bytes give 900.
  std::string out;
  std::size_t offset = 0;
  for (std::size_t count = 0; count < max_scalars && offset < bytes.size(); ++count) {
    const Utf8Scalar scalar = decode_utf8_at(bytes, offset);
    if (scalar.valid) {
      out.append(bytes.substr(offset, scalar.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    offset += scalar.length;
  }
  return out;
}

bool has_header(const LinkRequest& request, std::string_view name) {
  for (const auto& header : request.headers) {
    // Header names compare without regard to ASCII case.
    if (header.name.size() == name.size() && ascii_lowercase(header.name) == ascii_lowercase(name))
      return true;
  }
  return false;
}

}  // namespace

BackendResult<platform::HttpClient> build_link_http_client() {
  auto client = platform::HttpClient::create(
      {.user_agent = std::string(kLinkUserAgent), .time_limit = kLinkRequestLimit});
  if (!client) return BackendCallError(backend_call::Unreachable{client.error().text});
  return std::move(*client);
}

LinkRequest attach_bearer_token(LinkRequest request, std::string_view token) {
  // The header holds its own copy of the token, so the caller still has to wipe the one it passed
  // in.
  std::string value = "Bearer ";
  value += token;
  request.headers.push_back({.name = "authorization", .value = std::move(value), .sensitive = true});
  return request;
}

LinkRequest attach_json_body(LinkRequest request, const nlohmann::json& value) {
  // Replaces a body set earlier, while a content type set earlier stays.
  request.body = write_json(value);
  if (!has_header(request, "content-type")) {
    request.headers.push_back({.name = "content-type", .value = "application/json"});
  }
  return request;
}

BackendResult<platform::HttpResponse> send_link_request(platform::HttpClient& client, LinkRequest request) {
  // The view points into request.body, which stays alive because the request is a by-value
  // parameter of this function.
  std::optional<std::string_view> body;
  if (request.body) body = *request.body;
  auto response = client.send(request.method, request.url, request.headers, body);
  // Wiping comes before the response is examined, so a failed send clears the token header as
  // well. It must stay after send, which reads these values.
  for (auto& header : request.headers) {
    if (header.sensitive) wipe_secret(header.value);
  }
  if (!response) return BackendCallError(backend_call::Unreachable{response.error().text});
  return std::move(*response);
}

BackendCallError classify_backend_refusal(std::uint16_t status, std::string body) {
  if (status == 401 || status == 403) return backend_call::Unauthorized{};
  if (status == 404) return backend_call::NotOffered{};
  return backend_call::Refused{status, lossy_utf8_prefix(body, kRefusalBodyLimit)};
}

void describe_registration_failure(const BackendCallError& error, std::string& out) {
  // There is one overload per error kind and no catch-all, so adding a kind to the variant stops
  // this from compiling until it has a message.
  struct Describe {
    std::string& out;
    void operator()(const backend_call::NotOffered&) const {
      out += "this backend does not offer device linking yet (ENABLE_DEVICE_LINK is off)";
    }
    void operator()(const backend_call::Unauthorized&) const {
      out += "the backend rejected this desktop session; sign in again";
    }
    void operator()(const backend_call::Refused& refused) const {
      out += "the backend refused the device (HTTP " + std::to_string(refused.status) + "): " + refused.body;
    }
    void operator()(const backend_call::Unreachable& unreachable) const {
      out += "could not reach the backend: " + unreachable.text;
    }
  };
  std::visit(Describe{out}, error);
}

std::string describe_registration_failure(const BackendCallError& error) {
  std::string out;
  describe_registration_failure(error, out);
  return out;
}

}  // namespace zentravo::device_link

/*
 * Turns a page's JSON into a request and carries it through open, send and read_body, linked by a
 * resource id. The shared state is a map of pending requests guarded by one mutex, which is
 * released during the exchange and the Base64 encoding. An entry leaves the map on a failed send,
 * a read or a cancel, after which its id is unknown.
 */
#include "platform/desktop/page_fetch.hpp"

#include <algorithm>

#include "common/base64.hpp"
#include "common/text.hpp"

namespace zentravo::platform {
namespace {

constexpr std::string_view kClientSetFields[] = {
    "host", "content-length", "connection", "transfer-encoding", "keep-alive", "upgrade", "te", "trailer"};

// Lowercases the name first, so "Host" and "HOST" both match; entries in the table must therefore
// be lower case.
bool set_by_client(std::string_view name) {
  const std::string lower = ascii_lowercase(name);
  return std::find(std::begin(kClientSetFields), std::end(kClientSetFields), lower) !=
         std::end(kClientSetFields);
}

}  // namespace

Result<void> check_fetch_url(const CommandAccess& access, std::span<const ScopeRef> refs,
                             std::string_view url) {
  if (access.scope_admits(refs, url)) return {};
  return fail("url not allowed on the configured scope: " + std::string(url));
}

Result<PageRequest> parse_page_request(const nlohmann::json& request) {
  if (!request.is_object()) return fail("the request must be an object");
  PageRequest out;
  auto method = request.find("method");
  auto url = request.find("url");
  if (method == request.end() || !method->is_string() || method->get_ref<const std::string&>().empty())
    return fail("the request needs a method");
  if (url == request.end() || !url->is_string()) return fail("the request needs a url");
  out.method = method->get<std::string>();
  out.url = url->get<std::string>();
  // Absent and null both mean no headers, but one malformed pair fails the whole request.
  if (auto headers = request.find("headers"); headers != request.end() && !headers->is_null()) {
    if (!headers->is_array()) return fail("the request's headers must be a list of [name, value] pairs");
    for (const auto& pair : *headers) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return fail("the request's headers must be a list of [name, value] pairs");
      std::string name = pair[0].get<std::string>();
      if (set_by_client(name)) continue;
      out.headers.push_back({std::move(name), pair[1].get<std::string>(), false});
    }
  }
  if (auto body = request.find("body"); body != request.end() && !body->is_null()) {
    if (!body->is_string()) return fail("the request's body must be Base64 text");
    auto bytes = decode_base64(body->get_ref<const std::string&>());
    if (!bytes) return fail("the request's body is not valid Base64");
    out.body = std::move(*bytes);
  }
  return out;
}

Result<ResourceId> PageFetches::open(PageRequest request, const CommandAccess& access,
                                     std::span<const ScopeRef> scopes) {
  // The scope is checked only here; send relies on the stored URL staying unchanged afterwards.
  if (auto admitted = check_fetch_url(access, scopes, request.url); !admitted) return admitted.error();
  auto pending = std::make_shared<Pending>();
  pending->request = std::move(request);
  const ResourceId id = next_resource_id();
  std::lock_guard guard(lock_);
  pending_.emplace(id, std::move(pending));
  return id;
}

Result<nlohmann::json> PageFetches::send(ResourceId id) {
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard guard(lock_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return fail("no request has the id " + std::to_string(id));
    if (it->second->sending || it->second->response) return fail("the request was already sent");
    // Set under the lock so that of two concurrent sends one is refused. It is never cleared, as a
    // failed send erases the entry instead.
    it->second->sending = true;
    // This second reference keeps the request, its body and its stop source alive if a cancel
    // erases the map entry during the exchange.
    pending = it->second;
  }
  // Takes the lock itself, so it must be called with the lock free; erasing an id that a cancel
  // already removed does nothing.
  auto forget = [&] {
    std::lock_guard guard(lock_);
    pending_.erase(id);
  };
  auto client = HttpClient::create(options_);
  if (!client) {
    forget();
    return client.error();
  }
  const PageRequest& request = pending->request;
  auto response = client->send(request.method, request.url, request.headers,
                               request.body ? std::optional<std::string_view>(*request.body) : std::nullopt,
                               pending->stop.get_token());
  if (!response) {
    forget();
    return response.error();
  }
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& header : response->headers) headers.push_back({header.name, header.value});
  nlohmann::json head = {{"status", response->status},
                         {"statusText", response->status_text},
                         {"url", request.url},
                         {"headers", std::move(headers)}};
  // Cancelling also holds this lock, so a cancel is either seen by the check below or comes later
  // and erases the stored response.
  std::lock_guard guard(lock_);
  // A cancel while the answer was on its way has already forgotten the request.
  if (pending->stop.stop_requested()) return fail("the request was abandoned");
  pending->response = std::move(*response);
  return head;
}

Result<std::string> PageFetches::read_body(ResourceId id) {
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard guard(lock_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return fail("no request has the id " + std::to_string(id));
    if (!it->second->response) return fail("the request has no answer to read yet");
    // Taking the entry out under the lock lets one reader win; a second call finds no such id,
    // even when the body turns out to be broken.
    pending = std::move(it->second);
    pending_.erase(it);
  }
  if (pending->response->body_error) return fail(*pending->response->body_error);
  return encode_base64(pending->response->body);
}

bool PageFetches::cancel(ResourceId id) {
  std::lock_guard guard(lock_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  // Stop callbacks run on this thread with the lock held, so none may call back into this object.
  // The sender sees the stop through its own reference.
  it->second->stop.request_stop();
  pending_.erase(it);
  return true;
}

void PageFetches::cancel_all() {
  std::lock_guard guard(lock_);
  for (auto& [id, pending] : pending_) pending->stop.request_stop();
  pending_.clear();
}

}  // namespace zentravo::platform

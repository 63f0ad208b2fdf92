#pragma once
// The page's fetch through the desktop's HTTP client. A request is opened (its address checked against
// the page's fetch scope), sent, and its body read, each a separate call from the page, so the page can
// cancel between them. Redirects are never followed: a 3xx answer reaches the page as it is, and a
// redirect can therefore never lead the page's request outside the addresses the scope admits.
//
// Thread affinity: any thread. `send` blocks for the whole exchange: run it on the network pool.
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/desktop/command_access.hpp"
#include "platform/desktop/file_store.hpp"
#include "platform/desktop/http_client.hpp"

namespace zentravo::platform {

struct PageRequest {
  std::string method;
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
};

// The check at the start of a request: "url not allowed on the configured scope: {url}" unless `refs`
// admit `url`.
Result<void> check_fetch_url(const CommandAccess& access, std::span<const ScopeRef> refs,
                             std::string_view url);

// Reads {"method", "url", "headers": [[name, value], …], "body": standard Base64 or null}. Header fields
// the HTTP client sets itself (host, length, connection, transfer coding) are left out.
Result<PageRequest> parse_page_request(const nlohmann::json& request);

class PageFetches {
 public:
  explicit PageFetches(HttpClientOptions options) : options_(std::move(options)) {}

  // Admits the request when its address is within `scopes` ("url not allowed on the configured scope:
  // {url}" otherwise) and keeps it until it is sent, read or cancelled.
  Result<ResourceId> open(PageRequest request, const CommandAccess& access, std::span<const ScopeRef> scopes);
  // Makes the exchange and answers {"status", "statusText", "url", "headers": [[name, value], …]}; the
  // body waits for `read_body`. A failure before the answer's head arrived, or a cancel, is an error and
  // forgets the request.
  Result<nlohmann::json> send(ResourceId id);
  // The body as standard Base64, once; the request is then forgotten. A body that broke off is an error.
  Result<std::string> read_body(ResourceId id);
  // Stops the request wherever it is and forgets it; false when nothing has that id.
  bool cancel(ResourceId id);
  // Cancels every request, for the desktop's stop: a send under way returns at once.
  void cancel_all();

 private:
  struct Pending {
    PageRequest request;
    std::stop_source stop;
    bool sending = false;
    std::optional<HttpResponse> response;
  };
  HttpClientOptions options_;
  std::mutex lock_;
  std::map<ResourceId, std::shared_ptr<Pending>> pending_;
};

}  // namespace zentravo::platform

#pragma once
// A small HTTP client on libcurl for the desktop's own calls to its backend. Every request:
// - trusts only the root certificates embedded at build time (never the machine's store);
// - never follows a redirect: a 3xx is answered as a status and its target is never fetched;
// - has one time limit for the whole exchange, from connecting to the last byte of the body;
// - reads at most `body_limit` bytes of body, so a broken or hostile peer cannot exhaust memory;
// - takes its proxy from the environment as libcurl does, except that loopback hosts are always reached
//   directly (a proxy must never see, or be able to answer for, a call to this machine).
//
// Thread affinity: a client is used by one thread at a time; `get` blocks, so call it from the blocking
// pool or another thread that may wait on the network. Different clients run in parallel.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zentravo::platform {

struct HttpHeader {
  std::string name;
  std::string value;
  // A credential: its value never appears in an error text or any log, and the client wipes its own
  // copies once the request ends.
  bool sensitive = false;
};

struct HttpClientOptions {
  std::string user_agent;
  std::chrono::milliseconds time_limit{30000};
  std::size_t body_limit = std::size_t{1} << 20;
};

struct HttpResponse {
  long status = 0;
  std::string status_text;          // the reason phrase of the status line, often empty over HTTP/2
  std::vector<HttpHeader> headers;  // the final response's header fields, in the order received
  std::string body;
  // Set when the response's status and headers arrived but its body could not be read whole (the time
  // limit, a broken connection, a body over the limit). `status` is still the status received.
  std::optional<std::string> body_error;
};

class HttpClient {
 public:
  // Fails only when libcurl cannot be initialised or refuses a setting; the text says which.
  static Result<HttpClient> create(HttpClientOptions options);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // One GET with the given extra headers and no body. A failure before a response's head arrived
  // (connection, TLS, the time limit, an invalid header) is an error whose text is libcurl's description
  // or ours. A stop request made through `stop` ends the request within about a second with "the request
  // was abandoned"; the connection is released either way.
  Result<HttpResponse> get(std::string_view url, std::span<const HttpHeader> headers,
                           std::stop_token stop = {});

  // The same for any method, with `body` sent as it is (set its content type among `headers`).
  Result<HttpResponse> send(std::string_view method, std::string_view url,
                            std::span<const HttpHeader> headers, std::optional<std::string_view> body,
                            std::stop_token stop = {});

  // Takes each piece of a downloaded body as it arrives, with the size the response announced (none
  // when it announced none, as a chunked response does). An error ends the download with its text.
  using BodyReceiver =
      std::function<Result<void>(std::string_view piece, std::optional<std::uint64_t> announced_size)>;

  // A GET whose body is handed to `receive` piece by piece instead of being kept, for files too large to
  // hold in memory; `body_limit` does not apply (the receiver decides). Only a 2xx response's body is
  // handed over: another status ends the transfer at once and is returned as it is. A body cut short
  // (the time limit, a broken connection) is an error, as are the failures `get` reports.
  Result<long> download(std::string_view url, std::span<const HttpHeader> headers,
                        const BodyReceiver& receive, std::stop_token stop = {});

 private:
  struct Handle;
  explicit HttpClient(std::unique_ptr<Handle> handle);
  Result<HttpResponse> exchange(std::string_view method, std::string_view url,
                                std::span<const HttpHeader> headers, std::optional<std::string_view> body,
                                std::stop_token stop, const BodyReceiver* receiver);
  std::unique_ptr<Handle> handle_;
};

}  // namespace zentravo::platform

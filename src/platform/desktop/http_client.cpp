#include "platform/desktop/http_client.hpp"

#include <curl/curl.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "common/unique_handle.hpp"
#include "platform/desktop/http_fields.hpp"
#include "platform/desktop/network_overrides.hpp"
#include "platform/desktop/root_certificates.hpp"

namespace zentravo::platform {

namespace {

// Always reached directly, whatever proxy the environment names.
constexpr std::string_view kLoopbackHosts = "localhost,127.0.0.1,::1";

Result<void> ensure_curl_initialised() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return fail(std::string("could not initialise libcurl: ") + curl_easy_strerror(code));
  return {};
}

// Setting CURLOPT_NOPROXY replaces libcurl's reading of no_proxy/NO_PROXY, so the environment's own
// exclusions are carried over after the loopback hosts. "*" alone means "no proxy for anyone" to libcurl
// and would lose that meaning inside a list.
std::string no_proxy_list() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list(kLoopbackHosts);
  if (env != nullptr && *env != '\0') {
    std::string_view value(env);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t");
    if (first != std::string_view::npos && value.substr(first, last - first + 1) == "*") return "*";
    list += ",";
    list += value;
  }
  return list;
}

void wipe(std::string& text) {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

using CurlList = UniqueHandle<curl_slist, curl_slist_free_all>;

// Appends a copy of `line`; false when libcurl had no memory for it, the list unchanged.
bool append_line(CurlList& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (grown == nullptr) return false;
  // A list keeps its first item as its head: only an empty one gets a new head.
  if (!list) list.reset(grown);
  return true;
}

struct HeaderList {
  CurlList list;
  bool sensitive = false;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  // The list itself is freed after this body: its secret lines are wiped first.
  ~HeaderList() {
    if (sensitive) {
      for (curl_slist* item = list.get(); item != nullptr; item = item->next)
        explicit_bzero(item->data, strlen(item->data));
    }
  }
};

// What one transfer collects through libcurl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  std::size_t body_limit = 0;
  std::string body;
  bool body_over_limit = false;
  bool head_complete = false;  // the final (non-1xx) response's status line and headers arrived
  std::string status_text;
  std::vector<HttpHeader> headers;
  std::stop_token stop;
  bool abandoned = false;
  // A download's receiver and how it ended the transfer, when it did.
  const HttpClient::BodyReceiver* receiver = nullptr;
  std::optional<std::string> receiver_error;
  bool other_status = false;  // a download answered with a status other than 2xx
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) transfer->head_complete = true;
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx response's fields are not the final response's.
    transfer->headers.clear();
    transfer->status_text.clear();
    const auto code_start = line.find(' ');
    const auto text_start =
        code_start == std::string_view::npos ? code_start : line.find(' ', code_start + 1);
    if (text_start != std::string_view::npos)
      transfer->status_text = std::string(line.substr(text_start + 1));
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    transfer->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return n;
}

// A download's piece goes to its receiver; returning less than the piece ends the transfer.
std::size_t hand_over(Transfer& transfer, std::string_view piece) {
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    transfer.other_status = true;
    return 0;
  }
  curl_off_t announced = -1;
  curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  std::optional<std::uint64_t> total;
  if (announced >= 0) total = static_cast<std::uint64_t>(announced);
  if (auto taken = (*transfer.receiver)(piece, total); !taken) {
    transfer.receiver_error = std::move(taken.error().text);
    return 0;
  }
  return piece.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (transfer->receiver != nullptr) return hand_over(*transfer, std::string_view(data, n));
  if (n > transfer->body_limit - transfer->body.size()) {
    transfer->body_over_limit = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  transfer->body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->stop.stop_requested()) {
    transfer->abandoned = true;
    return 1;
  }
  return 0;
}

// The request's headers as libcurl takes them; a sensitive one leaves no copy behind but the list's own,
// which the list wipes when it goes.
Result<void> append_headers(HeaderList& list, std::span<const HttpHeader> headers) {
  for (const HttpHeader& header : headers) {
    if (!is_http_token(header.name)) return fail("invalid HTTP header name");
    if (!is_valid_header_value(header.value)) return fail("invalid value for the " + header.name + " header");
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = header.name + (header.value.empty() ? ";" : ": " + header.value);
    const bool appended = append_line(list.list, line.c_str());
    if (header.sensitive) {
      list.sensitive = true;
      wipe(line);
    }
    if (!appended) return fail("out of memory for the request headers");
  }
  return {};
}

// The handle outlives the call that performed it; none of its pointers may keep naming that call's locals.
void forget_call_pointers(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
}

// The response of a performed transfer. A failure after the head arrived keeps the head, with the
// failure as the body's error; one before it is the result.
Result<HttpResponse> finish_response(CURL* curl, CURLcode code, Transfer& transfer,
                                     const char* error_buffer) {
  if (transfer.abandoned) return fail("the request was abandoned");
  if (transfer.receiver_error) return fail(std::move(*transfer.receiver_error));
  HttpResponse response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  response.status_text = std::move(transfer.status_text);
  response.headers = std::move(transfer.headers);
  if (code == CURLE_OK || transfer.other_status) {
    response.body = std::move(transfer.body);
    return response;
  }
  std::string text;
  if (transfer.body_over_limit) {
    text = "the response body is larger than " + std::to_string(transfer.body_limit) + " bytes";
  } else if (error_buffer[0] != '\0') {
    text = error_buffer;
  } else {
    text = curl_easy_strerror(code);
  }
  if (!transfer.head_complete) return fail(std::move(text));
  response.body = std::move(transfer.body);
  response.body_error = std::move(text);
  return response;
}

}  // namespace

struct HttpClient::Handle {
  UniqueHandle<CURL, curl_easy_cleanup> curl;
  HttpClientOptions options;
  char error[CURL_ERROR_SIZE] = {};
  // Only in tests (see network_overrides.hpp): the bundle with the extra root, the host mapping as
  // libcurl takes it, and the mapped names, which must never go through a proxy.
  std::string roots_with_extra;
  CurlList connect_to;
  std::string mapped_hosts;
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  if (auto ready = ensure_curl_initialised(); !ready) return ready.error();
  auto handle = std::make_unique<Handle>();
  handle->options = std::move(options);
  handle->curl.reset(curl_easy_init());
  if (!handle->curl) return fail("could not create a libcurl handle");
  CURL* curl = handle->curl.get();

  const auto overrides = network_overrides();
  std::string_view roots = embedded_root_certificates();
  if (!overrides->extra_root_pem.empty()) {
    handle->roots_with_extra = std::string(roots) + "\n" + overrides->extra_root_pem;
    roots = handle->roots_with_extra;
  }
  for (const auto& [host, port] : overrides->loopback_ports) {
    // "HOST::ADDRESS:PORT": that host on any port is reached at the loopback port.
    const std::string rule = host + "::127.0.0.1:" + std::to_string(port);
    if (!append_line(handle->connect_to, rule.c_str())) return fail("out of memory for the host mapping");
    handle->mapped_hosts += "," + host;
  }
  // libcurl reads the blob while the handle lives; the bundle has static storage, so no copy is needed.
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  const long time_limit_ms = std::max<long>(1, static_cast<long>(handle->options.time_limit.count()));

  // Each setting with the name reported should libcurl refuse it.
  const std::pair<const char*, CURLcode> settings[] = {
      {"error buffer", curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle->error)},
      // Timers without signals: the desktop is multi-threaded.
      {"signals", curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L)},
      {"protocols", curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https")},
      {"redirects", curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L)},
      {"time limit", curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, time_limit_ms)},
      {"user agent", curl_easy_setopt(curl, CURLOPT_USERAGENT, handle->options.user_agent.c_str())},
      // Trust comes from the embedded bundle alone: no file or folder of the machine is consulted.
      {"root certificates", curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob)},
      {"certificate file", curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr)},
      {"certificate folder", curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr)},
      {"proxy root certificates", curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO_BLOB, &blob)},
      {"proxy certificate file", curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, nullptr)},
      {"proxy certificate folder", curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, nullptr)},
      {"peer verification", curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L)},
      {"host verification", curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L)},
      // A tunnel's CONNECT answer must not be taken for the response's own head.
      {"proxy headers", curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)},
      {"progress", curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L)},
      {"host mapping", curl_easy_setopt(curl, CURLOPT_CONNECT_TO, handle->connect_to.get())},
  };
  for (const auto& [name, code] : settings) {
    if (code != CURLE_OK) {
      return fail(std::string("libcurl refused the ") + name + " setting: " + curl_easy_strerror(code));
    }
  }
  return HttpClient(std::move(handle));
}

Result<HttpResponse> HttpClient::get(std::string_view url, std::span<const HttpHeader> headers,
                                     std::stop_token stop) {
  return send("GET", url, headers, std::nullopt, std::move(stop));
}

Result<HttpResponse> HttpClient::send(std::string_view method, std::string_view url,
                                      std::span<const HttpHeader> headers,
                                      std::optional<std::string_view> body, std::stop_token stop) {
  return exchange(method, url, headers, body, std::move(stop), nullptr);
}

Result<long> HttpClient::download(std::string_view url, std::span<const HttpHeader> headers,
                                  const BodyReceiver& receive, std::stop_token stop) {
  auto response = exchange("GET", url, headers, std::nullopt, std::move(stop), &receive);
  if (!response) return response.error();
  if (response->body_error) return fail(std::move(*response->body_error));
  return response->status;
}

Result<HttpResponse> HttpClient::exchange(std::string_view method, std::string_view url,
                                          std::span<const HttpHeader> headers,
                                          std::optional<std::string_view> body, std::stop_token stop,
                                          const BodyReceiver* receiver) {
  if (!is_http_token(method)) return fail("invalid HTTP method");
  if (!handle_) return fail("the HTTP client was moved from");
  CURL* curl = handle_->curl.get();

  HeaderList list;
  if (auto listed = append_headers(list, headers); !listed) return listed.error();

  Transfer transfer;
  transfer.curl = curl;
  transfer.body_limit = handle_->options.body_limit;
  transfer.stop = std::move(stop);
  transfer.receiver = receiver;
  if (transfer.stop.stop_requested()) return fail("the request was abandoned");

  const std::string url_text(url);
  const std::string method_text(method);
  std::string no_proxy = no_proxy_list();
  if (no_proxy != "*") no_proxy += handle_->mapped_hosts;
  handle_->error[0] = '\0';
  const CURLcode settings[] = {
      curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str()),
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L),
      // A body switches the handle to POST; a custom method then names what is really sent.
      body ? curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()))
           : CURLE_OK,
      body ? curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->empty() ? "" : body->data()) : CURLE_OK,
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method == "GET" ? nullptr : method_text.c_str()),
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.list.get()),
      curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str()),
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header),
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer),
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body),
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer),
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress),
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer),
  };
  for (CURLcode code : settings) {
    if (code != CURLE_OK)
      return fail(std::string("could not set up the request: ") + curl_easy_strerror(code));
  }

  const CURLcode code = curl_easy_perform(curl);
  forget_call_pointers(curl);
  return finish_response(curl, code, transfer, handle_->error);
}

}  // namespace zentravo::platform

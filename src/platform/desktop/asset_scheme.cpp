/*
 * Answers the web view's requests for the application's own addresses, either with an embedded
 * asset or, under the stream path, with a body supplied later. Registration gives the web context
 * a state object, which comes back to the request handler as its callback data. The handler tries
 * the address as a stream request first; otherwise it draws a nonce, resolves the address to a
 * table entry with its headers and sends that through a memory stream. Requests that cannot be
 * served end with an error text instead of an HTTP status.
 */
#include "platform/desktop/asset_scheme.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstdio>

#include "common/unique_handle.hpp"
#include "platform/desktop/embedded_assets.hpp"
#include "platform/desktop/gobject_ptr.hpp"
#include "platform/desktop/webview_host.hpp"
#include "platform/desktop/webview_random.hpp"

namespace zentravo::platform {
namespace {

// Has to stay the host inside `kAppOrigin`, since stream requests are matched by that prefix and
// assets by this name.
constexpr std::string_view kHost = "localhost";

// One instance serves all requests of the web context it was registered on, and its shared pointer
// keeps the application alive for as long as the registration lasts.
struct SchemeState {
  std::shared_ptr<App> app;
  StreamRequestHandler stream;
};

using ErrorPtr = UniqueHandle<GError, g_error_free>;

void finish_with_error(WebKitURISchemeRequest* request, const std::string& text) {
  ErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// A request answered later: it is answered exactly once, with an error if whoever held it let go unanswered.
class HeldRequest {
 public:
  // Takes its own reference, so the request survives after the scheme callback has returned
  // without answering it.
  explicit HeldRequest(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  // A copy would hold the same request and its destructor would answer it again, so holders share
  // one object through a shared pointer instead.
  HeldRequest(const HeldRequest&) = delete;
  HeldRequest& operator=(const HeldRequest&) = delete;
  ~HeldRequest() {
    if (request_) finish_with_error(request_.get(), "the stream closed");
  }

  // The first call answers and lets go of the request; later calls find it gone and drop their
  // body.
  void answer(std::string body) {
    if (!request_) return;
    // Read before the move below, which leaves `body` with an unspecified size.
    const gsize size = body.size();
    // The string moves to the heap because the bytes borrow its buffer without copying. The
    // callback deletes it when the last reference to the bytes goes, which may be well after this
    // method returns.
    auto* owned = new std::string(std::move(body));
    UniqueHandle<GBytes, g_bytes_unref> bytes(g_bytes_new_with_free_func(
        owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
    GobjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GobjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), "application/octet-stream");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request_.get(), response.get());
    // Marks the request as answered, so the destructor stays silent.
    request_.reset();
  }

 private:
  GobjectPtr<WebKitURISchemeRequest> request_;
};

// The page's open request for channel messages with bytes; true when the address was one.
bool take_stream_request(WebKitURISchemeRequest* request, const SchemeState& state) {
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = std::string(kAppOrigin) + std::string(kStreamPath);
  if (!uri.starts_with(prefix)) return false;
  const std::string_view token = uri.substr(prefix.size());
  // A std::function must be copyable and the held request is not, so the answering function
  // captures a shared pointer. When its last copy goes unanswered, the destructor ends the
  // request.
  auto held = std::make_shared<HeldRequest>(request);
  if (!state.stream || !state.stream(token, [held](std::string body) { held->answer(std::move(body)); })) {
    finish_with_error(request, "no such stream");
  }
  return true;
}

void handle_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<SchemeState*>(data);
  if (take_stream_request(request, *state)) return;
  // Declared outside the try block so that success, refusal and a caught exception all reach the
  // single check below. Exceptions are turned into error texts because they must not unwind into
  // the C library that calls this handler.
  Result<AssetResponse> served = fail("the asset could not be served");
  try {
    // A fresh nonce per page load: a nonce seen in one page tells nothing about the next.
    auto nonce = random_base64(16);
    if (!nonce) {
      finish_with_error(request, nonce.error().text);
      return;
    }
    served = serve_asset(webkit_uri_scheme_request_get_uri(request), state->app->context(), *nonce);
  } catch (const std::exception& e) {
    served = fail(e.what());
  }
  if (!served) {
    finish_with_error(request, served.error().text);
    return;
  }

  const auto& asset = *served;
  // The table lives as long as the program, so the stream reads it in place.
  GobjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      asset.body.data(), static_cast<gssize>(asset.body.size()), nullptr));
  GobjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  // The bare media type goes here, while the "Content-Type" header from `serve_asset` keeps its
  // parameters.
  webkit_uri_scheme_response_set_content_type(response.get(), asset.media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : asset.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

// Works on the address alone and touches no web view object: parse, check the origin, look up the
// path, then build the headers. The returned body is a view into the asset table, not a copy.
Result<AssetResponse> serve_asset(std::string_view uri, const AppContext& context, const std::string& nonce) {
  ErrorPtr error;
  UniqueHandle<GUri, g_uri_unref> parsed(
      g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, error.out()));
  if (!parsed) return fail(std::string("not a valid address: ") + error->message);
  const char* host = g_uri_get_host(parsed.get());
  const bool ours = g_uri_get_scheme(parsed.get()) == kAppScheme && host && host == kHost &&
                    g_uri_get_port(parsed.get()) == -1 && !g_uri_get_userinfo(parsed.get());
  std::string path = g_uri_get_path(parsed.get());
  if (!ours) return fail("not an address of this application: " + std::string(uri));

  // The bare origin, with or without its slash, opens the start page.
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedAsset* asset = find_embedded_asset(path);
  if (!asset) return fail("no such file: " + path);

  AssetResponse out;
  out.path = path;
  out.body = asset->bytes;
  const std::string_view type = asset_media_type(path);
  // "text/html; charset=utf-8" becomes "text/html", which the comparison below relies on. Without
  // a semicolon `find` gives npos and the whole type is kept.
  out.media_type = std::string(type.substr(0, type.find(';')));
  out.headers.emplace_back("Content-Type", std::string(type));
  out.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // The policy governs documents, so other assets go out without it; an empty policy adds no
  // header at all.
  if (out.media_type == "text/html" && !context.content_security_policy.empty()) {
    out.headers.emplace_back(
        "Content-Security-Policy",
        complete_content_security_policy(context.content_security_policy, context.script_hashes, nonce));
  }
  return out;
}

void register_asset_scheme(WebKitWebContext* web_context, std::shared_ptr<App> app,
                           StreamRequestHandler stream) {
  const std::string scheme(kAppScheme);
  // The context owns the state from here on and deletes it through the last argument.
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), handle_request,
                                         new SchemeState{std::move(app), std::move(stream)},
                                         [](gpointer data) { delete static_cast<SchemeState*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace zentravo::platform

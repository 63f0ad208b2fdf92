/*
 * Turns an access token into a user id by asking the backend, and an origin with a user id into
 * one key text. The URL and token are checked before a client exists; the answer then passes in
 * turn through transport, status, body and reader checks, and the first failure ends the call.
 * Both body parsers share one reader and differ only in the record names they hand it. The user id
 * is checked after reading, and again when the key is made, since a caller may bring its own.
 */
#include "backend/session_check.hpp"

#include <string.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <utility>

#include "backend/backend_url.hpp"
#include "common/identifier.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "platform/desktop/http_client.hpp"

namespace zentravo::backend {

namespace {

constexpr std::string_view kUserIdLabel = "authenticated user ID";
constexpr std::size_t kUserIdLimit = 512;
constexpr std::size_t kAccessTokenLimit = 32768;

// Both records are objects; an array is not taken for a positional form of them, since the backend
// never writes one.
Result<void> require_object(const JsonValue& value, std::string_view record) {
  if (value.is_object()) return {};
  return json_invalid_type(value, "struct " + std::string(record));
}

// Reads the two levels with nested field tables: the outer table's callback runs the inner one on
// the session object, whose callback stores the id in `user_id`. The callbacks capture that local
// by reference, so both tables must be used before this function returns. An absent session runs
// no callback and leaves the id empty, which means signed out and is not an error.
Result<std::optional<std::string>> read_session_document(std::string_view body, std::string_view record,
                                                         std::string_view session_record) {
  auto document = parse_json(body);
  if (!document) return document.error();
  if (auto object = require_object(*document, record); !object) return object.error();

  std::optional<std::string> user_id;
  const std::array<JsonField, 1> session_fields = {JsonField{
      "userId", Presence::required, PositionalEnd::allowed, [&](const JsonValue& value) -> Result<void> {
        auto text = read_json_string(value);
        if (!text) return text.error();
        user_id = std::move(*text);
        return {};
      }}};
  const std::array<JsonField, 1> fields = {JsonField{
      "session", Presence::optional, PositionalEnd::allowed, [&](const JsonValue& value) -> Result<void> {
        // A null session is a valid signed-out answer, so it must be handled before the object
        // check, which would refuse it.
        if (value.is_null()) {
          user_id.reset();
          return {};
        }
        if (auto object = require_object(value, session_record); !object) return object.error();
        return read_json_struct(value, session_record, session_fields);
      }}};
  if (auto read = read_json_struct(*document, record, fields); !read) return read.error();
  return user_id;
}

// explicit_bzero is used because an ordinary memset of a dying buffer may be optimised away. The
// bytes are cleared before clear(), after which size() would be 0 and nothing would be
// overwritten.
void wipe(std::string& text) {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace

Result<std::optional<std::string>> parse_principal_session_response(std::string_view body) {
  return read_session_document(body, "PrincipalSessionResponse", "PrincipalSession");
}

Result<std::optional<std::string>> parse_session_response(std::string_view body) {
  return read_session_document(body, "SessionResponse", "SessionUser");
}

Result<VerifiedSession> verify_desktop_session(std::string_view api_base_url, std::string_view access_token,
                                               std::string_view user_agent, SessionBodyReader read_body,
                                               const SessionCheckOptions& options) {
  auto origin = validate_backend_url(api_base_url);
  if (!origin) return origin.error();
  auto token = validate_identifier(access_token, "access token", kAccessTokenLimit);
  if (!token) return token.error();

  boost::urls::url target;
  {
    auto base = boost::urls::parse_uri(*origin);
    auto reference = boost::urls::parse_relative_ref("api/auth/session");
    if (!base || !reference || !boost::urls::resolve(*base, *reference, target)) {
      return fail("could not build the session verification URL");
    }
  }

  auto client = platform::HttpClient::create({.user_agent = std::string(user_agent),
                                              .time_limit = options.time_limit,
                                              .body_limit = kSessionBodyLimit});
  if (!client) return fail("could not prepare session verification: " + client.error().text);

  std::array<platform::HttpHeader, 1> headers = {
      platform::HttpHeader{.name = "Authorization", .value = "Bearer " + *token, .sensitive = true}};
  // The header now holds its own copy of the token, so this one is no longer needed while the
  // request blocks.
  wipe(*token);
  auto response = client->get(target.buffer(), headers, options.stop);
  // Wiped before the response is examined, so each return below happens with the header's token
  // already cleared.
  wipe(headers[0].value);
  if (!response) return fail("could not verify the desktop session: " + response.error().text);
  // Any status outside 200 to 299 is a refusal, a redirect such as 302 included.
  if (response->status < 200 || response->status > 299) {
    return fail("the backend rejected the desktop session (HTTP " + std::to_string(response->status) + ")");
  }
  if (response->body_error) return fail("the backend returned an invalid session: " + *response->body_error);

  auto user_id = read_body(response->body);
  if (!user_id) {
    return fail(
        "the backend returned an invalid session: " +
        (options.show_reader_error ? user_id.error().text : std::string("error decoding response body")));
  }
  // Two layers are told apart here: the outer result says whether the body could be read, the
  // inner optional whether anyone is signed in.
  if (!*user_id) return fail("the backend session is signed out");
  auto checked = validate_identifier(**user_id, kUserIdLabel, kUserIdLimit);
  if (!checked) return checked.error();
  return VerifiedSession{.origin = std::move(*origin), .user_id = std::move(*checked)};
}

Result<std::string> encode_terminal_principal(std::string_view origin, std::string_view user_id) {
  auto checked = validate_identifier(user_id, kUserIdLabel, kUserIdLimit);
  if (!checked) return checked.error();
  // The key must stay a valid JSON text; a body's strings are always valid UTF-8, so only a caller's
  // own bytes could break this.
  if (!is_valid_utf8(*checked)) return fail(std::string(kUserIdLabel) + " is invalid");
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);

  std::string key = "[";
  append_json_string(key, origin);
  key += ",";
  append_json_string(key, *checked);
  key += "]";
  return key;
}

}  // namespace zentravo::backend

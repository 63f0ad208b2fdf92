#pragma once
// Ties the desktop to a signed-in account of the backend: `verify_desktop_session` proves that an access
// token belongs to a live session of an allowed backend and yields its user id; `encode_terminal_principal`
// turns the backend origin and that user id into the principal key, the one text by which terminals,
// the terminal runtime and the device link recognise an account (always compared byte for byte).
//
// Thread affinity: `verify_desktop_session` blocks on the network (run it on the blocking pool, holding
// no lock); everything else is pure and runs on any thread.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zentravo::backend {

inline constexpr std::string_view kTerminalPrincipalUserAgent =
    "Zentravo Desktop terminal principal verifier";
inline constexpr std::string_view kDeviceLinkUserAgent = "Zentravo Desktop Device Link";

// The session body can be at most this long; a real one is a few hundred bytes.
inline constexpr std::size_t kSessionBodyLimit = std::size_t{1} << 20;

// The signed-in user's id as written in the body (not yet checked), or none when signed out. The body
// must be one JSON object; `session` (an object or null, absent meaning null) and, inside it, `userId`
// (a string, required) may each appear once; other members may hold anything and repeat. The error's
// text is the reader's own; `verify_desktop_session` passes it on only when asked to.
using SessionBodyReader = Result<std::optional<std::string>> (*)(std::string_view body);

// The terminal caller's record (`PrincipalSessionResponse` with `PrincipalSession`).
Result<std::optional<std::string>> parse_principal_session_response(std::string_view body);
// The device link's record (`SessionResponse` with `SessionUser`): the same document and rules.
Result<std::optional<std::string>> parse_session_response(std::string_view body);

struct VerifiedSession {
  std::string origin;   // the checked backend URL: origin text followed by "/"
  std::string user_id;  // trimmed
};

struct SessionCheckOptions {
  // The whole request, from connecting to the last byte of the body.
  std::chrono::milliseconds time_limit{10000};
  // Requested when the calling task is dropped: the request ends and its connection is released.
  std::stop_token stop;
  // The device link shows the reader's own description of a body it could not read; the terminal caller
  // shows only "error decoding response body".
  bool show_reader_error = false;
};

// Checks the URL and the token (no request is made when either fails), sends GET
// "{origin}api/auth/session" with "Authorization: Bearer {token}" and `user_agent`, follows no redirect,
// and reads the body with `read_body`. Fails with the first failing step's text.
Result<VerifiedSession> verify_desktop_session(
    std::string_view api_base_url, std::string_view access_token, std::string_view user_agent,
    SessionBodyReader read_body = &parse_principal_session_response, const SessionCheckOptions& options = {});

// `["{origin without trailing /}","{trimmed user id}"]`, both JSON strings, no white space.
Result<std::string> encode_terminal_principal(std::string_view origin, std::string_view user_id);

}  // namespace zentravo::backend

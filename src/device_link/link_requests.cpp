/*
 * Builds and reads the plain data needed before the link socket opens, handing failures back as
 * results. link_socket_url chains its steps: check the origin and the id, join the fixed path with
 * join_backend_path, swap the HTTP scheme for its socket counterpart and append the id through
 * form_encode. The registration functions deal with the JSON of the exchange that yields that id.
 * No state is kept between calls.
 */
#include "device_link/link_requests.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "backend/backend_url.hpp"
#include "common/identifier.hpp"
#include "common/json_reader.hpp"

namespace zentravo::device_link {
namespace {

constexpr std::string_view kSocketUrlFailure = "could not build the Device Link URL";

// The bytes that form encoding leaves as they are; a space becomes "+", everything else "%XX". The
// backend reads the query as a form, so an id with "+", "&" or "=" must reach it unchanged.
constexpr boost::urls::grammar::lut_chars kFormUnreserved =
    boost::urls::grammar::alnum_chars + boost::urls::grammar::lut_chars("*-._");

// With spaces sent as plus signs and a literal plus escaped, "a b+c" becomes "a+b%2Bc", so the two
// stay distinct.
std::string form_encode(std::string_view text) {
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return boost::urls::encode(text, kFormUnreserved, options);
}

}  // namespace

// The join follows the standard URL resolution rules: base path "/app/" with "api/x" gives
// "/app/api/x", while a base path of "/app" would lose its last segment and give "/api/x".
Result<std::string> join_backend_path(std::string_view base, std::string_view relative) {
  auto parsed_base = boost::urls::parse_uri(base);
  if (!parsed_base) return fail(parsed_base.error().message());
  auto parsed_ref = boost::urls::parse_relative_ref(relative);
  if (!parsed_ref) return fail(parsed_ref.error().message());
  boost::urls::url joined;
  auto resolved = boost::urls::resolve(*parsed_base, *parsed_ref, joined);
  if (!resolved) return fail(resolved.error().message());
  return std::string(joined.buffer());
}

nlohmann::json registration_body(std::string_view installation_id, const DeviceDescriptor& device) {
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  nlohmann::json body = nlohmann::json::object();
  body["installationId"] = std::string(installation_id);
  body["kind"] = "desktop";
  body["name"] = device.name;
  body["platform"] = std::string(device_platform_text(device.platform));
  body["arch"] = optional_text(device.arch);
  body["appLine"] = std::string(app_line_text(device.app_line));
  body["appVersion"] = device.app_version;
  body["channel"] = optional_text(device.channel);
  return body;
}

Result<std::string> read_registration_reply(std::string_view body) {
  // Malformed JSON and a reply of the wrong shape both leave through this helper, so callers see
  // the same prefix for either.
  auto invalid = [](const Error& e) { return fail("invalid registration reply: " + e.text); };
  auto parsed = parse_json(body);
  if (!parsed) return invalid(parsed.error());
  std::string device_id;
  const JsonField fields[] = {
      {"deviceId", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(device_id, read_json_string(v)); }},
  };
  auto read = read_json_struct(*parsed, "RegisterResponse", fields);
  if (!read) return invalid(read.error());
  return device_id;
}

Result<std::string> link_socket_url(std::string_view origin, std::string_view device_id) {
  auto base = backend::validate_backend_url(origin);
  if (!base) return base.error();
  // The id encoded further down is the value this check returns, not the raw argument.
  auto id = validate_identifier(device_id, "device ID", 200);
  if (!id) return id.error();
  auto joined = join_backend_path(*base, "api/devices/ws");
  if (!joined) return fail(std::string(kSocketUrlFailure));
  auto parsed = boost::urls::parse_uri(*joined);
  if (!parsed) return fail(std::string(kSocketUrlFailure));
  // An owned copy, because the parsed view only refers to the text in `joined` and cannot be
  // edited.
  boost::urls::url url = *parsed;

  const std::string scheme(url.scheme());
  std::string_view socket_scheme;
  if (scheme == "https") {
    socket_scheme = "wss";
  } else if (scheme == "http") {
    socket_scheme = "ws";
  } else {
    return fail("`" + scheme + "` is not a Device Link scheme");
  }
  // The URL setters report rejected input by throwing; catching it here keeps every failure of
  // theirs inside the Result.
  try {
    url.set_scheme(socket_scheme);
    std::string query(url.encoded_query());
    if (!query.empty()) query += "&";
    query += "deviceId=" + form_encode(*id);
    // The pair is already encoded. The plain-text setter would escape its percent signs again and
    // turn "%2B" into "%252B".
    url.set_encoded_query(query);
  } catch (const std::exception&) {
    return fail(std::string(kSocketUrlFailure));
  }
  return std::string(url.buffer());
}

}  // namespace zentravo::device_link

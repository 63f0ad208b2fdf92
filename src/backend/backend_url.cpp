/*
 * Reduces a backend address to its bare origin, or refuses it. The text is parsed as a URI,
 * stripped of nothing silently except letter case, a lone "/" and a default port, and matched by
 * scheme and host against a fixed list. The result is then built anew from the checked pieces, so
 * only scheme, host and port reach it.
 */
#include "backend/backend_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/identifier.hpp"
#include "common/text.hpp"

namespace zentravo::backend {
namespace {

// True only for a real subdomain. For "zentravo.com", "a.zentravo.com" passes because index 14 -
// 12 - 1 = 1 holds a dot, while "notzentravo.com" has a "t" there. The length test comes first: it
// keeps the index in range and refuses a bare ".zentravo.com".
bool ends_with_label_of(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

Result<std::string> validate_backend_url(std::string_view text) {
  auto trimmed = validate_identifier(text, "backend URL", 2048);
  if (!trimmed) return trimmed.error();
  auto parsed = boost::urls::parse_uri(*trimmed);
  if (!parsed) return fail("backend URL is invalid");
  const boost::urls::url_view url = *parsed;
  const std::string path = url.path();
  if (!url.user().empty() || !url.password().empty() || url.has_query() || url.has_fragment() ||
      !(path.empty() || path == "/")) {
    return fail("backend URL must be an origin without credentials, path, query, or fragment");
  }
  if (!url.has_authority() || url.encoded_host().empty()) return fail("backend URL host is missing");
  // Only plain host names and addresses: a percent-escaped host would compare differently here than
  // where the request is finally sent.
  if (url.encoded_host().find('%') != boost::core::string_view::npos) return fail("backend URL is invalid");

  const std::string scheme = ascii_lowercase(std::string(url.scheme()));
  std::string host = ascii_lowercase(std::string(url.encoded_host()));
  std::string compared = host;
  if (url.host_type() == boost::urls::host_type::ipv6) {
    // Every spelling of the IPv6 loopback, such as "[0:0:0:0:0:0:0:1]", becomes one text. Other
    // IPv6 addresses get a marker that no allowed host equals.
    compared = url.host_ipv6_address() == boost::urls::ipv6_address::loopback() ? "::1" : "[ipv6]";
    host = url.host_ipv6_address() == boost::urls::ipv6_address::loopback() ? "[::1]" : host;
  }

  bool allowed = false;
  if (scheme == "http") {
    allowed = compared == "localhost" || compared == "127.0.0.1" || compared == "::1";
  } else if (scheme == "https") {
    const std::string maker(kMakerDomain);
    // The maker's domain counts itself and its subdomains; the serverless domain counts through
    // its subdomains alone.
    allowed = compared == maker || ends_with_label_of(compared, maker) ||
              ends_with_label_of(compared, kServerlessDomain);
  }
  if (!allowed) return fail("backend URL is outside the desktop allowlist");

  std::string out = scheme + "://" + host;
  if (url.has_port() && !url.port().empty()) {
    // Read the digits here: the parser's number wraps ports above 65535.
    const auto digits = url.port();
    unsigned long port = 0;
    for (char c : digits) {
      port = port * 10 + static_cast<unsigned long>(c - '0');
      // Tested after each digit, so a long run of digits is refused before the number can
      // overflow: "65536" stops at its fifth digit.
      if (port > 65535) return fail("backend URL is invalid");
    }
    const bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
    if (!default_port) out += ":" + std::to_string(port);
  }
  out += "/";
  return out;
}

}  // namespace zentravo::backend

#include "shell/access_control.hpp"

#include <algorithm>
#include <boost/url.hpp>
#include <charconv>

namespace zentravo::shell {
namespace {

using platform::Origin;
using platform::ScopeRef;
namespace urls = boost::urls;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z');
}

// A host name as a browser and a resolver agree on it: lower-case letters, digits and inner hyphens in
// non-empty labels. Refused on purpose: a trailing dot (the same host to DNS, a different one to an exact
// comparison), percent-escapes and underscores (decoded or tolerated differently by different parsers),
// and a last label that is numeric or hexadecimal, which a browser reads as an IPv4 address
// ("127.1", "0x7f.1") while an RFC 3986 parser sees a name.
bool is_plain_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::string_view last;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    const auto label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return is_alnum(c) || c == '-'; }))
      return false;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (std::all_of(last.begin(), last.end(), is_digit)) return false;
  if (last.size() >= 2 && last[0] == '0' && last[1] == 'x') return false;
  return true;
}

std::optional<std::string> canonical_address(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = urls::parse_ipv6_address(host.substr(1, host.size() - 2));
    if (!v6) return std::nullopt;
    return "[" + v6->to_string() + "]";
  }
  if (auto v4 = urls::parse_ipv4_address(host)) return v4->to_string();
  return std::nullopt;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// A port text of 1 to 5 digits naming 1..65535; anything else (empty, signs, zero, overflow) is refused.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), is_digit))
    return std::nullopt;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool is_scheme(std::string_view s) {
  if (s.empty() || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.'; });
}

// Where a URL will be connected to: scheme, host in the form patterns keep, and port as written.
struct UrlTarget {
  std::string scheme;
  std::string host;
  bool host_is_name = false;
  std::optional<std::uint16_t> port;
};

// Bytes a browser or libcurl read differently: white space and controls are dropped by a browser but
// cut at or kept by libcurl, a backslash ends the host for a browser but not for libcurl, and bytes
// outside ASCII become another name after international-name mapping.
bool has_ambiguous_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte >= 0x7f || c == '\\';
  });
}

// Splits an absolute URL by hand so that the host compared is the text that will be connected to: the
// authority runs from "//" to the first "/", "?" or "#", exactly as a browser and libcurl end it.
// Boost.URL must read the same authority and a path that is empty or starts with "/": it once took
// "127.0.0.1" as the host of "http://127.0.0.1.attacker.example/" and left the rest as a path, which
// libcurl would have connected to as a whole name. nullopt for anything unusual.
std::optional<UrlTarget> split_target(std::string_view text) {
  if (has_ambiguous_byte(text)) return std::nullopt;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  UrlTarget out;
  out.scheme = lower(text.substr(0, colon));
  if (!is_scheme(out.scheme)) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

  auto parsed = urls::parse_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->encoded_authority() != authority) return std::nullopt;
  const std::string_view path = parsed->encoded_path();
  if (!path.empty() && !path.starts_with('/')) return std::nullopt;

  // Userinfo is the classic way to make one host read like another ("https://zentravo.com@evil.com");
  // no URL the page legitimately fetches or opens carries it. Escapes in the host decode differently
  // in different parsers.
  if (authority.find_first_of("@%") != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  const auto port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && authority.find(']', port_colon) == std::string_view::npos) {
    host = authority.substr(0, port_colon);
    out.port = parse_port(authority.substr(port_colon + 1));
    if (!out.port) return std::nullopt;
  }
  const std::string host_lower = lower(host);
  if (auto address = canonical_address(host_lower)) {
    out.host = *address;
  } else if (is_plain_host_name(host_lower)) {
    out.host = host_lower;
    out.host_is_name = true;
  } else {
    return std::nullopt;
  }
  return out;
}

// Window and webview labels: "*" matches any run of characters, everything else itself.
bool label_glob_matches(std::string_view pattern, std::string_view label) {
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string refusal(std::string_view full_name) {
  return "Command " + std::string(full_name) + " not allowed by ACL";
}

}  // namespace

// Written by hand rather than with Boost.URL: "http://localhost:*" is not a URI (a port is digits), and
// the pattern grammar is small enough that refusing everything outside it is simpler than adapting one.
Result<UrlPattern> parse_url_pattern(std::string_view text) {
  const auto bad = [&] { return fail("invalid URL pattern: " + std::string(text)); };
  UrlPattern out;
  out.text = std::string(text);

  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return bad();
  out.scheme = lower(text.substr(0, sep));
  if (!is_scheme(out.scheme)) return bad();

  std::string_view rest = text.substr(sep + 3);
  if (rest.find_first_of("?#@\\") != std::string_view::npos) return bad();
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && rest.substr(slash) != "/") return bad();

  std::string_view host = authority;
  std::optional<std::string_view> port_text;
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }

  const std::string host_lower = lower(host);
  if (host_lower == "*") {
    out.host_kind = UrlPattern::HostKind::any;
  } else if (host_lower.starts_with("*.")) {
    out.host_kind = UrlPattern::HostKind::subdomain;
    out.host = host_lower.substr(2);
    if (!is_plain_host_name(out.host)) return bad();
  } else if (auto address = canonical_address(host_lower)) {
    out.host = *address;
  } else if (is_plain_host_name(host_lower)) {
    out.host = host_lower;
  } else {
    return bad();
  }

  if (port_text) {
    if (*port_text == "*") {
      out.port_kind = UrlPattern::PortKind::any;
    } else if (auto port = parse_port(*port_text)) {
      // A pattern naming the default port means the same as one naming none.
      if (port != default_port(out.scheme)) {
        out.port_kind = UrlPattern::PortKind::exact;
        out.port = *port;
      }
    } else {
      return bad();
    }
  }
  return out;
}

bool url_pattern_matches(const UrlPattern& pattern, std::string_view text) {
  const auto target = split_target(text);
  if (!target || target->scheme != pattern.scheme) return false;
  const std::string& host = target->host;
  switch (pattern.host_kind) {
    case UrlPattern::HostKind::any:
      break;
    case UrlPattern::HostKind::exact:
      if (host != pattern.host) return false;
      break;
    case UrlPattern::HostKind::subdomain:
      if (!target->host_is_name || host.size() <= pattern.host.size() + 1 || !host.ends_with(pattern.host) ||
          host[host.size() - pattern.host.size() - 1] != '.')
        return false;
      break;
  }

  std::optional<std::uint16_t> port = target->port;
  if (port == default_port(pattern.scheme)) port.reset();
  switch (pattern.port_kind) {
    case UrlPattern::PortKind::any:
      return true;
    case UrlPattern::PortKind::default_only:
      return !port;
    case UrlPattern::PortKind::exact:
      return port == pattern.port;
  }
  return false;
}

std::optional<std::pair<std::string_view, std::string_view>> split_plugin_command(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const std::string_view plugin = rest.substr(0, bar);
  const std::string_view operation = rest.substr(bar + 1);
  if (plugin.empty() || operation.empty() || operation.find('|') != std::string_view::npos)
    return std::nullopt;
  return std::pair{plugin, operation};
}

void AccessControl::allow(std::string plugin, std::string operation, Grant grant) {
  allowed_[OperationKey{std::move(plugin), std::move(operation)}].push_back(std::move(grant));
}

void AccessControl::deny(std::string plugin, std::string operation, Grant grant) {
  denied_[OperationKey{std::move(plugin), std::move(operation)}].push_back(std::move(grant));
}

void AccessControl::add_scope(ScopeRef ref, CommandScope scope) {
  scopes_[ref] = std::move(scope);
}

Result<std::vector<ScopeRef>> AccessControl::check(std::string_view plugin, std::string_view operation,
                                                   std::string_view window_label,
                                                   std::string_view webview_label, Origin origin) const {
  const auto applies = [&](const Grant& g) {
    return g.context == origin && (label_glob_matches(g.window, window_label) ||
                                   (g.webview && label_glob_matches(*g.webview, webview_label)));
  };
  const OperationKey key{std::string(plugin), std::string(operation)};
  const auto refused = [&] { return fail(refusal("plugin:" + key.plugin + "|" + key.operation)); };

  if (auto it = denied_.find(key);
      it != denied_.end() && std::any_of(it->second.begin(), it->second.end(), applies))
    return refused();

  const auto it = allowed_.find(key);
  if (it == allowed_.end()) return refused();
  bool kept = false;
  std::vector<ScopeRef> refs;
  for (const Grant& g : it->second) {
    if (!applies(g)) continue;
    kept = true;
    if (g.scope && std::find(refs.begin(), refs.end(), *g.scope) == refs.end()) refs.push_back(*g.scope);
  }
  if (!kept) return refused();
  return refs;
}

Result<std::vector<ScopeRef>> AccessControl::check_command(std::string_view name,
                                                           std::string_view window_label,
                                                           std::string_view webview_label,
                                                           Origin origin) const {
  if (!name.starts_with("plugin:")) return std::vector<ScopeRef>{};
  const auto parts = split_plugin_command(name);
  if (!parts) return fail(refusal(name));
  return check(parts->first, parts->second, window_label, webview_label, origin);
}

bool AccessControl::scope_admits(std::span<const ScopeRef> refs, std::string_view url) const {
  const auto matches = [&](const UrlPattern& p) { return url_pattern_matches(p, url); };
  bool allowed = false;
  for (ScopeRef ref : refs) {
    const auto it = scopes_.find(ref);
    if (it == scopes_.end()) continue;
    if (std::any_of(it->second.deny.begin(), it->second.deny.end(), matches)) return false;
    allowed = allowed || std::any_of(it->second.allow.begin(), it->second.allow.end(), matches);
  }
  return allowed;
}

}  // namespace zentravo::shell

#pragma once
// Which plug-in operations a page may call, from which window, and the URL scopes that bound the
// operations reaching the network or the user's browser. Built once, then read-only: every function here
// may be called from any thread. The window asks it only through `platform::CommandAccess`.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "platform/desktop/command_access.hpp"

namespace zentravo::shell {

// A URL pattern such as "https://*", "http://localhost:*" or "https://*.zentravo.com".
//
// Host: an exact name or address, "*" for any host, or "*.D" for any subdomain of D at any depth. "*.D"
// does not admit the bare D: a scope that wants both lists the bare origin as an entry of its own.
// Port: ":*" admits any port; no port admits only the scheme's default port (given or left out); a number
// admits that port. Path: only none or "/" is accepted, and both admit every path, query and fragment.
// Anything else (other paths, queries, fragments, userinfo, partial wildcards) is refused when parsing,
// so a pattern never means more than it appears to.
struct UrlPattern {
  enum class HostKind { exact, any, subdomain };
  enum class PortKind { default_only, any, exact };

  std::string text;    // as written
  std::string scheme;  // lower case
  HostKind host_kind = HostKind::exact;
  std::string host;  // lower case; for `subdomain` the parent domain; for IPv6 the canonical "[...]"
  PortKind port_kind = PortKind::default_only;
  std::uint16_t port = 0;
};

Result<UrlPattern> parse_url_pattern(std::string_view text);

// The host compared is the authority's text as written, up to the first "/", "?" or "#", so it is the host
// a browser or libcurl will connect to. False for any URL that is not absolute with an authority, holds
// white space, controls, backslashes or bytes outside ASCII, carries userinfo or escapes in its authority,
// or whose host is not a plain lower-cased-comparable name (letters, digits, inner hyphens, non-empty
// dot-separated labels, no trailing dot, not ending in a numeric label), a dotted-quad IPv4 address or an
// IPv6 address.
bool url_pattern_matches(const UrlPattern& pattern, std::string_view url);

struct Grant {
  platform::Origin context = platform::Origin::local;
  std::string window;                  // label glob: "*" matches any run of characters
  std::optional<std::string> webview;  // label glob
  std::optional<platform::ScopeRef> scope;
};

struct CommandScope {
  std::vector<UrlPattern> allow;
  std::vector<UrlPattern> deny;
};

struct OperationKey {
  std::string plugin;
  std::string operation;
  auto operator<=>(const OperationKey&) const = default;
};

// Splits "plugin:{plugin}|{operation}"; nullopt when the name is not of that form or either part is empty.
std::optional<std::pair<std::string_view, std::string_view>> split_plugin_command(std::string_view name);

class AccessControl final : public platform::CommandAccess {
 public:
  void allow(std::string plugin, std::string operation, Grant grant);
  void deny(std::string plugin, std::string operation, Grant grant);
  void add_scope(platform::ScopeRef ref, CommandScope scope);

  // The scope references of the grants that admit this call of a plug-in operation (empty for an
  // unscoped operation), or the refusal "Command plugin:{plugin}|{operation} not allowed by ACL".
  Result<std::vector<platform::ScopeRef>> check(std::string_view plugin, std::string_view operation,
                                                std::string_view window_label, std::string_view webview_label,
                                                platform::Origin origin) const;

  // The dispatcher's entry: names outside "plugin:" are the application's own commands and pass with no
  // scopes; a "plugin:" name that does not split into plug-in and operation is refused like any other.
  Result<std::vector<platform::ScopeRef>> check_command(std::string_view name, std::string_view window_label,
                                                        std::string_view webview_label,
                                                        platform::Origin origin) const override;

  // True when the URL matches an allow entry of at least one referenced scope and no deny entry of any.
  // No references admit nothing.
  bool scope_admits(std::span<const platform::ScopeRef> refs, std::string_view url) const override;

  const std::map<OperationKey, std::vector<Grant>>& allowed() const { return allowed_; }
  const std::map<platform::ScopeRef, CommandScope>& scopes() const { return scopes_; }

 private:
  std::map<OperationKey, std::vector<Grant>> allowed_;
  std::map<OperationKey, std::vector<Grant>> denied_;
  std::map<platform::ScopeRef, CommandScope> scopes_;
};

}  // namespace zentravo::shell

#include "shell/access_control_table.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/window_queries.hpp"
#include "shell/app_config.hpp"

namespace zentravo::shell {
namespace {

using platform::Origin;
using platform::ScopeRef;

struct PluginGrants {
  std::string_view plugin;
  std::vector<std::string_view> operations;
};

// The main window's local page may use the read-only window and webview queries and the default sets of
// the framework's plug-ins, and of the added plug-ins only what the front end needs. Everything absent is
// refused: among others every window- and webview-changing operation, process exit, the save dialog,
// opening a path or revealing an item, and the deep-link scheme registration.
const PluginGrants kUnscoped[] = {
    {"app",
     {"name", "version", "identifier", "bundle_type", "framework_version", "supports_multiple_windows",
      "register_listener", "remove_listener"}},
    {"deep-link", {"get_current"}},
    {"dialog", {"open", "message"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu",
     {"new",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove_at",
      "items",
      "get",
      "popup",
      "create_default",
      "set_as_app_menu",
      "set_as_window_menu",
      "text",
      "set_text",
      "is_enabled",
      "set_enabled",
      "set_accelerator",
      "set_as_windows_menu",
      "set_as_help_menu",
      "is_checked",
      "set_checked",
      "set_icon"}},
    {"path",
     {"join", "normalize", "resolve", "resolve_directory", "is_absolute", "basename", "dirname", "extname"}},
    {"process", {"restart"}},
    {"resources", {"close"}},
    {"store",
     {"load", "get_store", "get", "set", "delete", "has", "keys", "values", "entries", "length", "clear",
      "reset", "reload", "save"}},
    {"tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_with_as_template", "set_menu", "set_tooltip",
      "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
      "set_show_menu_on_left_click"}},
    {"updater", {"check", "download", "install", "download_and_install"}},
    // Beside the read-only window and webview queries, which are granted as the window answers them.
    {"webview", {"internal_toggle_devtools"}},
    {"window", {"activity_name", "scene_name", "internal_toggle_maximize", "close"}},
};

// Each page-side fetch operation carries a scope of its own, all with the same entries.
constexpr std::string_view kFetchOperations[] = {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel",
                                                 "fetch_cancel_body"};

Grant main_window_grant(std::optional<ScopeRef> scope = std::nullopt) {
  return Grant{.context = Origin::local, .window = "main", .webview = std::nullopt, .scope = scope};
}

CommandScope allow_only(std::initializer_list<std::string> patterns) {
  CommandScope scope;
  // The patterns are constants of this file: one that does not parse is a programming error.
  for (const auto& p : patterns) scope.allow.push_back(parse_url_pattern(p).value());
  return scope;
}

// The opener hands URLs to the user's browser: any https page, and loopback pages over plain http.
CommandScope opener_scope() {
  return allow_only({"https://*", "http://localhost:*", "http://127.0.0.1:*"});
}

// The https backend sources and loopback http sources of the page's connect-src: the maker's domain and
// its subdomains (the download server among them), the serverless host's subdomains, and local backends.
CommandScope fetch_scope() {
  const std::string maker(kMakerDomain);
  const std::string serverless(kServerlessDomain);
  return allow_only({"https://" + maker, "https://*." + maker, "https://*." + serverless,
                     "http://localhost:*", "http://127.0.0.1:*"});
}

}  // namespace

AccessControl build_access_control() {
  AccessControl acl;
  for (const auto& [plugin, operations] : kUnscoped)
    for (std::string_view op : operations)
      acl.allow(std::string(plugin), std::string(op), main_window_grant());
  for (std::string_view op : platform::window_query_names())
    acl.allow("window", std::string(op), main_window_grant());
  for (std::string_view op : platform::webview_query_names())
    acl.allow("webview", std::string(op), main_window_grant());

  acl.allow("opener", "open_url", main_window_grant(kOpenerScope));
  acl.add_scope(kOpenerScope, opener_scope());

  ScopeRef ref = kFirstFetchScope;
  for (std::string_view op : kFetchOperations) {
    acl.allow("http", std::string(op), main_window_grant(ref));
    acl.add_scope(ref, fetch_scope());
    ++ref;
  }
  return acl;
}

}  // namespace zentravo::shell

/*
 * Answers the page's "plugin:..." commands: stores, fetches, links, dialogs, relaunch, paths, and
 * facts about the application and its window. `dispatch_plugin_operation` looks the command up in
 * a fixed table, then runs its body at once on the GTK thread or posts it to the store strand or
 * the network pool, as the table says. A body reads its arguments, calls the shared
 * `PluginServices` and answers through the call's resolver; `run_operation` turns an exception
 * from it into a rejection. `install_plugin_services` must run first: until it has put the
 * services into the desktop's states, dispatch claims no command. It also adds the shutdown steps
 * that flush the stores and cancel the fetches.
 */
#include "shell/plugin_services.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <optional>

#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/desktop/window_queries.hpp"
#include "platform/os/paths.hpp"
#include "shell/access_control.hpp"
#include "shell/deep_link.hpp"
#include "shell/shutdown.hpp"

namespace zentravo::shell {
namespace {

using platform::Invocation;
using platform::Json;
using platform::ResourceId;
using platform::ScopeRef;
using platform::StoreJson;
using Scopes = std::span<const ScopeRef>;

// Where an operation runs: on the GTK thread before dispatch returns, in order with the other store
// operations on the blocking pool, or on the network pool, where a server that never answers holds
// none of the threads that stores and terminal commands need.
enum class RunsOn { gtk, store_queue, network };

using Body = void (*)(PluginServices&, Invocation&, Scopes);

// One row of the table. `name` is compared with the whole command, prefix included, and `body` is
// a plain function pointer, so an operation that needs a parameter takes it as a template
// argument, as `store_action` does.
struct Operation {
  std::string_view name;  // "plugin:{plugin}|{operation}"
  RunsOn runs;
  Body body;
};

// A required string. An absent key and an explicit null give the same missing-key error; a value
// of another type gives an invalid-argument error instead.
Result<std::string> string_arg(const Invocation& call, std::string_view key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return fail(platform::missing_key_error(call.command, key));
  if (!it->is_string()) return fail(platform::invalid_args_error(call.command, key, "expected a string"));
  return it->get<std::string>();
}

// Never fails: a value of the wrong type counts as absent, so the caller's default applies. Use it
// only where a bad value may be ignored.
std::optional<std::string> optional_string_arg(const Invocation& call, std::string_view key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The id of a store or a request, which the page sends back as "rid".
Result<ResourceId> rid_arg(const Invocation& call) {
  auto it = call.args.find("rid");
  if (it == call.args.end() || it->is_null()) return fail(platform::missing_key_error(call.command, "rid"));
  // The range is tested as a signed 64-bit number before the cast narrows it: 4294967295 passes,
  // while -1 and 4294967296 are refused. A number written as 3.0 is a floating-point value and is
  // refused too.
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > UINT32_MAX)
    return fail(platform::invalid_args_error(call.command, "rid", "expected a resource id"));
  return static_cast<ResourceId>(it->get<std::uint64_t>());
}

// Answers with `value` in its own key order; a store's order is what the page wrote.
void resolve_store_json(Invocation& call, const StoreJson& value) {
  call.resolver.resolve_json(write_json(value));
}

// Declares `name` as a result in the enclosing scope and leaves the function with a rejection when
// it holds an error; afterwards the value is `*name`. It expands to two statements and uses a
// variable called `call`, so it belongs at the top level of a body, not under an `if` without
// braces.
#define TRY_ARG(name, expr) \
  auto name = (expr);       \
  if (!name) return call.resolver.reject(name.error().text)

// Stores.

void store_load(PluginServices& services, Invocation& call, Scopes) {
  TRY_ARG(path, string_arg(call, "path"));
  auto auto_save = call.args.find("autoSave");
  // Only a literal false turns automatic saving off. An absent "autoSave", a null or a number such
  // as 100 all leave it on.
  const bool saves = auto_save == call.args.end() || !auto_save->is_boolean() || auto_save->get<bool>();
  auto id = services.stores(*call.app)->load(*path, saves ? platform::AutoSave::yes : platform::AutoSave::no);
  if (!id) return call.resolver.reject(id.error().text);
  call.resolver.resolve(*id);
}

// A path for which `find` has no store is answered with null, not rejected, so the page can tell
// "not loaded" from a failure.
void store_get_store(PluginServices& services, Invocation& call, Scopes) {
  TRY_ARG(path, string_arg(call, "path"));
  auto id = services.stores(*call.app)->find(*path);
  call.resolver.resolve(id ? Json(*id) : Json(nullptr));
}

// The outer result says whether the lookup worked, the optional inside it whether the key is
// there.
void store_get(PluginServices& services, Invocation& call, Scopes) {
  TRY_ARG(rid, rid_arg(call));
  TRY_ARG(key, string_arg(call, "key"));
  auto found = services.stores(*call.app)->get(*rid, *key);
  if (!found) return call.resolver.reject(found.error().text);
  StoreJson answer = {{"exists", found->has_value()}};
  // "value" is added only for a key that exists. A missing key answers {"exists": false}, while a
  // key stored as null answers {"exists": true, "value": null}, so the two stay distinct.
  if (*found) answer["value"] = std::move(**found);
  resolve_store_json(call, answer);
}

void store_set(PluginServices& services, Invocation& call, Scopes) {
  TRY_ARG(rid, rid_arg(call));
  TRY_ARG(key, string_arg(call, "key"));
  auto value = call.args.find("value");
  // An absent "value" is stored as null rather than refused, so the key exists afterwards.
  StoreJson stored = value == call.args.end() ? StoreJson(nullptr) : StoreJson(*value);
  auto set = services.stores(*call.app)->set(*rid, *key, std::move(stored));
  if (!set) return call.resolver.reject(set.error().text);
  call.resolver.resolve(nullptr);
}

void store_delete(PluginServices& services, Invocation& call, Scopes) {
  TRY_ARG(rid, rid_arg(call));
  TRY_ARG(key, string_arg(call, "key"));
  auto removed = services.stores(*call.app)->erase(*rid, *key);
  if (!removed) return call.resolver.reject(removed.error().text);
  call.resolver.resolve(*removed);
}

void store_has(PluginServices& services, Invocation& call, Scopes) {
  TRY_ARG(rid, rid_arg(call));
  TRY_ARG(key, string_arg(call, "key"));
  auto found = services.stores(*call.app)->has(*rid, *key);
  if (!found) return call.resolver.reject(found.error().text);
  call.resolver.resolve(*found);
}

// keys, values, entries and length: views of the whole object.
template <class View>
void store_view(PluginServices& services, Invocation& call, View view) {
  // The shared part of the four views: it fetches the contents by id, rejects on an error and
  // answers with what `view` builds. `contents` is a local, so a view must return a value of its
  // own and not a reference into its argument.
  TRY_ARG(rid, rid_arg(call));
  auto contents = services.stores(*call.app)->contents(*rid);
  if (!contents) return call.resolver.reject(contents.error().text);
  resolve_store_json(call, view(*contents));
}

// For {"a": 1, "b": 2} this answers ["a", "b"]; `store_values` answers [1, 2] in the same order,
// because both walk the object the same way.
void store_keys(PluginServices& services, Invocation& call, Scopes) {
  store_view(services, call, [](const StoreJson& data) {
    StoreJson out = StoreJson::array();
    for (const auto& [key, value] : data.items()) out.push_back(key);
    return out;
  });
}

void store_values(PluginServices& services, Invocation& call, Scopes) {
  store_view(services, call, [](const StoreJson& data) {
    StoreJson out = StoreJson::array();
    for (const auto& [key, value] : data.items()) out.push_back(value);
    return out;
  });
}

// Pairs rather than an object: {"a": 1, "b": 2} becomes [["a", 1], ["b", 2]].
void store_entries(PluginServices& services, Invocation& call, Scopes) {
  store_view(services, call, [](const StoreJson& data) {
    StoreJson out = StoreJson::array();
    for (const auto& [key, value] : data.items()) out.push_back(StoreJson::array({key, value}));
    return out;
  });
}

void store_length(PluginServices& services, Invocation& call, Scopes) {
  store_view(services, call, [](const StoreJson& data) { return StoreJson(data.size()); });
}

// For the store operations that take only an id and return nothing. The member function is a
// template argument, so each instance is an ordinary function with the `Body` signature and can
// stand in the table.
template <Result<void> (platform::FileStores::*Action)(ResourceId)>
void store_action(PluginServices& services, Invocation& call, Scopes) {
  TRY_ARG(rid, rid_arg(call));
  // `get()` is needed because `std::shared_ptr` has no `->*` operator. The temporary pointer
  // returned by `stores` lives to the end of the statement, so the stores outlast the action.
  auto done = (services.stores(*call.app).get()->*Action)(*rid);
  if (!done) return call.resolver.reject(done.error().text);
  call.resolver.resolve(nullptr);
}

// A store or a request, by the id the page holds.
void resources_close(PluginServices& services, Invocation& call, Scopes) {
  TRY_ARG(rid, rid_arg(call));
  // Requests are tried first; an id that `cancel` does not take is treated as a store's. An id
  // that belongs to neither therefore ends with the error of the stores' `close`.
  if (services.fetches.cancel(*rid)) return call.resolver.resolve(nullptr);
  auto closed = services.stores(*call.app)->close(*rid);
  if (!closed) return call.resolver.reject(closed.error().text);
  call.resolver.resolve(nullptr);
}

// The page's fetch.

void http_fetch(PluginServices& services, Invocation& call, Scopes scopes) {
  // Only opens the request and answers its id; `http_fetch_send` and `http_fetch_read_body` then
  // work on that id. The scopes matter here alone, since the later steps do not receive them.
  auto request_arg = call.args.find("request");
  if (request_arg == call.args.end())
    return call.resolver.reject(platform::missing_key_error(call.command, "request"));
  auto request = platform::parse_page_request(*request_arg);
  if (!request)
    return call.resolver.reject(platform::invalid_args_error(call.command, "request", request.error().text));
  const auto& acl = call.app->context().access_control;
  if (!acl) return call.resolver.reject("the access control is missing");
  auto id = services.fetches.open(std::move(*request), *acl, scopes);
  if (!id) return call.resolver.reject(id.error().text);
  call.resolver.resolve(*id);
}

// This is the one body that runs on the network pool, because it may wait for a server. The result
// is handed to the resolver whole.
void http_fetch_send(PluginServices& services, Invocation& call, Scopes) {
  TRY_ARG(rid, rid_arg(call));
  call.resolver.answer(services.fetches.send(*rid));
}

void http_fetch_read_body(PluginServices& services, Invocation& call, Scopes) {
  TRY_ARG(rid, rid_arg(call));
  auto body = services.fetches.read_body(*rid);
  if (!body) return call.resolver.reject(body.error().text);
  call.resolver.resolve(*body);
}

// The return value of `cancel` is ignored, so cancelling an id that is unknown or already finished
// still succeeds. Two commands in the table share this body.
void http_fetch_cancel(PluginServices& services, Invocation& call, Scopes) {
  TRY_ARG(rid, rid_arg(call));
  services.fetches.cancel(*rid);
  call.resolver.resolve(nullptr);
}

// The opener, dialogs, deep links, relaunch and paths.

void opener_open_url(PluginServices& services, Invocation& call, Scopes scopes) {
  TRY_ARG(url, string_arg(call, "url"));
  const auto& acl = call.app->context().access_control;
  if (!acl) return call.resolver.reject("the access control is missing");
  // The access control and the call's scopes go along with the URL, so `open_url` has what it
  // needs to decide; a refusal comes back as an error and is passed on to the page.
  auto opened = platform::open_url(*acl, scopes, *url, services.open_in_browser);
  if (!opened) return call.resolver.reject(opened.error().text);
  call.resolver.resolve(nullptr);
}

// The dialogs keep their answer in a copyable callback.
std::shared_ptr<platform::Resolver> shared_resolver(Invocation& call) {
  // Leaves `call.resolver` moved from, so a body must make all its own rejections before calling
  // this. From then on the answer goes through the shared pointer.
  return std::make_shared<platform::Resolver>(std::move(call.resolver));
}

// An absent kind compares unequal to both strings, so it gives `info`, as does a kind that is not
// known here.
platform::DialogKind dialog_kind(const std::optional<std::string>& kind) {
  if (kind == "warning") return platform::DialogKind::warning;
  if (kind == "error") return platform::DialogKind::error;
  return platform::DialogKind::info;
}

// The answer is the label clicked; a box closed without a click answers with the last label, which the
// page's two-button questions take as their cancel. The labels come action first; the box shows them in
// GNOME's order, and a `destructive` action is marked as one and not focused.
void dialog_message(PluginServices&, Invocation& call, Scopes) {
  TRY_ARG(message, string_arg(call, "message"));
  platform::MessageDialog dialog;
  dialog.message = std::move(*message);
  dialog.title = optional_string_arg(call, "title").value_or("");
  dialog.kind = dialog_kind(optional_string_arg(call, "kind"));
  if (auto destructive = call.args.find("destructive");
      destructive != call.args.end() && destructive->is_boolean() && destructive->get<bool>()) {
    dialog.action = platform::DialogAction::destructive;
  }
  if (auto buttons = call.args.find("buttons"); buttons != call.args.end() && buttons->is_array()) {
    for (const auto& label : *buttons) {
      // One label that is not a string refuses the whole call, before a box is shown. A "buttons"
      // value that is not an array is ignored instead and leads to the single "OK" below.
      if (!label.is_string())
        return call.resolver.reject(platform::invalid_args_error(call.command, "buttons", "expected labels"));
      dialog.buttons.push_back(label.get<std::string>());
    }
  }
  // Guarantees at least one label. The callback computes `labels.size() - 1`, which would wrap
  // around on an empty list.
  if (dialog.buttons.empty()) dialog.buttons.push_back("OK");
  // The callback runs after this function has returned and `dialog` is gone, so it carries its own
  // copy of the labels.
  auto labels = dialog.buttons;
  platform::show_message_dialog_async(
      dialog, [resolver = shared_resolver(call), labels](std::optional<std::size_t> chosen) {
        // With ["Delete", "Cancel"], a click on index 0 answers "Delete", and a box closed without
        // a click takes index 2 - 1 = 1 and answers "Cancel".
        resolver->resolve(labels[chosen.value_or(labels.size() - 1)]);
      });
}

// Serves folders only: unless "directory" is literally true, the call is rejected. A chooser
// closed without a choice answers null, which is not an error.
void dialog_open(PluginServices&, Invocation& call, Scopes) {
  auto directory = call.args.find("directory");
  if (directory == call.args.end() || !directory->is_boolean() || !directory->get<bool>())
    return call.resolver.reject("only the folder chooser is available");
  platform::FolderDialog dialog{optional_string_arg(call, "title").value_or(""),
                                optional_string_arg(call, "defaultPath").value_or("")};
  platform::choose_folder_async(dialog,
                                [resolver = shared_resolver(call)](std::optional<std::string> chosen) {
                                  resolver->resolve(chosen ? Json(*chosen) : Json(nullptr));
                                });
}

// The links were taken from the start arguments by `install_plugin_services`. None at all is
// answered with null, not with an empty array.
void deep_link_get_current(PluginServices& services, Invocation& call, Scopes) {
  const auto& links = services.launch_links;
  call.resolver.resolve(links.empty() ? Json(nullptr) : Json(links));
}

// Every check comes before the first change, so a refused restart leaves `relaunch_requested` as
// it was and the desktop running.
void process_restart(PluginServices& services, Invocation& call, Scopes) {
  // `executable` is empty when the launch command could not be captured at start; `launch_error`
  // then holds the reason.
  if (services.launch.executable.empty()) return call.resolver.reject(services.launch_error);
  if (auto runnable = platform::check_relaunch(services.launch); !runnable)
    return call.resolver.reject(runnable.error().text);
  if (!services.request_exit) return call.resolver.reject("the window is not running");
  // The flag is set before the exit is requested, so whatever runs during the exit already sees
  // it. The page is answered before the exit too, while the window is still there to receive it.
  services.relaunch_requested = true;
  call.resolver.resolve(nullptr);
  services.request_exit();
}

// The page's quit keys: the window closes as by its close box, so running terminals are asked about first.
void window_close(PluginServices& services, Invocation& call, Scopes) {
  if (!services.request_close) return call.resolver.reject("the window is not running");
  // Answered before the close is requested, for the same reason as in `process_restart`. The
  // answer means that the close was asked for, not that the window has closed.
  call.resolver.resolve(nullptr);
  services.request_close();
}

// "home" is the one name accepted, compared exactly; another name is rejected with that name in
// the message.
void path_resolve_directory(PluginServices&, Invocation& call, Scopes) {
  TRY_ARG(directory, string_arg(call, "directory"));
  if (*directory != "home") return call.resolver.reject("the folder \"" + *directory + "\" is not available");
  auto home = platform::user_home_dir();
  if (!home) return call.resolver.reject(home.error().text);
  call.resolver.resolve(home->string());
}

// What the page may read about the application itself.
void app_name(PluginServices&, Invocation& call, Scopes) {
  call.resolver.resolve(call.app->context().product_name);
}

void app_version(PluginServices&, Invocation& call, Scopes) {
  call.resolver.resolve(call.app->context().version);
}

void app_identifier(PluginServices&, Invocation& call, Scopes) {
  call.resolver.resolve(call.app->context().identifier);
}

// The desktop runs as the one program file it updates in place, not from an installer's package.
void app_bundle_type(PluginServices&, Invocation& call, Scopes) {
  call.resolver.resolve(nullptr);
}

void app_framework_version(PluginServices&, Invocation& call, Scopes) {
  call.resolver.resolve(platform::window_framework_version());
}

// The desktop has one window and never opens another.
void app_supports_multiple_windows(PluginServices&, Invocation& call, Scopes) {
  call.resolver.resolve(false);
}

// The read-only window and web-view queries, answered by the window itself while it is open.
void window_query(PluginServices& services, Invocation& call, Scopes) {
  // The local shared pointer keeps the queries alive for the whole call, even if
  // `set_window_queries` replaces them meanwhile. A null pointer means there is no window to ask.
  auto queries = services.window_queries();
  if (!queries) return call.resolver.reject("the window is not open");
  const auto name = split_plugin_command(call.command);
  if (!name) return call.resolver.reject("the window cannot answer " + call.command);
  // One body serves many commands, so it splits the command again to learn which query was meant.
  // `find_operation` lets only listed names of the plugins "window" and "webview" through to here.
  const auto [plugin, operation] = *name;
  call.resolver.answer(plugin == "webview" ? queries->webview(operation, call.args)
                                           : queries->window(operation, call.args));
}

#undef TRY_ARG

// Stands for all the read-only window and web-view queries. It is not in `kOperations` and its
// name is never compared; `find_operation` returns it for the thread and the body alone.
constexpr Operation kWindowQuery{"plugin:window|", RunsOn::gtk, window_query};

// The size must be kept equal to the number of rows. Too many rows do not compile, but too few
// leave zeroed entries at the end, with an empty name and a null body.
constexpr std::array<Operation, 33> kOperations{{
    {"plugin:store|load", RunsOn::store_queue, store_load},
    {"plugin:store|get_store", RunsOn::store_queue, store_get_store},
    {"plugin:store|get", RunsOn::store_queue, store_get},
    {"plugin:store|set", RunsOn::store_queue, store_set},
    {"plugin:store|delete", RunsOn::store_queue, store_delete},
    {"plugin:store|has", RunsOn::store_queue, store_has},
    {"plugin:store|keys", RunsOn::store_queue, store_keys},
    {"plugin:store|values", RunsOn::store_queue, store_values},
    {"plugin:store|entries", RunsOn::store_queue, store_entries},
    {"plugin:store|length", RunsOn::store_queue, store_length},
    {"plugin:store|clear", RunsOn::store_queue, store_action<&platform::FileStores::clear>},
    // The stores hold no defaults, so a reset empties the store like a clear.
    {"plugin:store|reset", RunsOn::store_queue, store_action<&platform::FileStores::clear>},
    {"plugin:store|reload", RunsOn::store_queue, store_action<&platform::FileStores::reload>},
    {"plugin:store|save", RunsOn::store_queue, store_action<&platform::FileStores::save>},
    {"plugin:resources|close", RunsOn::store_queue, resources_close},
    {"plugin:http|fetch", RunsOn::gtk, http_fetch},
    {"plugin:http|fetch_send", RunsOn::network, http_fetch_send},
    {"plugin:http|fetch_read_body", RunsOn::gtk, http_fetch_read_body},
    {"plugin:http|fetch_cancel", RunsOn::gtk, http_fetch_cancel},
    {"plugin:http|fetch_cancel_body", RunsOn::gtk, http_fetch_cancel},
    {"plugin:opener|open_url", RunsOn::gtk, opener_open_url},
    {"plugin:dialog|message", RunsOn::gtk, dialog_message},
    {"plugin:dialog|open", RunsOn::gtk, dialog_open},
    {"plugin:deep-link|get_current", RunsOn::gtk, deep_link_get_current},
    {"plugin:process|restart", RunsOn::gtk, process_restart},
    {"plugin:window|close", RunsOn::gtk, window_close},
    {"plugin:path|resolve_directory", RunsOn::gtk, path_resolve_directory},
    {"plugin:app|name", RunsOn::gtk, app_name},
    {"plugin:app|version", RunsOn::gtk, app_version},
    {"plugin:app|identifier", RunsOn::gtk, app_identifier},
    {"plugin:app|bundle_type", RunsOn::gtk, app_bundle_type},
    {"plugin:app|framework_version", RunsOn::gtk, app_framework_version},
    {"plugin:app|supports_multiple_windows", RunsOn::gtk, app_supports_multiple_windows},
}};

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Exact rows win over the query lists, so "plugin:window|close" reaches `window_close` before the
// window's query names are looked at. The pointer refers to a constant of static lifetime and may
// be kept across threads; null means the command is not handled here.
const Operation* find_operation(std::string_view name) {
  for (const auto& operation : kOperations) {
    if (operation.name == name) return &operation;
  }
  const auto split = split_plugin_command(name);
  if (!split) return nullptr;
  const auto [plugin, operation] = *split;
  if ((plugin == "window" && listed(platform::window_query_names(), operation)) ||
      (plugin == "webview" && listed(platform::webview_query_names(), operation)))
    return &kWindowQuery;
  return nullptr;
}

// Every body runs through here, on whichever thread the table chose. An exception derived from
// `std::exception` is logged with the command's name and answered as a rejection, so it does not
// travel into the GTK loop or a pool's worker. The vector is passed on as a span, so it must
// outlive the body's call.
void run_operation(Body body, PluginServices& services, Invocation& call,
                   const std::vector<ScopeRef>& scopes) {
  try {
    body(services, call, scopes);
  } catch (const std::exception& e) {
    log_problem("plugins", call.command + " failed: " + e.what());
    call.resolver.reject(std::string("command failed: ") + e.what());
  }
}

}  // namespace

// Created on first use, under the lock, so that bodies on different threads share one object. The
// caller gets its own shared pointer and uses it after the lock is released.
std::shared_ptr<platform::FileStores> PluginServices::stores(platform::App& app) {
  std::lock_guard guard(stores_lock_);
  if (!stores_) {
    // A failed folder lookup is not reported here: the stores are built with an empty path
    // instead. Since `stores_` is then set, later calls do not look the folder up again.
    auto folder = platform::app_data_dir(app.context().identifier);
    stores_ = std::make_shared<platform::FileStores>(folder ? *folder : std::filesystem::path(),
                                                     app.runtime().get_executor());
  }
  return stores_;
}

// Does nothing when no store was ever used, rather than creating the stores just to flush them.
void PluginServices::flush_stores() {
  std::shared_ptr<platform::FileStores> stores;
  {
    std::lock_guard guard(stores_lock_);
    // Only the pointer is copied under the lock. The flush runs outside it, so a slow disk does
    // not block the threads that call `stores`.
    stores = stores_;
  }
  if (stores) stores->flush();
}

// Setting null marks the window as gone, after which `window_query` rejects. The lock is needed
// because the pointer itself is replaced and read from separate calls.
void PluginServices::set_window_queries(std::shared_ptr<platform::WindowQueries> queries) {
  std::lock_guard guard(window_lock_);
  window_queries_ = std::move(queries);
}

std::shared_ptr<platform::WindowQueries> PluginServices::window_queries() const {
  std::lock_guard guard(window_lock_);
  return window_queries_;
}

// Builds the services completely before publishing them. The caller gets the same shared object
// that the desktop's states hold.
std::shared_ptr<PluginServices> install_plugin_services(DesktopStates& states, platform::App& app,
                                                        std::vector<std::string> args) {
  auto services = std::make_shared<PluginServices>();
  services->launch_links = deep_links_in(args);
  if (auto launch = platform::capture_launch_command()) {
    services->launch = std::move(*launch);
  } else {
    // Not being able to relaunch does not stop the start. The text is kept and given to the page
    // only if it asks for a restart.
    services->launch_error = "the desktop cannot relaunch: " + launch.error().text;
  }
  // A strand runs what is posted to it one at a time and in order, though on any of the pool's
  // threads. A get posted after a set of the same key therefore sees the new value.
  services->store_queue.emplace(boost::asio::make_strand(app.blocking_pool()));
  // From here on `dispatch_plugin_operation` finds the services, so the links, the launch command
  // and the queue must already be in place.
  states.plugins.fill(services);
  // The first step of all: what the page stored is on disk before anything else may fail to stop.
  states.shutdown.add(StopPhase::signal, "write the stores' pending changes",
                      [weak = std::weak_ptr<PluginServices>(services)](ShutdownDeadline) {
                        // The weak pointer keeps the shutdown plan from holding the services
                        // alive. If they are already gone there is nothing to write, and the step
                        // still reports that it is done.
                        if (auto s = weak.lock()) s->flush_stores();
                        return true;
                      });
  // A fetch to a server that never answers would hold the network pool's join for its whole time limit.
  states.shutdown.add(StopPhase::signal, "cancel the page's fetches",
                      [weak = std::weak_ptr<PluginServices>(services)](ShutdownDeadline) {
                        if (auto s = weak.lock()) s->fetches.cancel_all();
                        return true;
                      });
  return services;
}

// True means the call was taken over and is answered here, perhaps later on another thread. False
// means it was not moved from, so the caller still owns it and must deal with it: the command is
// unknown, or the services or their queue are not set up.
bool dispatch_plugin_operation(const DesktopStates& states, Invocation&& call,
                               std::span<const ScopeRef> scopes) {
  const Operation* operation = find_operation(call.command);
  auto services = states.plugins.get();
  if (operation == nullptr || !services) return false;
  // Tested after the lookup, so during shutdown a known command is refused with a reason while an
  // unknown one still returns false.
  if (!states.shutdown.accepting_commands()) {
    Invocation refused = std::move(call);
    refused.resolver.reject("the desktop is shutting down");
    return true;
  }
  // The span points into the caller's memory, which may be gone when a posted body runs, so the
  // scopes are copied before any of the three paths.
  std::vector<ScopeRef> owned_scopes(scopes.begin(), scopes.end());
  switch (operation->runs) {
    case RunsOn::gtk: {
      // The body finishes before dispatch returns, so a local can own the call. A body that
      // answers later, like the dialogs, has moved the resolver out by then.
      Invocation owned = std::move(call);
      run_operation(operation->body, *services, owned, owned_scopes);
      return true;
    }
    case RunsOn::store_queue: {
      if (!services->store_queue) return false;
      // Bound before `services` moves into the lambda, which leaves the local pointer null. The
      // lambda's shared pointer keeps the services alive until the body has run.
      auto& queue = *services->store_queue;
      boost::asio::post(queue, [body = operation->body, services = std::move(services),
                                call = std::move(call), owned_scopes = std::move(owned_scopes)]() mutable {
        run_operation(body, *services, call, owned_scopes);
      });
      return true;
    }
    case RunsOn::network: {
      // Taken first, because `call` is moved into the lambda in the same statement that needs the
      // pool. Unlike the strand, the pool promises no order, so two sends may run side by side.
      auto& pool = call.app->network_pool();
      boost::asio::post(pool, [body = operation->body, services = std::move(services), call = std::move(call),
                               owned_scopes = std::move(owned_scopes)]() mutable {
        run_operation(body, *services, call, owned_scopes);
      });
      return true;
    }
  }
  return false;
}

}  // namespace zentravo::shell

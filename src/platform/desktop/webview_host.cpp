#include "platform/desktop/webview_host.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "common/log.hpp"
#include "platform/desktop/asset_scheme.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/desktop/gobject_ptr.hpp"
#include "platform/desktop/ipc_bridge.hpp"
#include "platform/desktop/url_opener.hpp"
#include "platform/desktop/window_queries.hpp"
#include "platform/desktop/window_size.hpp"

namespace zentravo::platform {
namespace {

constexpr const char* kHandlerName = "zentravo";
constexpr const char* kAllowAutomationVariable = "ZENTRAVO_ALLOW_AUTOMATION";

template <class F>
void guarded(const char* what, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    log_problem("webview", std::string(what) + " failed: " + e.what());
  } catch (...) {
    log_problem("webview", std::string(what) + " failed");
  }
}

bool inside_app(const char* uri) {
  return uri && std::string_view(uri).starts_with(kAppOrigin);
}

std::string_view uri_or_empty(const char* uri) {
  return uri ? uri : "";
}

LinkRequest link_request(WebKitNavigationAction* action, bool new_window) {
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  return LinkRequest{
      .new_window = new_window,
      .clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED,
      .button = webkit_navigation_action_get_mouse_button(action),
      .ctrl = (modifiers & GDK_CONTROL_MASK) != 0,
      .shift = (modifiers & GDK_SHIFT_MASK) != 0,
      .alt = (modifiers & GDK_MOD1_MASK) != 0,
      .meta = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0,
  };
}

// The work area (the screen less its panels) of the monitor a centred window opens on.
std::optional<WindowSize> primary_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return WindowSize{area.width, area.height};
}

}  // namespace

struct WebviewHost::Impl {
  std::shared_ptr<App> app;
  HostHooks hooks;
  std::shared_ptr<IpcBridge> bridge;
  std::string bridge_error;

  GtkWidget* window = nullptr;  // owned by GTK as a toplevel; destroyed in `teardown`
  WebKitWebView* view = nullptr;
  GobjectPtr<WebKitWebContext> web_context;
  GobjectPtr<WebKitUserContentManager> content;
  std::shared_ptr<WindowQueries> queries;  // handed to the `window_queries` hook while the window exists
  std::vector<guint> signal_sources;
  bool automation = false;
  bool built = false;
  bool started = false;
  bool exiting = false;
  // Tasks posted to the window thread reach the host through this, and find it gone once it is destroyed.
  std::shared_ptr<Impl*> handle;

  Result<void> create_window();
  void create_web_context();
  Result<void> create_content_manager();
  void create_toplevel(const AppContext& ctx);
  void create_view(const WindowConfig& cfg);
  void exit_now();
  void ask_to_exit();
  void deliver(RunEvent event, bool& prevent);
  void teardown();
  void run_script(const std::string& script);
  void stop_app();
  void send_to_browser(WebKitNavigationAction* action, bool new_window);

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_signal(gpointer data);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data);
  static void on_automation_close(WebKitWebView*, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data);
};

void WebviewHost::Impl::deliver(RunEvent event, bool& prevent) {
  if (!hooks.run_event) return;
  guarded("the run-event handler", [&] { hooks.run_event(app, event, prevent); });
}

void WebviewHost::Impl::exit_now() {
  if (exiting) return;
  exiting = true;
  bool ignored = false;
  deliver(RunEvent::exit, ignored);
  gtk_main_quit();
}

void WebviewHost::Impl::stop_app() {
  if (!hooks.stop) {
    app->stop_runtime();
    return;
  }
  guarded("the stop hook", [&] { hooks.stop(app); });
}

void prepare_web_content_environment() {
  // The page takes in terminal output as text it throws away at once, and the script engine lets garbage
  // build up between collections in proportion to the machine's memory: on a large machine a flood of
  // output left several hundred MiB standing in the page's process. Sizing the engine's heap as for a
  // 256 MiB machine makes it collect that often (measured: half the growth, no loss of speed). A value the
  // person set is kept.
  ::setenv("JSC_forceRAMSize", "268435456", /*overwrite=*/0);
}

void WebviewHost::Impl::run_script(const std::string& script) {
  // Deliveries carry the reply token and command results: they go to the application's pages only.
  if (!view || !inside_app(webkit_web_view_get_uri(view))) return;
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void WebviewHost::Impl::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                          gpointer data) {
  auto* self = static_cast<Impl*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!self->view || !jsc_value_is_string(value)) return;
  const GlibText text(jsc_value_to_string(value));
  guarded("an IPC message",
          [&] { self->bridge->on_message(text.get(), uri_or_empty(webkit_web_view_get_uri(self->view))); });
}

void WebviewHost::Impl::ask_to_exit() {
  if (exiting) return;
  bool prevent = false;
  deliver(RunEvent::exit_requested, prevent);
  if (!prevent) exit_now();
}

gboolean WebviewHost::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Impl*>(data)->ask_to_exit();
  // The window stays until the loop has ended; teardown destroys it.
  return TRUE;
}

gboolean WebviewHost::Impl::on_signal(gpointer data) {
  // A signal ends the application without asking: nobody is at the window to answer.
  static_cast<Impl*>(data)->exit_now();
  return G_SOURCE_CONTINUE;
}

void WebviewHost::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                              gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const AppContext& ctx = self->app->context();
  const UniqueHandle<WebKitApplicationInfo, webkit_application_info_unref> info(
      webkit_application_info_new());
  webkit_application_info_set_name(info.get(),
                                   ctx.product_name.empty() ? "Zentravo" : ctx.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(ctx.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info.get(), major, minor, micro);
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
}

WebKitWebView* WebviewHost::Impl::on_automation_view(WebKitAutomationSession*, gpointer data) {
  // The application has one window: a driver's new browsing context is that window's view, so the
  // session sees the application exactly as a person does.
  return static_cast<Impl*>(data)->view;
}

void WebviewHost::Impl::on_automation_close(WebKitWebView*, gpointer data) {
  // A driver closing its browsing context closes the window, through the same request a person's
  // close makes, so whatever may hold that close back holds this one back too.
  auto* self = static_cast<Impl*>(data);
  if (self->window) gtk_window_close(GTK_WINDOW(self->window));
}

// A link meant for a new tab, or clicked as one, leaves the window for the browser, through the same
// opener and scope as the page's own requests to open an address; the window itself never goes there.
void WebviewHost::Impl::send_to_browser(WebKitNavigationAction* action, bool new_window) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri || !view || !goes_to_browser(link_request(action, new_window), uri)) return;
  // Only the application's own page holds the opener; a link in anything else opens nothing.
  if (!inside_app(webkit_web_view_get_uri(view))) return;
  const auto& acl = app->context().access_control;
  if (!acl) return;
  const std::string& label = app->context().main_window.label;
  if (auto opened = open_link(*acl, label, label, uri); !opened) log_problem("opener", opened.error().text);
}

gboolean WebviewHost::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                             WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  // The application has one window: a new one is never made, whatever its link asked for.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    guarded("a new-window link", [&] { self->send_to_browser(action, /*new_window=*/true); });
    return TRUE;
  }
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && goes_to_browser(link_request(action, /*new_window=*/false), uri)) {
    webkit_policy_decision_ignore(decision);
    guarded("a link for the browser", [&] { self->send_to_browser(action, /*new_window=*/false); });
    return TRUE;
  }
  // The window shows the application and nothing else: a dropped file, a plain link or a script that
  // sets the location would otherwise replace it with a page that is not the application's.
  const std::string_view target = uri ? uri : "";
  if (inside_app(uri) || target == "about:blank" || target == "about:srcdoc") return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* WebviewHost::Impl::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  // window.open asks here, without a policy decision first; it gets no window either.
  auto* self = static_cast<Impl*>(data);
  guarded("a new window", [&] { self->send_to_browser(action, /*new_window=*/true); });
  return nullptr;
}

gboolean WebviewHost::Impl::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  auto* self = static_cast<Impl*>(data);
  // The page's alert and confirm are the same native boxes as the application's own messages; the page
  // waits, as it does for any alert, until the person answers.
  MessageDialog box;
  box.title = self->app->context().main_window.title;
  box.message = webkit_script_dialog_get_message(dialog);
  // The window's title names the application, not a question: the page's text is the box's own.
  box.heading = DialogHeading::message;
  box.buttons = {"OK"};
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) box.buttons.push_back("Cancel");
  // The page's dialog is kept until the box is answered; shared because the answer's callback is copyable.
  auto held = std::make_shared<UniqueHandle<WebKitScriptDialog, webkit_script_dialog_unref>>(
      webkit_script_dialog_ref(dialog));
  show_message_dialog_async(box, [held, type](std::optional<std::size_t> chosen) {
    // Closed without a button (Escape, its close box) is a refusal, like Cancel.
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
      webkit_script_dialog_confirm_set_confirmed(held->get(), chosen == 0u);
    webkit_script_dialog_close(held->get());
  });
  return TRUE;
}

namespace {

// The page the window opens: the configured one, an address of the application's own when the
// configuration names only a path.
std::string opening_url(const WindowConfig& cfg) {
  if (cfg.url.empty()) return std::string(kAppOrigin) + "index.html";
  if (cfg.url.find("://") != std::string::npos) return cfg.url;
  return std::string(kAppOrigin) + (cfg.url.front() == '/' ? cfg.url.substr(1) : cfg.url);
}

}  // namespace

Result<void> WebviewHost::Impl::create_window() {
  const AppContext& ctx = app->context();
  create_web_context();
  if (auto made = create_content_manager(); !made) return made;
  create_toplevel(ctx);
  create_view(ctx.main_window);
  webkit_web_view_load_uri(view, opening_url(ctx.main_window).c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  return {};
}

// The web context with the application's asset scheme, and automation when it was asked for.
void WebviewHost::Impl::create_web_context() {
  web_context.reset(webkit_web_context_new());
  register_asset_scheme(web_context.get(), app,
                        [weak = std::weak_ptr<IpcBridge>(bridge)](std::string_view token, auto answer) {
                          auto target = weak.lock();
                          return target && target->take_stream(token, std::move(answer));
                        });
  if (automation) {
    webkit_web_context_set_automation_allowed(web_context.get(), TRUE);
    g_signal_connect(web_context.get(), "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

// The content manager with the IPC message handler and the bridge script in the application's pages.
Result<void> WebviewHost::Impl::create_content_manager() {
  content.reset(webkit_user_content_manager_new());
  // Connected before the handler is registered, so no message can arrive unheard.
  g_signal_connect(content.get(), (std::string("script-message-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_script_message), this);
  if (!webkit_user_content_manager_register_script_message_handler(content.get(), kHandlerName)) {
    return fail("the IPC message handler could not be registered");
  }
  const std::string pattern = std::string(kAppOrigin) + "*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  const std::string source = bridge->script();
  const UniqueHandle<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  webkit_user_content_manager_add_script(content.get(), script.get());
  return {};
}

// The toplevel window as configured: title, size, limits, decorations and icon.
void WebviewHost::Impl::create_toplevel(const AppContext& ctx) {
  const WindowConfig& cfg = ctx.main_window;
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), cfg.title.c_str());
  const WindowSize size = opening_window_size(cfg, primary_work_area());
  gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height);
  if (cfg.min_width > 0 || cfg.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = cfg.min_width;
    hints.min_height = cfg.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (cfg.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), cfg.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), cfg.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), cfg.closable);
  GobjectPtr<GdkPixbuf> pixels(gdk_pixbuf_new_from_data(ctx.window_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE,
                                                        8, 32, 32, 32 * 4, nullptr, nullptr));
  // The copy owns its pixels, so the icon does not depend on the context's lifetime.
  GobjectPtr<GdkPixbuf> icon(gdk_pixbuf_copy(pixels.get()));
  if (icon) gtk_window_set_icon(GTK_WINDOW(window), icon.get());
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
}

// The web view inside the window, with its handlers, and the queries that read the window.
void WebviewHost::Impl::create_view(const WindowConfig& cfg) {
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                      "user-content-manager", content.get(), "is-controlled-by-automation",
                                      automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  // The terminal's context menu pastes as Ctrl+Shift+V does, through the page's paste command; the view only
  // ever shows the application's own page (every other address opens in the browser).
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), this);
  queries = std::make_shared<WindowQueries>(window, view, cfg.label, cfg.maximizable, cfg.minimizable);
  if (hooks.window_queries) hooks.window_queries(queries);
  if (automation) g_signal_connect(view, "close", G_CALLBACK(on_automation_close), this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
}

void WebviewHost::Impl::teardown() {
  for (guint id : signal_sources) g_source_remove(id);
  signal_sources.clear();
  if (app) app->set_frontend(nullptr);
  if (bridge) bridge->close();
  if (queries) {
    queries->detach();
    if (hooks.window_queries) hooks.window_queries(nullptr);
    queries.reset();
  }
  if (content) g_signal_handlers_disconnect_by_data(content.get(), this);
  if (web_context) g_signal_handlers_disconnect_by_data(web_context.get(), this);
  if (window) {
    gtk_widget_destroy(window);
    window = nullptr;
    view = nullptr;
  }
  content.reset();
  web_context.reset();
}

WebviewHost::WebviewHost(std::shared_ptr<App> app, HostHooks hooks) : impl_(std::make_unique<Impl>()) {
  impl_->app = std::move(app);
  impl_->hooks = std::move(hooks);
  Impl* impl = impl_.get();
  impl_->handle = std::make_shared<Impl*>(impl);
  auto bridge = IpcBridge::create({
      .app = impl_->app,
      .dispatch = impl_->hooks.dispatch,
      .plugin_dispatch = impl_->hooks.plugin_dispatch,
      .window_label = impl_->app->context().main_window.label,
      .webview_label = impl_->app->context().main_window.label,
      .run_script = [impl](const std::string& script) { impl->run_script(script); },
  });
  if (bridge) {
    impl_->bridge = std::move(*bridge);
  } else {
    impl_->bridge_error = bridge.error().text;
  }
}

WebviewHost::~WebviewHost() {
  impl_->handle.reset();
  impl_->teardown();
}

Result<void> WebviewHost::build() {
  Impl& s = *impl_;
  if (s.built) return {};
  if (!s.bridge) return fail(s.bridge_error);
  const AppContext& ctx = s.app->context();
  // Names the program to the window system and places the web view's own data under the identifier.
  if (!ctx.identifier.empty() && !g_get_prgname()) g_set_prgname(ctx.identifier.c_str());
  if (!ctx.product_name.empty()) g_set_application_name(ctx.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("the window system could not be opened");
  if (auto made = s.create_window(); !made) {
    s.teardown();
    return made;
  }
  s.built = true;
  return {};
}

std::string build_failure_text(const Error& error) {
  return "error while building Zentravo desktop: " + error.text;
}

int WebviewHost::run() {
  Impl& s = *impl_;
  if (s.started) return 1;
  s.started = true;
  if (auto built = build(); !built) {
    write_user_line(build_failure_text(built.error()));
    return 1;
  }

  s.app->start_runtime(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  s.app->set_frontend(s.bridge);

  Result<void> setup{};
  if (s.hooks.setup) {
    try {
      setup = s.hooks.setup(s.app);
    } catch (const std::exception& e) {
      setup = fail(e.what());
    }
  }
  if (!setup) {
    write_user_line("Failed to setup app: " + setup.error().text);
    s.teardown();
    s.stop_app();
    return 1;
  }
  s.bridge->open();

  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    s.signal_sources.push_back(g_unix_signal_add(sig, Impl::on_signal, &s));

  bool ignored = false;
  s.deliver(RunEvent::ready, ignored);
  if (!s.exiting) gtk_main();

  s.teardown();
  s.stop_app();
  return 0;
}

void WebviewHost::request_exit() {
  post_to_gtk([handle = std::weak_ptr<Impl*>(impl_->handle)] {
    if (auto impl = handle.lock()) (*impl)->exit_now();
  });
}

void WebviewHost::request_close() {
  post_to_gtk([handle = std::weak_ptr<Impl*>(impl_->handle)] {
    if (auto impl = handle.lock()) (*impl)->ask_to_exit();
  });
}

void WebviewHost::request_automation() {
  const char* allow = std::getenv(kAllowAutomationVariable);
  if (allow && std::string_view(allow) == "1") {
    impl_->automation = true;
    return;
  }
  log_problem("webview", std::string("automation refused: ") + kAllowAutomationVariable +
                             " is not set to 1; starting without automation");
}

void WebviewHost::evaluate(const std::string& script, std::function<void(Result<std::string>)> done) {
  if (!impl_->view) {
    done(fail("the window is not open"));
    return;
  }
  auto* pending = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      impl_->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string>)>> done(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GlibError error;
        const GobjectPtr<JSCValue> value(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
        Result<std::string> out = fail("");
        if (!value) {
          out = fail(error ? error->message : "the script failed");
        } else {
          const GlibText json(jsc_value_to_json(value.get(), 0));
          out = std::string(json ? json.get() : "null");
        }
        guarded("an evaluation's continuation", [&] { (*done)(std::move(out)); });
      },
      pending);
}

}  // namespace zentravo::platform

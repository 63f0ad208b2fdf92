/*
 * Answers the page's read-only questions about the main window, its web view and the monitors, as
 * JSON with lengths in physical pixels. Both entry points first check that the window is still
 * open and that the request means this window. A window query is then offered to one group of
 * helpers after another until one knows its name, and a name that none knows ends as an error. The
 * answers are read live from GTK, so the calls belong on the GTK thread. Once the queries are
 * detached from the window, every request fails before it touches a widget.
 */
#include "platform/desktop/window_queries.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <optional>
#include <string>

#include "common/json_writer.hpp"
#include "common/unique_handle.hpp"

namespace zentravo::platform {
namespace {

// The names offered to callers; `window` does not consult this list but matches names in its own
// branches. A name added here needs a branch there as well, or it ends in the "cannot answer"
// error. The array's length must grow with it.
constexpr std::array<std::string_view, 25> kWindowQueries{
    "get_all_windows",
    "scale_factor",
    "inner_position",
    "outer_position",
    "inner_size",
    "outer_size",
    "current_monitor",
    "primary_monitor",
    "monitor_from_point",
    "available_monitors",
    "cursor_position",
    "is_always_on_top",
    "is_closable",
    "is_decorated",
    "is_enabled",
    "is_focused",
    "is_fullscreen",
    "is_maximizable",
    "is_maximized",
    "is_minimizable",
    "is_minimized",
    "is_resizable",
    "is_visible",
    "title",
    "theme",
};

constexpr std::array<std::string_view, 3> kWebviewQueries{"get_all_webviews", "webview_position",
                                                          "webview_size"};

// The page works in physical pixels, GTK in logical ones: each length is multiplied by the scale.
Json point(int x, int y, int scale) {
  return Json{{"x", x * scale}, {"y", y * scale}};
}

Json size(int width, int height, int scale) {
  return Json{{"width", width * scale}, {"height", height * scale}};
}

// Callers pass on whatever GDK gave them: no monitor becomes JSON null here, not an error. Each
// monitor is converted with its own scale, so one of 1920x1080 logical pixels at scale 2 reports a
// size of 3840x2160.
Json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  // GDK may not know the model; the name is then null in the answer.
  const char* model = gdk_monitor_get_model(monitor);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"size", size(area.width, area.height, scale)},
              {"position", point(area.x, area.y, scale)},
              {"scaleFactor", scale},
              {"workArea",
               {{"position", point(work.x, work.y, scale)}, {"size", size(work.width, work.height, scale)}}}};
}

bool has_state(GtkWidget* window, GdkWindowState flag) {
  // The GDK window exists only once the widget is realized; before that, every state asked for
  // here reads as false.
  GdkWindow* surface = gtk_widget_get_window(window);
  return surface != nullptr && (gdk_window_get_state(surface) & flag) != 0;
}

std::string dark_or_light() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return "light";
  gboolean prefers_dark = FALSE;
  // `g_object_get` hands out a copy of the string, which this handle frees.
  UniqueHandle<gchar, g_free> theme;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefers_dark, "gtk-theme-name", theme.out(),
               nullptr);
  const std::string name = theme ? theme.get() : "";
  // A theme counts as dark by its suffix, whatever the case: "Adwaita-dark" does, "Adwaita" does
  // not. The length is tested first, because a name shorter than five characters would put the
  // pointer before its start.
  const bool dark_theme =
      name.size() >= 5 && g_ascii_strcasecmp(name.c_str() + name.size() - 5, "-dark") == 0;
  // Either sign is enough: the preference can be set while the theme's name says nothing, and the
  // other way round.
  return prefers_dark || dark_theme ? "dark" : "light";
}

Result<int> int_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number())
    return fail(std::string("the query needs a number \"") + key + "\"");
  // Any JSON number is accepted and its fraction dropped towards zero, so 10.7 becomes 10.
  return static_cast<int>(it->get<double>());
}

// The window's place and size, and the pointer's, in physical pixels. None for another query.
std::optional<Result<Json>> geometry_query(std::string_view op, GtkWidget* widget) {
  GtkWindow* window = GTK_WINDOW(widget);
  const int scale = gtk_widget_get_scale_factor(widget);
  GdkWindow* surface = gtk_widget_get_window(widget);
  if (op == "inner_position") {
    // The origin of the content in screen coordinates; it stays 0, 0 while there is no GDK window.
    int x = 0, y = 0;
    if (surface) gdk_window_get_origin(surface, &x, &y);
    return point(x, y, scale);
  }
  if (op == "outer_position" || op == "outer_size") {
    // The frame takes in the window manager's borders and title bar, which is what sets the outer
    // values apart from the inner ones. Without a GDK window it stays all zeros.
    GdkRectangle frame{};
    if (surface) gdk_window_get_frame_extents(surface, &frame);
    return op == "outer_position" ? point(frame.x, frame.y, scale) : size(frame.width, frame.height, scale);
  }
  if (op == "inner_size") {
    int width = 0, height = 0;
    // GTK keeps this size itself, so unlike the frame it needs no GDK window.
    gtk_window_get_size(window, &width, &height);
    return size(width, height, scale);
  }
  if (op == "cursor_position") {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // A seat may have no pointer; that is an error, since 0, 0 would look like a real position.
    if (pointer == nullptr) return fail("there is no pointer");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return point(x, y, scale);
  }
  return std::nullopt;
}

// The monitors, as seen from the window. None for another query.
std::optional<Result<Json>> monitor_query(std::string_view op, const Json& args, GtkWidget* widget) {
  GdkWindow* surface = gtk_widget_get_window(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (op == "current_monitor")
    return monitor_json(surface ? gdk_display_get_monitor_at_window(display, surface) : nullptr);
  // GDK may name no primary monitor; the answer is then null.
  if (op == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
  if (op == "monitor_from_point") {
    // The arguments are read one at a time so that the error names the one at fault, `x` first
    // when both are missing.
    auto x = int_arg(args, "x");
    if (!x) return fail(x.error().text);
    auto y = int_arg(args, "y");
    if (!y) return fail(y.error().text);
    // The point is in physical pixels; GDK finds the nearest monitor when none holds it, so look first.
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      const int s = gdk_monitor_get_scale_factor(monitor);
      GdkRectangle area{};
      gdk_monitor_get_geometry(monitor, &area);
      // Each monitor's bounds are scaled up to meet the physical point, with the far edges left
      // out. A monitor at logical x 1920, 1280 wide and at scale 2, holds x from 3840 to 6399;
      // 6400 is already outside it.
      if (*x >= area.x * s && *x < (area.x + area.width) * s && *y >= area.y * s &&
          *y < (area.y + area.height) * s)
        return monitor_json(monitor);
    }
    // A point on no monitor is a valid question with the answer null.
    return Json(nullptr);
  }
  if (op == "available_monitors") {
    Json all = Json::array();
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return all;
  }
  return std::nullopt;
}

// What GTK knows of the window's state, its title and the theme. None for another query.
std::optional<Json> state_query(std::string_view op, GtkWidget* widget) {
  GtkWindow* window = GTK_WINDOW(widget);
  if (op == "is_always_on_top") return Json(has_state(widget, GDK_WINDOW_STATE_ABOVE));
  if (op == "is_closable") return Json(static_cast<bool>(gtk_window_get_deletable(window)));
  if (op == "is_decorated") return Json(static_cast<bool>(gtk_window_get_decorated(window)));
  if (op == "is_enabled") return Json(static_cast<bool>(gtk_widget_get_sensitive(widget)));
  if (op == "is_focused") return Json(static_cast<bool>(gtk_window_is_active(window)));
  if (op == "is_fullscreen") return Json(has_state(widget, GDK_WINDOW_STATE_FULLSCREEN));
  if (op == "is_maximized") return Json(static_cast<bool>(gtk_window_is_maximized(window)));
  // GDK's word for minimized is iconified.
  if (op == "is_minimized") return Json(has_state(widget, GDK_WINDOW_STATE_ICONIFIED));
  if (op == "is_resizable") return Json(static_cast<bool>(gtk_window_get_resizable(window)));
  // This is the widget's own shown or hidden flag, so a minimized window still counts as visible.
  if (op == "is_visible") return Json(static_cast<bool>(gtk_widget_get_visible(widget)));
  if (op == "title") {
    const char* title = gtk_window_get_title(window);
    // A window without a title answers with an empty string, so the page gets text in either case.
    return Json(title ? title : "");
  }
  if (op == "theme") return Json(dark_or_light());
  return std::nullopt;
}

}  // namespace

std::string window_framework_version() {
  // These functions report the library loaded at run time, which can be newer than the headers the
  // program was built with.
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

std::span<const std::string_view> window_query_names() {
  // The span points into a constant with static lifetime, so callers may keep it.
  return kWindowQueries;
}

std::span<const std::string_view> webview_query_names() {
  return kWebviewQueries;
}

// Takes no reference on the window or the view: whoever destroys them must call `detach` first.
// The last two flags are kept here because GTK cannot be asked for them later.
WindowQueries::WindowQueries(GtkWidget* window, WebKitWebView* view, std::string label, bool maximizable,
                             bool minimizable)
    : window_(window),
      view_(view),
      label_(std::move(label)),
      maximizable_(maximizable),
      minimizable_(minimizable) {}

// The host calls this before it destroys the window. Others may still share this object, and from
// here on their queries get an error instead of reaching a destroyed widget.
void WindowQueries::detach() {
  window_ = nullptr;
  view_ = nullptr;
}

// Must come before any GTK call in a query, since the pointers may already be null. A label that
// is absent or null means the main window.
Result<void> WindowQueries::check_open(const Json& args) const {
  if (window_ == nullptr || view_ == nullptr) return fail("the window is not open");
  // The application has one window and one web view, both under the main window's label.
  if (auto label = args.find("label"); label != args.end() && !label->is_null()) {
    // The type is tested first, so a label such as 5 is never read as a string; it is refused like
    // a wrong name, and the message shows it as JSON.
    if (!label->is_string() || label->get<std::string>() != label_)
      return fail("there is no window labelled " + write_json(*label));
  }
  return {};
}

Result<Json> WindowQueries::window(std::string_view op, const Json& args) const {
  if (auto open = check_open(args); !open) return fail(open.error().text);
  if (op == "get_all_windows") return Json::array({label_});
  if (op == "scale_factor") return Json(static_cast<double>(gtk_widget_get_scale_factor(window_)));
  // The optional tells whether the helper knows the name, the result inside it whether the query
  // succeeded. A known query that fails, such as `monitor_from_point` without `x`, therefore ends
  // here with its own error and is not tried further.
  if (auto answer = geometry_query(op, window_)) return std::move(*answer);
  if (auto answer = monitor_query(op, args, window_)) return std::move(*answer);
  // GTK keeps no such flags: they are the configuration's, which nothing changes while the window runs.
  if (op == "is_maximizable") return Json(maximizable_ && gtk_window_get_resizable(GTK_WINDOW(window_)));
  // Unlike maximizing, this does not depend on whether the window can be resized.
  if (op == "is_minimizable") return Json(minimizable_);
  if (auto answer = state_query(op, window_)) return std::move(*answer);
  return fail("the window cannot answer " + std::string(op));
}

Result<Json> WindowQueries::webview(std::string_view op, const Json& args) const {
  if (auto open = check_open(args); !open) return fail(open.error().text);
  GtkWidget* view = GTK_WIDGET(view_);
  const int scale = gtk_widget_get_scale_factor(view);
  // The window and its one web view share a label, so the same text fills both fields.
  if (op == "get_all_webviews") return Json::array({Json{{"windowLabel", label_}, {"label", label_}}});
  if (op == "webview_position") {
    int x = 0, y = 0;
    // Maps the view's top left corner into the window's coordinates: the position is relative to
    // the window, not to the screen.
    gtk_widget_translate_coordinates(view, window_, 0, 0, &x, &y);
    return point(x, y, scale);
  }
  if (op == "webview_size") {
    // The allocated size is the one the last layout gave the view.
    return size(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view), scale);
  }
  return fail("the web view cannot answer " + std::string(op));
}

}  // namespace zentravo::platform

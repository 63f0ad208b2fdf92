#pragma once
// What the page may read about the main window and its web view: sizes and positions in physical pixels,
// the monitors, the pointer, the state flags and the title. Nothing here changes the window.
//
// Thread affinity: GTK thread.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/desktop/ipc.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace zentravo::platform {

// The read-only window queries answered here ("inner_size", "is_maximized", "title", ...).
std::span<const std::string_view> window_query_names();
// The read-only web-view queries answered here ("get_all_webviews", "webview_position", "webview_size").
std::span<const std::string_view> webview_query_names();

// The version of the window and web-view framework the desktop runs on (WebKitGTK), "major.minor.micro".
std::string window_framework_version();

// The main window as the page's queries see it. The host makes one with its window and hands it to its
// `window_queries` hook, and detaches it when the window goes, after which every query says so.
class WindowQueries {
 public:
  WindowQueries(GtkWidget* window, WebKitWebView* view, std::string label, bool maximizable,
                bool minimizable);
  WindowQueries(const WindowQueries&) = delete;
  WindowQueries& operator=(const WindowQueries&) = delete;

  // One of `window_query_names()`; `args` may carry the window's "label".
  Result<Json> window(std::string_view operation, const Json& args) const;
  // One of `webview_query_names()`; `args` may carry the web view's "label".
  Result<Json> webview(std::string_view operation, const Json& args) const;
  // The window is being destroyed.
  void detach();

 private:
  Result<void> check_open(const Json& args) const;

  GtkWidget* window_;
  WebKitWebView* view_;
  std::string label_;
  bool maximizable_;
  bool minimizable_;
};

}  // namespace zentravo::platform

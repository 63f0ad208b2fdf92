#include "platform/desktop/dialogs.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <string>

#include "common/unique_handle.hpp"
#include "platform/os/paths.hpp"

namespace zentravo::platform {
namespace {

// The dialogs being waited on, innermost last. Only the GTK thread touches it.
std::vector<GtkDialog*>& open_dialogs() {
  static std::vector<GtkDialog*> dialogs;
  return dialogs;
}

GtkMessageType message_type(DialogKind kind) {
  switch (kind) {
    case DialogKind::warning:
      return GTK_MESSAGE_WARNING;
    case DialogKind::error:
      return GTK_MESSAGE_ERROR;
    case DialogKind::info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

// The application's window: the visible toplevel that is not itself a dialog.
GtkWindow* main_window() {
  const UniqueHandle<GList, g_list_free> windows(gtk_window_list_toplevels());
  GtkWindow* found = nullptr;
  for (GList* item = windows.get(); item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (!GTK_IS_DIALOG(window) && gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL &&
        gtk_widget_get_visible(GTK_WIDGET(window))) {
      found = window;
      break;
    }
  }
  return found;
}

// A dialog larger than its monitor's work area, or placed partly off it (a folder chooser sized for a
// larger screen, centred on a tall window), would open with its header or buttons out of reach: once it
// is shown it is shrunk to the work area and moved inside it.
gboolean keep_inside_work_area(GtkWidget* widget, GdkEvent*, gpointer) {
  GdkWindow* shown = gtk_widget_get_window(widget);
  GdkMonitor* monitor =
      shown ? gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), shown) : nullptr;
  if (monitor == nullptr) return FALSE;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return FALSE;
  GtkWindow* window = GTK_WINDOW(widget);
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_get_size(window, &width, &height);
  const int fit_width = std::min(width, area.width);
  const int fit_height = std::min(height, area.height);
  if (fit_width != width || fit_height != height) gtk_window_resize(window, fit_width, fit_height);
  const int fit_x = std::clamp(x, area.x, area.x + area.width - fit_width);
  const int fit_y = std::clamp(y, area.y, area.y + area.height - fit_height);
  if (fit_x != x || fit_y != y) gtk_window_move(window, fit_x, fit_y);
  return FALSE;
}

// Attaches `widget` to `parent` (when there is one) and centres it there, inside the screen.
void place_dialog(GtkWidget* widget, GtkWindow* parent) {
  GtkWindow* window = GTK_WINDOW(widget);
  if (parent != nullptr) gtk_window_set_transient_for(window, parent);
  gtk_window_set_position(window, parent != nullptr ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  g_signal_connect(widget, "map-event", G_CALLBACK(keep_inside_work_area), nullptr);
}

GtkWidget* make_message_dialog(const MessageDialog& dialog, GtkWindow* parent) {
  // GNOME shows no title on a box attached to its window: the question is the bold text, the explanation
  // follows it. The title still names the window, which is how automation finds the box.
  const bool titled = dialog.heading == DialogHeading::title && !dialog.title.empty();
  const std::string& primary = titled ? dialog.title : dialog.message;
  GtkWidget* widget = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, message_type(dialog.kind),
                                             GTK_BUTTONS_NONE, "%s", primary.c_str());
  if (titled && !dialog.message.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", dialog.message.c_str());
  }
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  const std::size_t count = dialog.buttons.size();
  const bool destructive = dialog.action == DialogAction::destructive && count > 1;
  for (std::size_t i = count; i-- > 0;) {
    GtkWidget* button =
        gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons[i].c_str(), static_cast<gint>(i));
    if (i == 0 && destructive) {
      gtk_style_context_add_class(gtk_widget_get_style_context(button), GTK_STYLE_CLASS_DESTRUCTIVE_ACTION);
    }
  }
  // The default button is the one focused when the box opens, so the one Return answers.
  if (count > 0)
    gtk_dialog_set_default_response(GTK_DIALOG(widget), static_cast<gint>(destructive ? count - 1 : 0));
  place_dialog(widget, parent);
  return widget;
}

// Runs `on_response` once with the dialog's response id, then destroys the dialog.
template <class F>
void on_response_once(GtkWidget* widget, F on_response) {
  struct Waiting {
    F handle;
  };
  open_dialogs().push_back(GTK_DIALOG(widget));
  g_signal_connect_data(
      widget, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
        F handle = std::move(static_cast<Waiting*>(data)->handle);
        std::erase(open_dialogs(), dialog);
        // Frees `data`; destroying the dialog below then emits no second response into it.
        g_signal_handlers_disconnect_by_data(dialog, data);
        handle(GTK_WIDGET(dialog), response);
        gtk_widget_destroy(GTK_WIDGET(dialog));
      }),
      new Waiting{std::move(on_response)},
      +[](gpointer data, GClosure*) { delete static_cast<Waiting*>(data); }, GConnectFlags(0));
}

}  // namespace

std::optional<std::size_t> show_message_dialog(const MessageDialog& dialog) {
  GtkWidget* widget = make_message_dialog(dialog, main_window());
  open_dialogs().push_back(GTK_DIALOG(widget));
  const gint response = gtk_dialog_run(GTK_DIALOG(widget));
  std::erase(open_dialogs(), GTK_DIALOG(widget));
  gtk_widget_destroy(widget);
  if (response < 0 || static_cast<std::size_t>(response) >= dialog.buttons.size()) return std::nullopt;
  return static_cast<std::size_t>(response);
}

void show_message_dialog_async(const MessageDialog& dialog,
                               std::function<void(std::optional<std::size_t>)> done) {
  GtkWidget* widget = make_message_dialog(dialog, main_window());
  const std::size_t count = dialog.buttons.size();
  on_response_once(widget, [done = std::move(done), count](GtkWidget*, gint response) {
    if (response < 0 || static_cast<std::size_t>(response) >= count) return done(std::nullopt);
    done(static_cast<std::size_t>(response));
  });
  gtk_widget_show_all(widget);
}

void choose_folder_async(const FolderDialog& dialog, std::function<void(std::optional<std::string>)> done) {
  const char* title = dialog.title.empty() ? "Select Folder" : dialog.title.c_str();
  GtkWidget* widget =
      gtk_file_chooser_dialog_new(title, main_window(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(widget), TRUE);
  place_dialog(widget, main_window());
  // Without a starting folder the chooser opens on its recent places, where no folder can be selected
  // until the person browses somewhere: start in the home folder instead.
  std::string start = dialog.initial_path;
  if (start.empty()) {
    if (auto home = user_home_dir()) start = home->string();
  }
  if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(widget), start.c_str());
  on_response_once(widget, [done = std::move(done)](GtkWidget* chooser, gint response) {
    if (response != GTK_RESPONSE_ACCEPT) return done(std::nullopt);
    const UniqueHandle<char, g_free> path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser)));
    std::optional<std::string> chosen;
    if (path) chosen = std::string(path.get());
    done(std::move(chosen));
  });
  gtk_widget_show_all(widget);
}

void dismiss_message_dialogs() {
  const std::vector<GtkDialog*> open = open_dialogs();
  for (GtkDialog* dialog : open) gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
}

}  // namespace zentravo::platform

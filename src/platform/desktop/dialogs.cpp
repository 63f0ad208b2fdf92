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

GtkWidget* make_message_dialog(const MessageDialog& dialog, GtkWindow* parent) {
  GtkWidget* widget = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, message_type(dialog.kind),
                                             GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  for (std::size_t i = 0; i < dialog.buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons[i].c_str(), static_cast<gint>(i));
  }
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
  GtkWidget* widget = make_message_dialog(dialog, nullptr);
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

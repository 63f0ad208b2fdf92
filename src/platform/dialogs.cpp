/*
 * Runs message dialogs through gtk_dialog_run, whose nested loop keeps serving events, and lists
 * the waiting ones so that code run from that loop can dismiss them.
 */
#include "platform/dialogs.hpp"

#include <gtk/gtk.h>

#include <algorithm>

namespace zentravo::platform {
namespace {

// The dialogs being waited on, innermost last. Only the GTK thread touches it.
std::vector<GtkDialog*>& open_dialogs() {
  static std::vector<GtkDialog*> dialogs;
  return dialogs;
}

}  // namespace

std::optional<std::size_t> show_message_dialog(const MessageDialog& dialog) {
  GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                             "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  for (std::size_t i = 0; i < dialog.buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons[i].c_str(), static_cast<gint>(i));
  }
  open_dialogs().push_back(GTK_DIALOG(widget));
  const gint response = gtk_dialog_run(GTK_DIALOG(widget));
  // Taken off the list before the destroy, so that a later dismissal cannot reach a dead widget.
  std::erase(open_dialogs(), GTK_DIALOG(widget));
  gtk_widget_destroy(widget);
  // Button responses are indexes from 0 and GTK's own are negative: with two buttons, 0 and 1
  // pass, while -4 (delete event) gives none.
  if (response < 0 || static_cast<std::size_t>(response) >= dialog.buttons.size()) return std::nullopt;
  return static_cast<std::size_t>(response);
}

void dismiss_message_dialogs() {
  // Responding only ends a dialog's loop; the waiting call destroys the widget. The copy keeps the
  // iteration valid if a handler changes the list.
  const std::vector<GtkDialog*> open = open_dialogs();
  for (GtkDialog* dialog : open) gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
}

}  // namespace zentravo::platform

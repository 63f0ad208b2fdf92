#pragma once
// Native message dialogs: modal, of the information kind, with the buttons the caller names. A dialog is
// a toplevel window titled as asked, so automation finds it by its title.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zentravo::platform {

struct MessageDialog {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // in the order they are shown
};

// Shows `dialog` and waits for the answer while the window's events keep being served. The index of the
// chosen button, or none when the dialog was closed without one (Escape, its close box). GTK thread.
std::optional<std::size_t> show_message_dialog(const MessageDialog& dialog);

// Closes every dialog `show_message_dialog` is waiting on, as if without a button. GTK thread.
void dismiss_message_dialogs();

}  // namespace zentravo::platform

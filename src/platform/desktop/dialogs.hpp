#pragma once
// Native dialogs: modal message boxes with the buttons the caller names, and the folder chooser. A dialog
// is a toplevel window titled as asked, so automation finds it by its title.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zentravo::platform {

enum class DialogKind { info, warning, error };

struct MessageDialog {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // in the order they are shown
  DialogKind kind = DialogKind::info;
};

// Shows `dialog` and waits for the answer while the window's events keep being served. The index of the
// chosen button, or none when the dialog was closed without one (Escape, its close box). GTK thread.
std::optional<std::size_t> show_message_dialog(const MessageDialog& dialog);

// The same without waiting: `done` runs once on the GTK thread with the answer. The box is modal on the
// application's main window. GTK thread.
void show_message_dialog_async(const MessageDialog& dialog,
                               std::function<void(std::optional<std::size_t>)> done);

struct FolderDialog {
  std::string title;         // empty: the chooser's own title
  std::string initial_path;  // empty: wherever the chooser starts
};

// Lets the user choose one folder, modal on the main window; `done` runs once on the GTK thread with the
// chosen folder's path, or none when the chooser was dismissed. GTK thread.
void choose_folder_async(const FolderDialog& dialog, std::function<void(std::optional<std::string>)> done);

// Closes every dialog shown here that is still open, as if without a button. GTK thread.
void dismiss_message_dialogs();

}  // namespace zentravo::platform

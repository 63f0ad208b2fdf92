#pragma once
// Native dialogs: modal message boxes with the buttons the caller names, and the folder chooser. A dialog
// is a toplevel window titled as asked, so automation finds it by its title, and it is attached to the
// application's window, centred on it and kept inside the screen.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zentravo::platform {

enum class DialogKind { info, warning, error };

// Whether the box's action stops or loses something (running agents, say): a destructive action is drawn
// as one and is never what Return answers in a fresh box; the dismissing choice is focused instead.
enum class DialogAction { plain, destructive };

// What the box states in bold: its title, which then is the question with the message explaining it, or
// the message alone, the title only naming the window (a page's alert).
enum class DialogHeading { title, message };

struct MessageDialog {
  std::string title;
  std::string message;
  // The action first and the dismissing choice last. They are shown the other way round, as GNOME
  // orders them: the dismissing choice on the left, the action on the right.
  std::vector<std::string> buttons;
  DialogKind kind = DialogKind::info;
  DialogAction action = DialogAction::plain;
  DialogHeading heading = DialogHeading::title;
};

// Shows `dialog`, modal on the application's main window, and waits for the answer while the window's
// events keep being served. The index in `buttons` of the chosen one, or none when the dialog was closed
// without one (Escape, its close box). GTK thread.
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

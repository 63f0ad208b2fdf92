// The application's native boxes as GNOME draws them, in a real GTK window under Xvfb: the question in
// bold and its explanation under it, the dismissing choice on the left and the action on the right, the
// box attached to the application's window, centred on it and inside the screen.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/dialogs.hpp"
#include "support/xvfb_display.hpp"

namespace zentravo::native_box_test {
namespace {

using platform::DialogAction;
using platform::DialogHeading;
using platform::DialogKind;
using platform::MessageDialog;

// Serves GTK's events until `done` holds or `limit` has passed; whether it held.
bool serve_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // `done` is tested before the deadline, so a condition that already holds succeeds even with a
  // zero limit. The steady clock keeps changes to the system time out of the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (gtk_events_pending()) gtk_main_iteration();
    // Five milliseconds, given in microseconds: the loop polls without spinning, and events that
    // arrive meanwhile are served on the next pass.
    g_usleep(5000);
  }
  return true;
}

// The shown message box, once GTK has mapped it and given it its focus.
GtkMessageDialog* shown_box() {
  // The caller owns the list's cells but holds no reference to the windows in it, so the cells
  // alone are freed below.
  GList* windows = gtk_window_list_toplevels();
  GtkMessageDialog* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    // Waiting for the focus as well as the mapping lets a test read the focused button as soon as
    // this returns a box.
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data)) &&
        gtk_window_get_focus(GTK_WINDOW(item->data)) != nullptr) {
      found = GTK_MESSAGE_DIALOG(item->data);
    }
  }
  g_list_free(windows);
  return found;
}

// A window's outer rectangle in root-window coordinates. Halves round down: x = 240 with width 901
// gives a centre of 690.
struct Frame {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};

// Includes the window manager's decoration when there is one. The widget must be realized, since
// before that it has no GDK window to measure.
Frame frame_of(GtkWidget* widget) {
  GdkRectangle r{};
  gdk_window_get_frame_extents(gtk_widget_get_window(widget), &r);
  return {r.x, r.y, r.width, r.height};
}

// `g_object_get` hands back a copy that must be freed here. A null property reads as "", so a box
// without secondary text matches an expected "".
std::string property_text(GObject* object, const char* name) {
  gchar* value = nullptr;
  g_object_get(object, name, &value, nullptr);
  std::string text = value ? value : "";
  g_free(value);
  return text;
}

// The application's window: a plain toplevel, away from the screen's corner.
class NativeBox : public ::testing::Test {
 protected:
  // `display_` is a member, so it is constructed before this runs. The two variables have to be
  // set before GTK initialises, because GDK chooses its backend then.
  void SetUp() override {
    ASSERT_EQ(display_.error(), "");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), ("Main (" + std::to_string(::getpid()) + ")").c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), 900, 600);
    // With the 900 by 600 size, the content's centre falls near (690, 460), far enough from the
    // corner that an unplaced box would fail the centring checks.
    gtk_window_move(GTK_WINDOW(window_), 240, 160);
    gtk_widget_show_all(window_);
    ASSERT_TRUE(serve_until([&] { return gtk_widget_get_mapped(window_); }));
  }

  // GoogleTest calls this even when `SetUp` failed, hence the null check. Draining the events lets
  // GTK finish the destruction while `display_` still exists.
  void TearDown() override {
    if (window_) gtk_widget_destroy(window_);
    while (gtk_events_pending()) gtk_main_iteration();
  }

  XvfbDisplay display_;
  GtkWidget* window_ = nullptr;
};

// The expected texts stand apart from `dialog` because the message moves up to the primary text
// when the title is empty or the heading asks for the message.
struct BoxCase {
  const char* name;
  MessageDialog dialog;
  std::string primary;
  std::string secondary;
  std::vector<std::string> shown;  // the buttons, left to right
  std::string focused;             // the button Return answers
  std::size_t focused_answer;      // its index in the dialog's buttons
  bool action_destructive;         // the action is drawn as destructive
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const BoxCase& box, std::ostream* os) {
  *os << box.name;
}

class NativeBoxCase : public NativeBox, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(NativeBoxCase, ReadsAsGnomesAndAnswersWithTheCallersIndex) {
  const BoxCase& expected = GetParam();
  // The outer optional tells whether the callback has run, the inner one what it delivered, so an
  // answer without a chosen button still counts as an answer.
  std::optional<std::optional<std::size_t>> answered;
  platform::show_message_dialog_async(expected.dialog,
                                      [&](std::optional<std::size_t> chosen) { answered = chosen; });
  ASSERT_TRUE(serve_until([] { return shown_box() != nullptr; })) << "no box was shown";
  GtkMessageDialog* box = shown_box();

  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(box)), expected.dialog.title);
  EXPECT_EQ(property_text(G_OBJECT(box), "text"), expected.primary);
  EXPECT_EQ(property_text(G_OBJECT(box), "secondary-text"), expected.secondary);
  // The call was given no parent, so the dialog code has to find the application's window itself.
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(box)), GTK_WINDOW(window_));

  // The buttons as they stand on the screen.
  std::vector<std::pair<int, std::string>> placed;
  GtkWidget* action = nullptr;
  for (std::size_t i = 0; i < expected.dialog.buttons.size(); ++i) {
    // Each button's response id is its index in `buttons`, and index 0 is the action.
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), static_cast<gint>(i));
    ASSERT_NE(button, nullptr);
    if (i == 0) action = button;
    GtkAllocation at{};
    gtk_widget_get_allocation(button, &at);
    placed.emplace_back(at.x, gtk_button_get_label(GTK_BUTTON(button)));
  }
  // Pairs sort by x first, which turns creation order into screen order: "Delete", "Keep", "Later"
  // is expected to read "Later", "Keep", "Delete".
  std::sort(placed.begin(), placed.end());
  std::vector<std::string> shown;
  for (const auto& [x, label] : placed) shown.push_back(label);
  EXPECT_EQ(shown, expected.shown);
  EXPECT_EQ(
      gtk_style_context_has_class(gtk_widget_get_style_context(action), GTK_STYLE_CLASS_DESTRUCTIVE_ACTION),
      expected.action_destructive ? TRUE : FALSE);

  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(box));
  // The focus in a message box can also be a label with selectable text, so the type is checked
  // before the cast.
  ASSERT_TRUE(GTK_IS_BUTTON(focus));
  EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(focus)), expected.focused);

  // Centred on the window, not at the screen's corner.
  const Frame parent = frame_of(window_);
  const Frame own = frame_of(GTK_WIDGET(box));
  // The four pixels leave room for halves rounded down in both frames.
  EXPECT_NEAR(own.centre_x(), parent.centre_x(), 4) << own.x << "," << own.y;
  EXPECT_NEAR(own.centre_y(), parent.centre_y(), 4) << own.x << "," << own.y;

  // Return presses the focused button; the caller hears that button's own index.
  gtk_widget_activate(focus);
  ASSERT_TRUE(serve_until([&] { return answered.has_value(); }));
  EXPECT_EQ(*answered, std::optional<std::size_t>(expected.focused_answer));
}

const std::string kArchiveText =
    "Archiving “Fix login” stops its running process. Its bounded terminal history remains available, and "
    "you can reopen it later.";

// The cases differ in what decides the layout: a destructive action leaves the focus on "Cancel"
// (answer 1), a plain one takes it itself (answer 0), an empty title promotes the message, and
// `DialogHeading::message` does so despite a title, which then shows only as the window's title.
INSTANTIATE_TEST_SUITE_P(
    Boxes, NativeBoxCase,
    ::testing::Values(
        BoxCase{"DestructiveQuestion",
                MessageDialog{.title = "Stop and archive this terminal?",
                              .message = kArchiveText,
                              .buttons = {"Stop and archive", "Cancel"},
                              .kind = DialogKind::warning,
                              .action = DialogAction::destructive},
                "Stop and archive this terminal?",
                kArchiveText,
                {"Cancel", "Stop and archive"},
                "Cancel",
                1,
                true},
        BoxCase{"PlainQuestion",
                MessageDialog{.title = "Start a new provider session?",
                              .message = "The existing terminal history remains visible.",
                              .buttons = {"Start new", "Cancel"},
                              .kind = DialogKind::warning},
                "Start a new provider session?",
                "The existing terminal history remains visible.",
                {"Cancel", "Start new"},
                "Start new",
                0,
                false},
        BoxCase{"UntitledQuestion",
                MessageDialog{.title = "", .message = "Remove it?", .buttons = {"Delete", "Keep", "Later"}},
                "Remove it?",
                "",
                {"Later", "Keep", "Delete"},
                "Delete",
                0,
                false},
        BoxCase{"PageAlert",
                MessageDialog{.title = "Zentravo",
                              .message = "Saved.",
                              .buttons = {"OK"},
                              .heading = DialogHeading::message},
                "Saved.",
                "",
                {"OK"},
                "OK",
                0,
                false}),
    [](const auto& info) { return std::string(info.param.name); });

// The quit gate's box is waited for on the window's thread; it is attached to the window all the same.
TEST_F(NativeBox, TheWaitedForBoxIsAttachedToTheWindow) {
  struct Seen {
    GtkWidget* window;
    bool attached = false;
  } seen{window_};
  // The timer must be set before the blocking call below, whose event loop runs it. The callback
  // is a plain C function pointer, so it captures nothing and reaches `seen` through the data
  // pointer.
  g_timeout_add(
      20,
      +[](gpointer data) -> gboolean {
        auto* seen = static_cast<Seen*>(data);
        GtkMessageDialog* box = shown_box();
        // The box may not be mapped and focused by the first tick, so the timer keeps firing until
        // it is.
        if (box == nullptr) return G_SOURCE_CONTINUE;
        seen->attached = gtk_window_get_transient_for(GTK_WINDOW(box)) == GTK_WINDOW(seen->window);
        // Answers with index 1, "Cancel", which ends the wait in `show_message_dialog`.
        gtk_dialog_response(GTK_DIALOG(box), 1);
        // Removing the source keeps it from firing again once `seen` has gone out of scope.
        return G_SOURCE_REMOVE;
      },
      &seen);
  const std::optional<std::size_t> answer = platform::show_message_dialog(MessageDialog{
      .title = "Stop terminals and quit?",
      .message = "Zentravo must settle 1 active or recovery-needed terminal session before quitting.",
      .buttons = {"Stop and quit", "Cancel"},
      .action = DialogAction::destructive});
  EXPECT_EQ(answer, std::optional<std::size_t>(1));
  EXPECT_TRUE(seen.attached);
}

// A box taller than the screen opens with its top, where its question is, on the screen.
TEST_F(NativeBox, ABoxTallerThanTheScreenOpensWithItsTopOnIt) {
  std::string lines;
  // Two hundred lines: even at ten pixels each, the text alone would be 2000 pixels high.
  for (int i = 0; i < 200; ++i) lines += "• terminal " + std::to_string(i) + "\n";
  std::optional<std::optional<std::size_t>> answered;
  platform::show_message_dialog_async(
      MessageDialog{
          .title = "Stop terminals and quit?", .message = lines, .buttons = {"Stop and quit", "Cancel"}},
      [&](std::optional<std::size_t> chosen) { answered = chosen; });
  ASSERT_TRUE(serve_until([] { return shown_box() != nullptr; })) << "no box was shown";
  GtkMessageDialog* box = shown_box();
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_window(gdk_display_get_default(), gtk_widget_get_window(window_));
  ASSERT_NE(monitor, nullptr);
  GdkRectangle area{};
  // The work area leaves out space reserved by panels and can start below y = 0, so the frame is
  // compared with `area.y` and not with zero.
  gdk_monitor_get_workarea(monitor, &area);
  // The move lands with the server's next configure.
  EXPECT_TRUE(serve_until([&] { return frame_of(GTK_WIDGET(box)).y >= area.y; }, std::chrono::seconds(3)))
      << "the box's top stays at " << frame_of(GTK_WIDGET(box)).y;
  // Measured again after the wait, since the box may have moved. The sides must both fit, while
  // the bottom is left unchecked because the box is taller than the screen.
  const Frame own = frame_of(GTK_WIDGET(box));
  EXPECT_GE(own.x, area.x);
  EXPECT_LE(own.x + own.width, area.x + area.width);
  // Dismisses the box as closing its window would. Only the arrival of an answer is checked, and
  // waiting for it keeps `answered` alive until the callback has written to it.
  gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_DELETE_EVENT);
  ASSERT_TRUE(serve_until([&] { return answered.has_value(); }));
}

}  // namespace
}  // namespace zentravo::native_box_test

#pragma once
// Quitting while terminals run. An exit request reserves the app's quit as a terminal transition; with
// terminals to stop (or records whose recovery is uncertain) the user is asked first, and only "Stop and
// quit" lets the exit go ahead, after those terminals are settled. The exit itself lets go of the device
// link and settles whatever still runs, so no agent outlives the desktop.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/app.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/desktop/webview_host.hpp"
#include "shell/desktop_states.hpp"
#include "shell/shutdown.hpp"
#include "terminals/runtime/records/terminal_record.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::shell {

// The confirmation's title, by which the window tests find the dialog.
inline constexpr std::string_view kQuitConfirmTitle = "Stop terminals and quit?";

// Shows a modal dialog and returns the chosen button's index, or none when it was closed without one.
using DialogPresenter = std::function<std::optional<std::size_t>(const platform::MessageDialog&)>;

// The confirmation's message: the count of `terminals` in words, then a blank line and one "• {title}"
// line per terminal, in the given order.
std::string quit_confirmation_message(const std::vector<terminals::TerminalRecord>& terminals);

class QuitGate {
 public:
  explicit QuitGate(DialogPresenter present) : present_(std::move(present)) {}

  // Decides an exit request on the desktop's terminal `runtime` (none while setup has not made it): true
  // holds the application running. Without an enabled terminal runtime the exit goes ahead at once. A
  // request that arrives while this gate is already asking is held and starts nothing. GTK thread; waits
  // for the user's answer.
  bool hold_exit(const std::shared_ptr<terminals::TerminalRuntime>& runtime);

 private:
  bool decide(const std::shared_ptr<terminals::TerminalRuntime>& runtime);
  DialogPresenter present_;
  bool asking_ = false;
};

// The last work before the process ends, as the first steps of the desktop's shutdown routine (whatever
// ends the desktop, window, signal or the harness's end of input, runs them): the device link lets go of
// its principal; later, once crash recovery has stopped waiting, every terminal of this device still
// running is stopped and settled as stopped by the app's quit, under the operation lock. Failures go to
// standard error; the shutdown goes on. With terminals off no settle step is added. The release reads the
// link's slot when it runs (setup fills it later), so `link` must outlive the plan's run: both are the
// desktop's states.
void add_device_link_release(ShutdownPlan& plan, const LateState<device_link::DeviceLinkShared>& link);
void add_terminal_settle_at_exit(ShutdownPlan& plan,
                                 const std::shared_ptr<terminals::TerminalRuntime>& runtime);

// The window's run-event handler: the gate, on the terminal runtime of `states`, on an exit request; on
// exit, any dialog still open is closed.
std::function<void(const std::shared_ptr<platform::App>&, platform::RunEvent, bool&)> quit_run_event_handler(
    DialogPresenter present, std::shared_ptr<const DesktopStates> states);

}  // namespace zentravo::shell

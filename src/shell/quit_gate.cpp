#include "shell/quit_gate.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

#include "common/log.hpp"
#include "common/result.hpp"
#include "device_link/link_state.hpp"
#include "terminals/runtime/terminal_runtime.hpp"
#include "terminals/runtime/transitions/transition_executor.hpp"

namespace zentravo::shell {
namespace {

constexpr std::string_view kQuitConfirmButton = "Stop and quit";
constexpr std::string_view kQuitCancelButton = "Cancel";
constexpr std::string_view kTransitionBusyTitle = "Terminal transition in progress";
constexpr std::string_view kTerminalsStillRunningTitle = "Some terminals are still running";

std::string count_text(std::size_t count) {
  if (count == 1) return "1 active or recovery-needed terminal session";
  return std::to_string(count) + " active or recovery-needed terminal sessions";
}

platform::MessageDialog notice(std::string_view title, std::string message) {
  return platform::MessageDialog{std::string(title), std::move(message), {"OK"}};
}

// The exit does not take the link's principal lock: a principal change holding it may be waiting on the
// backend, and the exit must neither wait behind it nor leave the link working for its principal.
// Restarting never waits, and a change that finishes later is cut off when the runtime's work is cancelled.
void let_go_of_device_link(const std::shared_ptr<device_link::DeviceLinkShared>& link) {
  if (link) device_link::restart_device_link(*link, std::nullopt);
}

}  // namespace

std::string quit_confirmation_message(const std::vector<terminals::TerminalRecord>& terminals) {
  std::string message = "Zentravo must settle " + count_text(terminals.size()) +
                        " before quitting. Running sessions stay ready to reopen; an uncertain recovery "
                        "record safely blocks quit.\n\n";
  for (std::size_t i = 0; i < terminals.size(); ++i) {
    if (i != 0) message += '\n';
    message += "\u2022 " + terminals[i].title;
  }
  return message;
}

bool QuitGate::hold_exit(const std::shared_ptr<terminals::TerminalRuntime>& runtime) {
  if (asking_) return true;
  asking_ = true;
  bool hold = true;
  try {
    hold = decide(runtime);
  } catch (...) {
    asking_ = false;
    throw;
  }
  asking_ = false;
  return hold;
}

bool QuitGate::decide(const std::shared_ptr<terminals::TerminalRuntime>& runtime) {
  if (!runtime || !runtime->enabled) return false;

  auto reserved = terminals::begin_terminal_transition(*runtime, terminals::TransitionKind::app_quit);
  if (!reserved) {
    ignore_result(present_(notice(kTransitionBusyTitle, reserved.error().text)),
                  "a notice has one button: how it was closed does not matter");
    return true;
  }
  if (!reserved->terminals.empty()) {
    // Stopping the agents is the destructive choice: Return in the fresh box keeps them running.
    const std::optional<std::size_t> answer = present_(
        platform::MessageDialog{.title = std::string(kQuitConfirmTitle),
                                .message = quit_confirmation_message(reserved->terminals),
                                .buttons = {std::string(kQuitConfirmButton), std::string(kQuitCancelButton)},
                                .action = platform::DialogAction::destructive});
    if (answer != std::optional<std::size_t>(0)) {
      ignore_result(terminals::cancel_terminal_transition(*runtime, reserved->token),
                    "a cancel fails only when the reservation is gone already");
      return true;
    }
  }
  if (auto committed = terminals::commit_terminal_transition(*runtime, reserved->token); !committed) {
    ignore_result(present_(notice(kTerminalsStillRunningTitle, committed.error().text)),
                  "a notice has one button: how it was closed does not matter");
    return true;
  }
  return false;
}

void add_device_link_release(ShutdownPlan& plan, const LateState<device_link::DeviceLinkShared>& link) {
  plan.add(StopPhase::signal, "let go of the device link", [&link](ShutdownDeadline) {
    let_go_of_device_link(link.get());
    return true;
  });
}

void add_terminal_settle_at_exit(ShutdownPlan& plan,
                                 const std::shared_ptr<terminals::TerminalRuntime>& runtime) {
  // With terminals off nothing was loaded and nothing runs; settling would only overwrite the kept
  // history with an empty one.
  if (!runtime->enabled) return;
  plan.add(StopPhase::signal, "settle the terminals for the quit", [runtime](ShutdownDeadline) {
    const auto operation = runtime->begin_operation();
    // Closed first, under the same operation, so that no command queued before the exit acts after it.
    runtime->principal().close_for_exit();
    auto settled = terminals::settle_terminals_for_transition(
        *runtime, std::nullopt, terminals::TerminalStopReason::stopped_by_app_quit);
    if (!settled) {
      log_problem("desktop terminals", "terminals not settled at exit: " + settled.error().text);
    }
    return true;
  });
}

std::function<void(const std::shared_ptr<platform::App>&, platform::RunEvent, bool&)> quit_run_event_handler(
    DialogPresenter present, std::shared_ptr<const DesktopStates> states) {
  auto gate = std::make_shared<QuitGate>(std::move(present));
  return [gate, states](const std::shared_ptr<platform::App>&, platform::RunEvent event, bool& prevent) {
    switch (event) {
      case platform::RunEvent::exit_requested:
        // Nothing may escape into the window's loop; a gate that could not decide keeps the terminals,
        // and with them the app, as they are.
        try {
          if (gate->hold_exit(states->terminal_runtime.get())) prevent = true;
        } catch (const std::exception& e) {
          log_problem("quit gate", std::string("could not settle the quit: ") + e.what());
          prevent = true;
        } catch (...) {
          log_problem("quit gate", "could not settle the quit");
          prevent = true;
        }
        break;
      case platform::RunEvent::exit:
        // A signal may end the desktop while the gate is asking: its question no longer has a subject.
        // The exit's own work runs in the shutdown routine, once the window's loop has ended.
        platform::dismiss_message_dialogs();
        break;
      case platform::RunEvent::ready:
        break;
    }
  };
}

}  // namespace zentravo::shell

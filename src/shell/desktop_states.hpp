#pragma once
// The states the desktop's commands share, each in a named slot with one owner: the desktop's start (or
// the harness) makes them beside the application, setup fills the slots it makes, and the dispatcher and
// the plug-in dispatch are handed them to read for each call. Whoever uses a state is given it; nothing
// looks a state up by its type.
//
// The owner lets go of them before the application: they hold strands and timers of its runtime and
// blocking pool, which must still exist when they go. Nothing here owns the application.
#include <memory>
#include <mutex>

#include "device_link/link_state.hpp"
#include "platform/desktop/app.hpp"
#include "shell/oauth_loopback.hpp"
#include "shell/shutdown.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::shell {

struct PluginServices;

// A state made once the window may already be dispatching commands (setup runs after the window
// starts): empty until then, and a command that finds it empty answers as it does without the state.
// Any thread.
template <class T>
class LateState {
 public:
  // Keeps the first value: false, with `value` not kept, when the slot was already filled.
  bool fill(std::shared_ptr<T> value) {
    std::lock_guard guard(lock_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard guard(lock_);
    return value_;
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<T> value_;
};

struct DesktopStates {
  // The shutdown plan starts with the steps that stop `app`'s runtime and blocking pool; `app` must
  // outlive these states.
  explicit DesktopStates(platform::App& app) { add_runtime_stop_steps(shutdown, app); }
  DesktopStates(const DesktopStates&) = delete;
  DesktopStates& operator=(const DesktopStates&) = delete;

  // The desktop's one way to stop; every subsystem adds its steps while it is set up.
  ShutdownPlan shutdown;
  // The services behind the page's plug-in operations, installed before the window opens; none where
  // nothing calls them (the harness).
  LateState<PluginServices> plugins;
  // Made before the window opens; setup makes one where the start did not.
  LateState<LoopbackState> oauth_loopback;
  // Made by setup.
  LateState<terminals::TerminalRuntime> terminal_runtime;
  // Made by setup, unless the data folder or the installation id is unavailable.
  LateState<device_link::DeviceLinkShared> device_link;
};

}  // namespace zentravo::shell

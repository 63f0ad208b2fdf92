#pragma once
// The window and its web view on GTK 3 and WebKitGTK 4.1: the main window from the configuration, the
// embedded assets served over the application's own scheme under the content-security policy, and IPC
// between the page and the dispatcher.
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/result.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/command_access.hpp"
#include "platform/desktop/ipc.hpp"

namespace zentravo::platform {

enum class RunEvent { ready, exit_requested, exit };

class WindowQueries;

struct HostHooks {
  // The application's one command handler; false means the name is unknown. GTK thread.
  std::function<bool(Invocation&&)> dispatch;
  // The plug-in operations the access control admitted, with their grants' scope references; false
  // means no service is behind the operation. GTK thread.
  std::function<bool(Invocation&&, std::span<const ScopeRef>)> plugin_dispatch;
  // Runs once on the GTK thread after the main window exists, before any command is dispatched.
  std::function<Result<void>(const std::shared_ptr<App>&)> setup;
  // Every run event; for ExitRequested, setting `prevent` keeps the application running. GTK thread.
  std::function<void(const std::shared_ptr<App>&, RunEvent, bool& prevent)> run_event;
  // Stops the application once the event loop has ended and the window is gone, also after a failed
  // setup. Without it the task runtime is stopped without a bound. Main thread, no GTK loop running.
  std::function<void(const std::shared_ptr<App>&)> stop;
  // Receives the main window's read-only queries once the window exists, and none when it goes, after
  // which the queries it was given say the window is closed. GTK thread.
  std::function<void(std::shared_ptr<WindowQueries>)> window_queries;
};

// Queues `task` onto the GTK thread. Any thread. Tasks run in the order they were posted.
void post_to_gtk(std::function<void()> task);

// Sets what the page's web content process reads from its environment when it starts. Call it first in
// the desktop mode, before any thread runs: the environment is not safe to change once threads may read it.
void prepare_web_content_environment();

// "error while building Zentravo desktop: {e}": the line a start that could not build the desktop ends
// with, for the person or script that started it.
std::string build_failure_text(const Error& error);

class WebviewHost {
 public:
  WebviewHost(std::shared_ptr<App> app, HostHooks hooks);
  ~WebviewHost();
  WebviewHost(const WebviewHost&) = delete;
  WebviewHost& operator=(const WebviewHost&) = delete;

  // Initialises GTK and creates the main window with its web view, which starts loading the page. The
  // error says what could not be built (window system, web view, random source). Main thread; once.
  Result<void> build();
  // Builds when `build` has not run (printing "error while building Zentravo desktop: {e}" on failure),
  // starts the task runtime, runs setup and then the event loop until the application exits, and stops
  // the application through the `stop` hook. Returns the process exit code: 1 when building or setup
  // failed, else 0. Main thread.
  int run();
  // Asks the loop to end as after an exit request that nobody prevented. Any thread.
  void request_exit();
  // Asks to close the window as its close box does: an exit request that the run-event handler (the quit
  // gate) may prevent. Any thread.
  void request_close();
  // Lets a WebDriver session drive the main window's web view, when the environment allows it with
  // ZENTRAVO_ALLOW_AUTOMATION=1; without that the request is refused on standard error and the window
  // opens as usual. A driver can read the page and call the IPC bridge as the page itself would, so
  // no argument alone may open that door. Before `build`; main thread.
  void request_automation();
  // Runs a script in the page and hands back its JSON-encoded result. GTK thread; used by tests.
  void evaluate(const std::string& script, std::function<void(Result<std::string>)> done);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The policy sent with every HTML page: the configured policy with a fresh nonce and the host's script
// hashes added to "script-src" only.
std::string complete_content_security_policy(const std::string& policy,
                                             const std::vector<std::string>& script_hashes,
                                             const std::string& nonce);

}  // namespace zentravo::platform

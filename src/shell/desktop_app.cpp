#include "shell/desktop_app.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/desktop/single_instance.hpp"
#include "platform/desktop/webview_host.hpp"
#include "platform/os/paths.hpp"
#include "platform/os/proc.hpp"
#include "platform/os/process.hpp"
#include "platform/os/relaunch.hpp"
#include "platform/os/stack_thread.hpp"
#include "shell/app_config.hpp"
#include "shell/deep_link.hpp"
#include "shell/desktop_entry.hpp"
#include "shell/desktop_states.hpp"
#include "shell/dispatcher.hpp"
#include "shell/oauth_loopback.hpp"
#include "shell/plugin_services.hpp"
#include "shell/quit_gate.hpp"
#include "shell/setup.hpp"
#include "shell/shutdown.hpp"

namespace zentravo::shell {
namespace {

constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message, int code = 1) {
  write_user_line(message);
  std::_Exit(code);
}

// Builds the configuration on a thread with an 8 MiB stack and joins it at once.
platform::AppContext build_context_on_large_stack() {
  struct Job {
    std::optional<platform::AppContext> context;
    std::string error;
  } job;
  const auto built = platform::run_with_stack(kConfigThreadStack, [&job] {
    try {
      job.context = build_app_context();
    } catch (const std::exception& e) {
      job.error = e.what();
    }
  });
  if (!built) fatal("unable to create thread with 8MiB stack");
  if (!job.context) fatal("could not build the application configuration: " + job.error);
  return std::move(*job.context);
}

std::vector<std::string> launch_arguments() {
  auto args = platform::proc::own_command_line();
  if (!args || args->empty()) return {};
  return std::vector<std::string>(args->begin() + 1, args->end());
}

// This user's one desktop: none when a running desktop took the arguments instead.
std::unique_ptr<platform::SingleInstance> acquire_single_instance(const platform::AppContext& context,
                                                                  const std::vector<std::string>& args) {
  auto root = platform::user_config_root();
  auto path =
      platform::SingleInstance::socket_path(context.identifier, root ? *root : std::filesystem::path());
  if (!path) fatal(platform::build_failure_text(path.error()));
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  auto acquired = platform::SingleInstance::acquire(*path, cwd, args);
  if (!acquired) {
    fatal(platform::build_failure_text(acquired.error()));
  }
  return std::move(*acquired);
}

// What the window calls back into: the dispatchers, setup, the run events, the stop and the window queries.
platform::HostHooks host_hooks(const std::shared_ptr<DesktopStates>& states,
                               const std::shared_ptr<PluginServices>& plugins) {
  platform::HostHooks hooks;
  // The IPC bridge keeps its dispatchers and may outlive the host; it must not keep the states past the
  // application, so it reaches them weakly. Once they are gone no command is known.
  const std::weak_ptr<const DesktopStates> dispatched = states;
  hooks.dispatch = [dispatched](platform::Invocation&& call) {
    auto alive = dispatched.lock();
    return alive && dispatch_ipc_command(alive, std::move(call));
  };
  hooks.plugin_dispatch = [dispatched](platform::Invocation&& call,
                                       std::span<const platform::ScopeRef> scopes) {
    auto alive = dispatched.lock();
    return alive && dispatch_plugin_operation(*alive, std::move(call), scopes);
  };
  hooks.setup = [states](const std::shared_ptr<platform::App>& a) { return setup_desktop_app(a, *states); };
  hooks.run_event = quit_run_event_handler(platform::show_message_dialog, states);
  hooks.stop = [states](const std::shared_ptr<platform::App>&) { shutdown_desktop(states->shutdown); };
  hooks.window_queries = [plugins](std::shared_ptr<platform::WindowQueries> queries) {
    plugins->set_window_queries(std::move(queries));
  };
  return hooks;
}

// Builds the window and runs it until the application's exit; the exit code.
int run_window(const std::shared_ptr<platform::App>& app, platform::HostHooks hooks, PluginServices& plugins,
               const std::vector<std::string>& args) {
  platform::WebviewHost host(app, std::move(hooks));
  // The argument a WebDriver server starts the desktop with.
  if (std::find(args.begin(), args.end(), "--automation") != args.end()) host.request_automation();
  auto built = host.build();
  if (!built) fatal(platform::build_failure_text(built.error()));
  plugins.request_exit = [&host] { host.request_exit(); };
  plugins.request_close = [&host] { host.request_close(); };
  const int code = host.run();
  plugins.request_exit = nullptr;
  plugins.request_close = nullptr;
  return code;
}

}  // namespace

int run_desktop_app(const ContextAdjuster& adjust_context) {
  platform::prepare_web_content_environment();
  // Plug-ins, in order: single instance, updater, process restart, deep link, URL opener, HTTP fetch,
  // dialogs, persistent store. Single instance goes first so a second start ends before anything else
  // is set up; the others come with the features that use them.
  auto context = std::make_shared<platform::AppContext>(build_context_on_large_stack());
  if (auto self = platform::current_executable_path()) context->executable_path = std::move(*self);
  if (adjust_context) adjust_context(*context);
  const auto args = launch_arguments();

  std::unique_ptr<platform::SingleInstance> instance = acquire_single_instance(*context, args);
  if (!instance) return 0;  // the running desktop took the arguments

  auto app = std::make_shared<platform::App>(context);
  // Declared after `app`, so released before it: the states' strands and timers run on its runtime and
  // blocking pool.
  auto states = std::make_shared<DesktopStates>(*app);
  states->oauth_loopback.fill(std::make_shared<LoopbackState>());
  auto plugins = install_plugin_services(*states, *app, args);
  register_link_handler(*context, plugins->launch.executable);

  instance->listen(
      [weak = std::weak_ptr<platform::App>(app)](std::string, std::vector<std::string> forwarded) {
        if (auto a = weak.lock()) deliver_deep_links(*a, forwarded);
      });

  const int code = run_window(app, host_hooks(states, plugins), *plugins, args);
  // The window's exit path has stopped the application; this hands back that same report.
  end_at_once_unless_clean(shutdown_desktop(states->shutdown), code);
  instance.reset();
  std::fflush(stdout);
  std::fflush(stderr);
  if (plugins->relaunch_requested) {
    // Only once the single-instance socket and the device link are let go can the new start take them.
    auto relaunched = platform::relaunch(plugins->launch);
    log_problem("desktop", "relaunch failed: " + relaunched.error().text);
    return 1;
  }
  return code;
}

}  // namespace zentravo::shell

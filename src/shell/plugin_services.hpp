#pragma once
// The services behind the plug-in operations the page may call (the access control has already admitted
// each call): stores, the page's fetch, the URL opener, dialogs, the start's deep links, the relaunch, the
// home folder, what the application says about itself and the window's read-only queries. One table names
// every operation with a service; the rest stay unknown commands.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/app.hpp"
#include "platform/desktop/command_access.hpp"
#include "platform/desktop/file_store.hpp"
#include "platform/desktop/ipc.hpp"
#include "platform/desktop/page_fetch.hpp"
#include "platform/desktop/url_opener.hpp"
#include "platform/os/relaunch.hpp"

namespace zentravo::shell {

// One of the application's states, made before the window opens.
struct PluginServices {
  std::vector<std::string> launch_links;  // the deep links among this start's arguments
  platform::LaunchCommand launch;         // as read at start-up; empty executable when unreadable
  std::string launch_error;               // why `launch` could not be read
  platform::BrowserLauncher open_in_browser = platform::launch_default_browser;

  // Asks the window to close without asking about running terminals: the page has already reserved
  // the restart. Set while the window runs. GTK thread.
  std::function<void()> request_exit;
  // The page asked for a relaunch and the exit is under way: the desktop runs `launch` once it stopped.
  std::atomic<bool> relaunch_requested{false};

  // Made on first use, in the data folder, saving on the application's runtime.
  std::shared_ptr<platform::FileStores> stores(platform::App& app);
  // Writes every store's unsaved changes and ends auto-saving. Any thread but the runtime's.
  void flush_stores();
  platform::PageFetches fetches{platform::HttpClientOptions{
      .user_agent = "Zentravo Desktop", .time_limit = std::chrono::minutes(10), .body_limit = 64u << 20}};

 private:
  std::mutex stores_lock_;
  std::shared_ptr<platform::FileStores> stores_;
};

// Makes the services and adds their step to the desktop's shutdown: pending store changes are written
// before anything else stops. The thread that sets the application up.
std::shared_ptr<PluginServices> install_plugin_services(platform::App& app, std::vector<std::string> args);

// Runs one admitted plug-in operation; false when it has no service. GTK thread.
bool dispatch_plugin_operation(platform::Invocation&& call, std::span<const platform::ScopeRef> scopes);

}  // namespace zentravo::shell

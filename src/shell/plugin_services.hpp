#pragma once
// The services behind the plug-in operations the page may call (the access control has already admitted
// each call): stores, the page's fetch, the URL opener, dialogs, the start's deep links, the relaunch, the
// home folder, what the application says about itself and the window's read-only queries. One table names
// every operation with a service; the rest stay unknown commands.
#include <atomic>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
#include "platform/desktop/window_queries.hpp"
#include "platform/os/relaunch.hpp"
#include "shell/desktop_states.hpp"

namespace zentravo::shell {

// One of the desktop's states, made before the window opens.
struct PluginServices {
  std::vector<std::string> launch_links;  // the deep links among this start's arguments
  platform::LaunchCommand launch;         // as read at start-up; empty executable when unreadable
  std::string launch_error;               // why `launch` could not be read
  platform::BrowserLauncher open_in_browser = platform::launch_default_browser;

  // Asks the window to close without asking about running terminals: the page has already reserved
  // the restart. Set while the window runs. GTK thread.
  std::function<void()> request_exit;
  // Asks the window to close as its close box does, through the quit gate (the page's quit keys). Set
  // while the window runs. GTK thread.
  std::function<void()> request_close;
  // The page asked for a relaunch and the exit is under way: the desktop runs `launch` once it stopped.
  std::atomic<bool> relaunch_requested{false};

  // Made on first use, in the data folder, saving on the application's runtime.
  std::shared_ptr<platform::FileStores> stores(platform::App& app);
  // Writes every store's unsaved changes and ends auto-saving. Any thread but the runtime's.
  void flush_stores();
  platform::PageFetches fetches{platform::HttpClientOptions{
      .user_agent = "Zentravo Desktop", .time_limit = std::chrono::minutes(10), .body_limit = 64u << 20}};
  // Store operations keep the order the page sent them in, whatever thread of the pool runs them: they
  // take turns on this strand of the application's blocking pool. Made when the services are installed.
  std::optional<boost::asio::strand<boost::asio::thread_pool::executor_type>> store_queue;

  // The main window's read-only queries while the window exists, handed over by the host that makes
  // them; none before it opens and after it closes. Any thread.
  void set_window_queries(std::shared_ptr<platform::WindowQueries> queries);
  std::shared_ptr<platform::WindowQueries> window_queries() const;

 private:
  std::mutex stores_lock_;
  std::shared_ptr<platform::FileStores> stores_;
  mutable std::mutex window_lock_;
  std::shared_ptr<platform::WindowQueries> window_queries_;
};

// Makes the services for `app`, puts them in their slot of `states` and adds their step to the desktop's
// shutdown: pending store changes are written before anything else stops. The thread that sets the
// application up.
std::shared_ptr<PluginServices> install_plugin_services(DesktopStates& states, platform::App& app,
                                                        std::vector<std::string> args);

// Runs one admitted plug-in operation with the services of `states`; false when it has no service (or
// the states have none). GTK thread.
bool dispatch_plugin_operation(const DesktopStates& states, platform::Invocation&& call,
                               std::span<const platform::ScopeRef> scopes);

}  // namespace zentravo::shell

// The desktop window end to end: a real GTK window under Xvfb loads the embedded front end over the
// application's scheme, and the page talks to a test dispatcher through the injected bridge.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/app.hpp"
#include "platform/desktop/webview_host.hpp"
#include "platform/os/unique_fd.hpp"
#include "shell/app_config.hpp"
#include "shell/desktop_states.hpp"
#include "shell/shutdown.hpp"
#include "support/xvfb_display.hpp"
#include "terminals/runtime/records/terminal_history.hpp"
#include "terminals/runtime/terminal_runtime.hpp"
#include "terminals/spawned_process.hpp"
#include "terminals/watchdog/process_identity.hpp"

extern char** environ;

namespace zentravo::window_test {
namespace {

using platform::Json;

// Runs page checks one after another on the window thread. Each step evaluates a script until its value
// satisfies the step, so nothing depends on how long the page takes.
class PageDriver {
 public:
  using Check = std::function<bool(const Json&)>;
  struct Step {
    std::string name;
    std::string script;
    Check ready;
    std::function<void()> before = nullptr;  // runs once, before the step's first evaluation
  };

  PageDriver(platform::WebviewHost& host, std::vector<Step> steps) : host_(host), steps_(std::move(steps)) {}

  void start() {
    // A broken page fails the test instead of hanging it.
    g_timeout_add_seconds(60, on_deadline, this);
    next();
  }

  std::vector<Json> values;  // the accepted value of each step
  std::string failure;

 private:
  static gboolean on_deadline(gpointer data) {
    auto* self = static_cast<PageDriver*>(data);
    if (!self->finished_) {
      self->failure =
          "gave up waiting at step \"" + self->steps_[self->at_].name + "\"; last value: " + self->last_;
      self->finish();
    }
    return G_SOURCE_REMOVE;
  }

  static gboolean on_retry(gpointer data) {
    static_cast<PageDriver*>(data)->attempt();
    return G_SOURCE_REMOVE;
  }

  void next() {
    if (at_ == steps_.size()) {
      finish();
      return;
    }
    if (steps_[at_].before) steps_[at_].before();
    attempt();
  }

  void attempt() {
    if (finished_) return;
    host_.evaluate(steps_[at_].script, [this](Result<std::string> result) {
      if (finished_) return;
      Json value;
      if (result) {
        last_ = *result;
        value = Json::parse(*result, nullptr, false);
      } else {
        last_ = "error: " + result.error().text;
      }
      if (result && !value.is_discarded() && steps_[at_].ready(value)) {
        values.push_back(std::move(value));
        ++at_;
        next();
        return;
      }
      g_timeout_add(50, on_retry, this);
    });
  }

  void finish() {
    finished_ = true;
    // Success ends the way a terminal's Ctrl+C or a logout does: through SIGTERM, without asking.
    if (failure.empty()) {
      ::kill(::getpid(), SIGTERM);
    } else {
      host_.request_exit();
    }
  }

  platform::WebviewHost& host_;
  std::vector<Step> steps_;
  std::size_t at_ = 0;
  bool finished_ = false;
  std::string last_;
};

// The directive `name` of a policy line, or "" when it has none.
std::string directive(const std::string& policy, const std::string& name) {
  for (std::size_t start = 0; start < policy.size();) {
    auto end = policy.find(';', start);
    if (end == std::string::npos) end = policy.size();
    auto piece = policy.substr(start, end - start);
    piece.erase(0, piece.find_first_not_of(' '));
    if (piece.rfind(name + " ", 0) == 0) return piece;
    start = end + 1;
  }
  return "";
}

constexpr const char* kStartChecks = R"JS((() => {
  const ipc = window.__ZENTRAVO_IPC__;
  const out = (window.__e2e = { violations: [], got: [] });
  document.addEventListener('securitypolicyviolation', (e) =>
    out.violations.push({ directive: e.effectiveDirective || e.violatedDirective, policy: e.originalPolicy }));
  // Runs under the page's policy, unlike this evaluation itself.
  const inline = document.createElement('script');
  inline.textContent = 'window.__inlineRan = true;';
  document.head.appendChild(inline);
  out.inlineRan = window.__inlineRan === true;

  window.webkit.messageHandlers.zentravo.postMessage(
    JSON.stringify({ id: 1, cmd: 'forged', args: {}, key: 'bad' }));
  ipc.invoke('probe', {}).then((v) => (out.probe = v), (e) => (out.probe = 'rejected: ' + e));
  ipc.invoke('nope', {}).then(() => (out.nope = 'resolved'), (e) => (out.nope = e));
  ipc.invoke('plugin:window|set_title', { title: 'x' }).then(() => (out.acl = 'resolved'), (e) => (out.acl = e));
  const channel = ipc.channel((m) => out.got.push(m));
  ipc.invoke('stream', { onEvent: { __channel: channel }, count: 100 }).then(
    (v) => (out.stream = v), (e) => (out.stream = 'rejected: ' + e));
  ipc.listen('test://hello', (payload) => (out.event = payload));
  ipc.invoke('emit', {}).then(() => (out.emitted = true), (e) => (out.emitted = 'rejected: ' + e));
  return true;
})())JS";

constexpr const char* kReadChecks = "JSON.stringify(window.__e2e)";

TEST(Window, ServesTheFrontEndUnderItsPolicyAndCarriesIpc) {
  XvfbDisplay display;
  ASSERT_EQ(display.error(), "");
  // The web view keeps its data under the identifier in the user's folders: keep those out of $HOME.
  char home_template[] = "/tmp/zentravo-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(home_template), nullptr);
  const std::filesystem::path home(home_template);
  for (const char* var : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    std::filesystem::create_directories(home / var);
    ::setenv(var, (home / var).c_str(), 1);
  }
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  // Removed after the host, which is declared later and so destroyed first.
  std::unique_ptr<const std::filesystem::path, void (*)(const std::filesystem::path*)> cleanup(
      &home, [](const std::filesystem::path* p) { std::filesystem::remove_all(*p); });

  auto context = std::make_shared<const platform::AppContext>(shell::build_app_context());
  auto app = std::make_shared<platform::App>(context);
  shell::DesktopStates states(*app);
  std::vector<std::string> commands;
  int setups = 0;

  platform::HostHooks hooks;
  hooks.setup = [&](const std::shared_ptr<platform::App>&) -> Result<void> {
    ++setups;
    return {};
  };
  hooks.dispatch = [&](platform::Invocation&& call) {
    commands.push_back(call.command);
    if (call.command == "app_identity") {
      const auto& c = call.app->context();
      call.resolver.resolve(
          Json{{"identifier", c.identifier}, {"productName", c.product_name}, {"version", c.version}});
    } else if (call.command == "probe") {
      call.resolver.resolve(true);
    } else if (call.command == "stream") {
      auto channel = platform::channel_argument(call, "onEvent");
      if (!channel) {
        call.resolver.reject(channel.error().text);
        return true;
      }
      const int count = call.args.value("count", 0);
      // Sent from a runtime thread, as the terminal commands send theirs.
      boost::asio::post(call.app->runtime(),
                        [channel = *channel, count, r = std::move(call.resolver)]() mutable {
                          for (int i = 0; i < count; ++i) channel.send(Json{{"i", i}});
                          r.resolve(count);
                        });
    } else if (call.command == "emit") {
      call.app->emit("test://hello", Json{{"n", 7}});
      call.resolver.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  };

  // The driver needs the host and the host needs its hooks, so the ready event finds the driver here.
  PageDriver* driver_slot = nullptr;
  std::vector<platform::RunEvent> events;
  hooks.run_event = [&](const std::shared_ptr<platform::App>&, platform::RunEvent event, bool& prevent) {
    events.push_back(event);
    if (event == platform::RunEvent::exit_requested) prevent = true;
    if (event == platform::RunEvent::ready && driver_slot) driver_slot->start();
  };
  // The window's exit path ends in the desktop's shutdown routine, once the loop has ended.
  std::optional<shell::ShutdownReport> stopped;
  bool loop_ended_before_stop = false;
  hooks.stop = [&](const std::shared_ptr<platform::App>&) {
    loop_ended_before_stop = gtk_main_level() == 0;
    stopped = shell::shutdown_desktop(states.shutdown);
  };

  platform::WebviewHost host(app, hooks);
  const std::string product = context->product_name;
  // The identity is shown on the builds screen; the page itself starts at sign-in.
  PageDriver driver(
      host, {
                {"the front end shows the product name",
                 R"JS((() => { const e = document.querySelector('[data-testid="app-identity-product"]');
                 if (!e && location.hash !== '#/preview') location.hash = '#/preview';
                 return e ? e.textContent : null; })())JS",
                 [&](const Json& v) { return v == product; }},
                {"the checks start", kStartChecks, [](const Json& v) { return v == true; }},
                {"every check has answered", kReadChecks,
                 [](const Json& v) {
                   if (!v.is_string()) return false;
                   auto o = Json::parse(v.get<std::string>(), nullptr, false);
                   return o.is_object() && o.contains("probe") && o.contains("nope") && o.contains("acl") &&
                          o.contains("stream") && o["got"].size() >= 100 && o.contains("event") &&
                          o.contains("emitted") && !o["violations"].empty();
                 }},
                {"the page lives on after a prevented close", "document.readyState",
                 [](const Json& v) { return v == "complete"; },
                 [] {
                   GList* windows = gtk_window_list_toplevels();
                   for (GList* w = windows; w; w = w->next) gtk_window_close(GTK_WINDOW(w->data));
                   g_list_free(windows);
                 }},
            });
  driver_slot = &driver;

  EXPECT_EQ(host.run(), 0);

  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->clean()) << stopped->unfinished.front();
  EXPECT_EQ(stopped->steps.front(), "stop taking IPC commands");
  EXPECT_TRUE(loop_ended_before_stop);
  ASSERT_EQ(driver.failure, "");
  ASSERT_EQ(driver.values.size(), 4u);
  EXPECT_EQ(setups, 1);
  // The close asked and was refused; the signal then ended the application without asking.
  EXPECT_EQ(events,
            (std::vector<platform::RunEvent>{platform::RunEvent::ready, platform::RunEvent::exit_requested,
                                             platform::RunEvent::exit}));

  const Json checks = Json::parse(driver.values[2].get<std::string>());
  EXPECT_EQ(checks["probe"], true);
  EXPECT_EQ(checks["nope"], "Command nope not found");
  EXPECT_EQ(checks["acl"], "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(checks["stream"], 100);
  Json expected = Json::array();
  for (int i = 0; i < 100; ++i) expected.push_back(Json{{"i", i}});
  EXPECT_EQ(checks["got"], expected);
  EXPECT_EQ(checks["event"], (Json{{"n", 7}}));
  EXPECT_EQ(checks["emitted"], true);

  // The inline script was refused by the page's own policy, which the host sent with the page.
  EXPECT_EQ(checks["inlineRan"], false);
  const Json& violation = checks["violations"][0];
  EXPECT_TRUE(violation["directive"].get<std::string>().starts_with("script-src")) << violation.dump();
  const std::string policy = violation["policy"].get<std::string>();
  EXPECT_NE(directive(policy, "script-src").find("'nonce-"), std::string::npos) << policy;
  EXPECT_EQ(directive(policy, "style-src"), "style-src 'self' 'unsafe-inline'") << policy;
  EXPECT_EQ(directive(policy, "default-src"), "default-src 'self'") << policy;

  // The forged call never reached the dispatcher; the page's own calls came in the order it made them.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "forged"), 0);
  EXPECT_NE(std::find(commands.begin(), commands.end(), "app_identity"), commands.end());
  std::vector<std::string> ours;
  std::copy_if(commands.begin(), commands.end(), std::back_inserter(ours), [](const std::string& c) {
    return c == "probe" || c == "nope" || c == "stream" || c == "emit" || c.starts_with("plugin:");
  });
  EXPECT_EQ(ours, (std::vector<std::string>{"probe", "nope", "stream", "emit"}));
}

// The executable itself in desktop mode: the window and its libraries come from the desktop module, which
// the executable writes to a memory file and loads; then the web view starts its web process.
TEST(DesktopMode, TheExecutableLoadsItsModuleAndOpensTheWebView) {
  XvfbDisplay display;
  ASSERT_EQ(display.error(), "");
  char home_template[] = "/tmp/zentravo-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(home_template), nullptr);
  const std::filesystem::path home(home_template);
  std::vector<std::string> env = {"GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "MESA_SHADER_CACHE_DISABLE=true"};
  for (const char* var : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    std::filesystem::create_directories(home / var);
    env.push_back(std::string(var) + "=" + (home / var).string());
  }
  const std::size_t overrides = env.size();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool overridden = std::any_of(env.begin(), env.begin() + overrides, [&](const std::string& o) {
      return entry.starts_with(o.substr(0, o.find('=') + 1));
    });
    if (!overridden) env.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = ZENTRAVO_DESKTOP_BIN;
  char* argv[] = {binary.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (home / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, &attr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The desktop and the web view's processes share its session; all of it ends with the test.
  std::unique_ptr<const std::filesystem::path, std::function<void(const std::filesystem::path*)>> cleanup(
      &home, [pid](const std::filesystem::path* p) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(*p);
      });

  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();  // a read error, such as a process leaving /proc, ends the text
    return out.str();
  };
  // The command name and parent of a process; an empty name once it is gone.
  auto name_and_parent = [&](long of) {
    const std::string stat = read("/proc/" + std::to_string(of) + "/stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::pair<std::string, long>{};
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    long parent = 0;
    fields >> state >> parent;
    return std::pair{stat.substr(open + 1, close - open - 1), parent};
  };
  // A web process descending from the desktop (a sandbox may stand between them).
  auto web_process_started = [&] {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto [command, parent] = name_and_parent(std::stol(name));
      if (!command.starts_with("WebKitWebProces")) continue;
      for (int depth = 0; depth < 4 && parent > 1; ++depth) {
        if (parent == pid) return true;
        parent = name_and_parent(parent).second;
      }
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!web_process_started() && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the desktop ended: " << read(home / "err");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(web_process_started()) << read(home / "err");
  const std::string maps = read("/proc/" + std::to_string(pid) + "/maps");
  EXPECT_NE(maps.find("/memfd:zentravo-desktop-module"), std::string::npos);
  EXPECT_NE(maps.find("libwebkit2gtk-4.1.so"), std::string::npos);
  EXPECT_NE(maps.find("libgtk-3.so"), std::string::npos);
}

// A desktop ended by SIGTERM runs its exit without asking: a terminal a crash left running on this
// device, which crash recovery is still waiting for, is stopped with its whole tree and kept as stopped
// by the quit.
TEST(DesktopMode, ASignalStopsEveryTerminalTreeAndSettlesItsRecord) {
  XvfbDisplay display;
  ASSERT_EQ(display.error(), "");
  char home_template[] = "/tmp/zentravo-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(home_template), nullptr);
  const std::filesystem::path home(home_template);
  const std::filesystem::path data = home / "XDG_CONFIG_HOME" / "com.zentravo.desktop.beta";
  std::filesystem::create_directories(data);
  std::ofstream(data / "terminal-device-id") << "device-e2e";

  zentravo::testing::SpawnedProcess agent({"/bin/sleep", "60"});
  auto identity = terminals::query_process_identity(agent.id());
  ASSERT_TRUE(identity) << identity.error().text;
  terminals::TerminalRecord record;
  record.id = "left-running";
  record.scope_id = "owner";
  record.device_id = "device-e2e";
  record.title = "agent";
  record.status = terminals::TerminalStatus::running;
  record.launch_guard_version = 1;
  record.created_at = 1000;
  record.updated_at = 2000;
  record.process_identity = *identity;
  {
    terminals::TerminalRuntimeConfig config;
    config.history_path = data / "terminals.json";
    config.records.emplace(record.id, record);
    terminals::TerminalRuntime writer(std::move(config));
    ASSERT_TRUE(terminals::save_terminal_history(writer));
  }

  std::vector<std::string> env = {"GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "MESA_SHADER_CACHE_DISABLE=true",
                                  "ZENTRAVO_ENABLE_DESKTOP_TERMINALS=1"};
  for (const char* var : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    std::filesystem::create_directories(home / var);
    env.push_back(std::string(var) + "=" + (home / var).string());
  }
  const std::size_t overrides = env.size();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool overridden = std::any_of(env.begin(), env.begin() + overrides, [&](const std::string& o) {
      return entry.starts_with(o.substr(0, o.find('=') + 1));
    });
    if (!overridden) env.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = ZENTRAVO_DESKTOP_BIN;
  char* argv[] = {binary.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (home / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, &attr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  std::unique_ptr<const std::filesystem::path, std::function<void(const std::filesystem::path*)>> cleanup(
      &home, [pid](const std::filesystem::path* p) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(*p);
      });
  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();  // a read error, such as a process leaving /proc, ends the text
    return out.str();
  };
  auto stored = [&] { return Json::parse(read(data / "terminals.json"), nullptr, false)["terminals"][0]; };

  // Setup's recovery pass has kept the record as uncertain; the background pass now waits for the tree.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (stored().value("status", "") != "unknown" && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the desktop ended: " << read(home / "err");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(stored()["status"], "unknown") << read(home / "err");
  // The signal is sent once the desktop catches it, that is once setup is over.
  auto catches_sigterm = [&] {
    const std::string text = read("/proc/" + std::to_string(pid) + "/status");
    const auto at = text.find("SigCgt:");
    if (at == std::string::npos) return false;
    const unsigned long long caught = std::stoull(text.substr(at + 7), nullptr, 16);
    return ((caught >> (SIGTERM - 1)) & 1) != 0;
  };
  while (!catches_sigterm() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(catches_sigterm()) << read(home / "err");

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = -1;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(WIFEXITED(status)) << read(home / "err");
  EXPECT_EQ(WEXITSTATUS(status), 0) << read(home / "err");
  EXPECT_FALSE(agent.still_running());
  const Json after = stored();
  EXPECT_EQ(after["status"], "stopped") << after;
  EXPECT_EQ(after["stopReason"], "stopped_by_app_quit") << after;
  EXPECT_FALSE(after.contains("processIdentity")) << after;
}

}  // namespace
}  // namespace zentravo::window_test

// The desktop driven through WebKitWebDriver: the real executable, started by the driver, hands its one
// window to the session only when the environment allows automation. Also the native-dialog helper that
// answers a GTK dialog under Xvfb with real key presses.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/app_config.hpp"
#include "support/native_dialog.hpp"
#include "support/stand_in_backend.hpp"
#include "support/webdriver.hpp"
#include "support/xvfb_display.hpp"

namespace zentravo::automation_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::WebDriver;
using testing::WebDriverReply;

// The desktop's command name as the process table shows it (cut to 15 bytes).
constexpr const char* kDesktopCommand = "zentravo-deskto";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();  // a read error, such as a process leaving /proc, ends the text
  return out.str();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    if (condition()) return true;
  }
  return condition();
}

// GTK opens its display once per process and ends the process when that display goes away, so every
// test in this binary that opens a window shares one X server that lives as long as the binary.
class SharedDisplay : public ::testing::Environment {
 public:
  void SetUp() override { display_ = std::make_unique<XvfbDisplay>(); }
  void TearDown() override { display_.reset(); }

 private:
  std::unique_ptr<XvfbDisplay> display_;
};
[[maybe_unused]] const auto* const shared_display = ::testing::AddGlobalTestEnvironment(new SharedDisplay);

constexpr const char* kProductSelector = R"([data-testid="app-identity-product"])";

// Calls the page's IPC bridge as the front end does and hands each answer back as {ok} or {err}.
constexpr const char* kBridgeScript = R"JS(
const done = arguments[arguments.length - 1];
const ipc = window.__ZENTRAVO_IPC__;
const answer = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e) }));
Promise.all([answer(ipc.invoke('terminal_runtime_enabled', {})), answer(ipc.invoke('nope', {}))]).then(done);
)JS";

// A display, a driver and a home of their own; the desktop the driver starts keeps its data there.
class Automation : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_program_ = testing::find_webdriver();
    if (driver_program_.empty())
      GTEST_SKIP() << "WebKitWebDriver is not installed (Debian: webkit2gtk-driver)";
    ASSERT_EQ(display_.error(), "");
    char home_template[] = "/tmp/zentravo-automation-XXXXXX";
    ASSERT_NE(::mkdtemp(home_template), nullptr);
    home_ = home_template;
    for (const char* var : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
      std::filesystem::create_directories(home_ / var);
      std::filesystem::permissions(home_ / var, std::filesystem::perms::owner_all);
      env_[var] = (home_ / var).string();
    }
    env_["GDK_BACKEND"] = "x11";
    env_["NO_AT_BRIDGE"] = "1";
    env_["MESA_SHADER_CACHE_DISABLE"] = "true";
    env_["DISPLAY"] = std::getenv("DISPLAY");
  }

  void TearDown() override {
    driver_.reset();
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  WebDriver& start_driver(bool allow_automation) {
    env_["ZENTRAVO_ALLOW_AUTOMATION"] =
        allow_automation ? std::optional<std::string>("1") : std::optional<std::string>();
    driver_ = std::make_unique<WebDriver>(driver_program_, env_, home_ / "driver.log");
    return *driver_;
  }

  XvfbDisplay display_;
  std::string driver_program_;
  std::filesystem::path home_;
  std::map<std::string, std::optional<std::string>> env_;
  std::unique_ptr<WebDriver> driver_;
};

TEST_F(Automation, ASessionDrivesTheDesktopWindowAndItsBridge) {
  WebDriver& driver = start_driver(true);
  ASSERT_EQ(driver.error(), "");
  const WebDriverReply created = driver.new_session(ZENTRAVO_DESKTOP_BIN, {"--automation"}, 60s);
  ASSERT_EQ(created.status, 200) << created.failure << created.value.dump() << driver.log_text();
  const std::string session = created.value.at("sessionId").get<std::string>();
  const std::string base = "/session/" + session;

  // The front end renders after the session exists; wait for its identity, bounded. The identity is shown
  // on the builds screen, while the page itself starts at sign-in.
  const WebDriverReply moved = driver.execute_async(
      session, "location.hash = '#/preview'; arguments[arguments.length - 1](true);", 30s);
  ASSERT_EQ(moved.status, 200) << moved.value.dump();
  std::string element;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       element.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    const WebDriverReply found = driver.send(
        "POST", base + "/element", json{{"using", "css selector"}, {"value", kProductSelector}}, 10s);
    if (found.status == 200) element = found.value.begin().value().get<std::string>();
  }
  ASSERT_FALSE(element.empty()) << driver.log_text();
  const WebDriverReply text = driver.send("GET", base + "/element/" + element + "/text", std::nullopt, 10s);
  ASSERT_EQ(text.status, 200) << text.value.dump();
  EXPECT_EQ(text.value, shell::build_app_context().product_name);
  const WebDriverReply title = driver.send("GET", base + "/title", std::nullopt, 10s);
  EXPECT_EQ(title.value, "Zentravo");

  // The real dispatcher answers through the bridge, both a result and an error text.
  const WebDriverReply answers = driver.execute_async(session, kBridgeScript, 30s);
  ASSERT_EQ(answers.status, 200) << answers.value.dump();
  ASSERT_TRUE(answers.value.is_array() && answers.value.size() == 2) << answers.value.dump();
  EXPECT_TRUE(answers.value[0].contains("ok") && answers.value[0]["ok"].is_boolean()) << answers.value.dump();
  EXPECT_EQ(answers.value[1], (json{{"err", "Command nope not found"}}));

  // Ending the session closes the window as a person's close would, and the desktop exits.
  ASSERT_TRUE(driver.session_runs(kDesktopCommand));
  const WebDriverReply ended = driver.send("DELETE", base, std::nullopt, 30s);
  EXPECT_EQ(ended.status, 200) << ended.value.dump() << driver.log_text();
  EXPECT_TRUE(eventually([&] { return !driver.session_runs(kDesktopCommand); }, 15s)) << driver.log_text();
}

// A page script reaches the plug-in services: a store it saves lands in the data folder, a fetch to a
// loopback backend comes back whole, an address outside the fetch scope is refused, and a message box it
// opens answers with the label of the way it was closed.
TEST_F(Automation, APageUsesTheStoreTheFetchAndAMessageBox) {
  testing::StandInBackend backend([](const std::string&) { return testing::http_reply(200, "pong"); });
  WebDriver& driver = start_driver(true);
  ASSERT_EQ(driver.error(), "");
  const WebDriverReply created = driver.new_session(ZENTRAVO_DESKTOP_BIN, {"--automation"}, 60s);
  ASSERT_EQ(created.status, 200) << created.failure << created.value.dump() << driver.log_text();
  const std::string session = created.value.at("sessionId").get<std::string>();

  const std::string script = R"JS(
const done = arguments[arguments.length - 1];
const ipc = window.__ZENTRAVO_IPC__;
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e) }));
(async () => {
  const out = {};
  const rid = await ipc.invoke('plugin:store|load', { path: 'settings.json', autoSave: false });
  out.same = (await ipc.invoke('plugin:store|load', { path: 'settings.json' })) === rid;
  await ipc.invoke('plugin:store|set', { rid, key: 'theme', value: 'dark' });
  out.get = await ipc.invoke('plugin:store|get', { rid, key: 'theme' });
  await ipc.invoke('plugin:store|save', { rid });
  const request = { method: 'GET', url: ')JS" +
                             backend.origin() + R"JS(/ping', headers: [], body: null };
  const fetched = await ipc.invoke('plugin:http|fetch', { request });
  out.status = (await ipc.invoke('plugin:http|fetch_send', { rid: fetched })).status;
  out.body = atob(await ipc.invoke('plugin:http|fetch_read_body', { rid: fetched }));
  out.refused = await settle(ipc.invoke('plugin:http|fetch', { request: { ...request, url: 'https://example.org/' } }));
  return out;
})().then(done, (e) => done({ failed: String(e) }));
)JS";
  const WebDriverReply answers = driver.execute_async(session, script, 30s);
  ASSERT_EQ(answers.status, 200) << answers.value.dump() << driver.log_text();
  EXPECT_EQ(answers.value,
            (json{{"same", true},
                  {"get", {{"exists", true}, {"value", "dark"}}},
                  {"status", 200},
                  {"body", "pong"},
                  {"refused", {{"err", "url not allowed on the configured scope: https://example.org/"}}}}));
  const auto data = home_ / "XDG_CONFIG_HOME" / shell::build_app_context().identifier;
  EXPECT_EQ(json::parse(read_text(data / "settings.json")), (json{{"theme", "dark"}}));
  // The start registered the desktop as the handler of its links for this user.
  const std::string entry = read_text(home_ / "XDG_DATA_HOME" / "applications" /
                                      (shell::build_app_context().identifier + ".desktop"));
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/zentravo-desktop-beta;\n"), std::string::npos) << entry;

  const std::string title = "Plug-in question (" + std::to_string(::getpid()) + ")";
  std::string answered = "not run";
  std::thread answer([&] { answered = testing::answer_dialog(title, {"Escape"}); });
  const WebDriverReply asked = driver.execute_async(session, R"JS(
const done = arguments[arguments.length - 1];
window.__ZENTRAVO_IPC__.invoke('plugin:dialog|message',
  { message: 'Remove it?', title: ')JS" + title + R"JS(', kind: 'warning', buttons: ['Delete', 'Keep'] })
  .then((v) => done({ ok: v }), (e) => done({ err: String(e) }));
)JS",
                                                    30s);
  answer.join();
  EXPECT_EQ(answered, "");
  EXPECT_EQ(asked.value, (json{{"ok", "Keep"}})) << asked.value.dump();
  driver.send("DELETE", "/session/" + session, std::nullopt, 30s);
}

TEST_F(Automation, WithoutTheEnvironmentsConsentTheSessionIsRefused) {
  WebDriver& driver = start_driver(false);
  ASSERT_EQ(driver.error(), "");
  // Accepting takes a few seconds; a refused request is left waiting until the client gives up.
  const WebDriverReply created = driver.new_session(ZENTRAVO_DESKTOP_BIN, {"--automation"}, 15s);
  EXPECT_NE(created.status, 200) << created.value.dump();
  // The desktop said why and started without automation.
  EXPECT_TRUE(driver.session_runs(kDesktopCommand)) << driver.log_text();
  EXPECT_NE(driver.log_text().find("[webview] automation refused: ZENTRAVO_ALLOW_AUTOMATION is not set to 1"),
            std::string::npos)
      << driver.log_text();
}

// A dialog run on this thread is answered from another one, as the quit gate's dialog will be.
struct DialogCase {
  std::vector<std::string> keys;
  int response;
};

class NativeDialog : public ::testing::TestWithParam<DialogCase> {};

TEST_P(NativeDialog, KeysReachTheDialogFoundByItsTitle) {
  XvfbDisplay display;
  ASSERT_EQ(display.error(), "");
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const std::string title = "Answer me (" + std::to_string(::getpid()) + ")";
  GtkWidget* dialog =
      gtk_dialog_new_with_buttons(title.c_str(), nullptr, GTK_DIALOG_MODAL, "First", 1, "Second", 2, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 2);
  std::string answered = "not run";
  std::thread answer([&] { answered = testing::answer_dialog(title, GetParam().keys); });
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  answer.join();
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  EXPECT_EQ(answered, "");
  EXPECT_EQ(response, GetParam().response);
}

INSTANTIATE_TEST_SUITE_P(Keys, NativeDialog,
                         ::testing::Values(DialogCase{{"Escape"}, GTK_RESPONSE_DELETE_EVENT},
                                           DialogCase{{"Return"}, 2}, DialogCase{{"Tab", "Return"}, 1}));

}  // namespace
}  // namespace zentravo::automation_test

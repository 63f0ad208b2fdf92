// What the page reaches of the real desktop window beyond its own commands: the window's read-only
// queries, links that belong in the browser, and the page's alert and confirm as native boxes a person
// answers with real keys.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/journey_window.hpp"
#include "shell/app_config.hpp"
#include "support/native_dialog.hpp"
#include "support/stand_in_backend.hpp"
#include "support/subprocess.hpp"

namespace zentravo::page_window_journey_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::eventually;
using testing::run_process;

class PageWindowJourney : public testing::JourneyWindow {
 protected:
  // The result of `script` run in the page.
  json run(const std::string& script, const json& args = json::array()) {
    const testing::WebDriverReply reply =
        driver_->send("POST", "/session/" + session_ + "/execute/sync",
                      json{{"script", script}, {"args", args}}, std::chrono::seconds(10));
    EXPECT_EQ(reply.status, 200) << reply.failure << reply.value.dump();
    return reply.value;
  }

  // The visible windows titled as the desktop's, in the order the X server lists them.
  static std::vector<std::string> product_windows() {
    const testing::ProcessResult found =
        run_process({"/usr/bin/xdotool", "search", "--onlyvisible", "--name",
                     testing::exact_title_pattern(std::string(shell::kProductName))},
                    {.limit = 5s});
    std::vector<std::string> ids;
    std::istringstream lines(found.out);
    for (std::string id; std::getline(lines, id);)
      if (!id.empty()) ids.push_back(id);
    return ids;
  }
};

void skip_without_xdotool() {
  if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
}

TEST_F(PageWindowJourney, TheWindowQueriesAnswerFromTheRealWindowAndChangesStayRefused) {
  ASSERT_NO_FATAL_FAILURE(open_window("login-screen"));
  const json page = run("return [innerWidth * devicePixelRatio, innerHeight * devicePixelRatio];");
  ASSERT_TRUE(page.is_array()) << page;
  const json page_size = {{"width", page[0]}, {"height", page[1]}};
  const auto& context = shell::build_app_context();

  const struct {
    const char* command;
    json answer;
  } cases[] = {
      {"plugin:window|title", {{"ok", std::string(shell::kProductName)}}},
      {"plugin:window|inner_size", {{"ok", page_size}}},
      {"plugin:webview|webview_size", {{"ok", page_size}}},
      {"plugin:window|is_maximized", {{"ok", false}}},
      {"plugin:window|is_visible", {{"ok", true}}},
      {"plugin:window|get_all_windows", {{"ok", {"main"}}}},
      {"plugin:app|name", {{"ok", context.product_name}}},
      {"plugin:app|version", {{"ok", context.version}}},
      {"plugin:app|identifier", {{"ok", context.identifier}}},
      {"plugin:window|set_title", {{"err", "Command plugin:window|set_title not allowed by ACL"}}},
      {"plugin:window|maximize", {{"err", "Command plugin:window|maximize not allowed by ACL"}}},
      {"plugin:webview|set_webview_size",
       {{"err", "Command plugin:webview|set_webview_size not allowed by ACL"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(c.command, {{"label", "main"}}), c.answer) << c.command;
  EXPECT_EQ(invoke("plugin:window|title", {{"label", "other"}}),
            (json{{"err", "there is no window labelled \"other\""}}));
}

// A stand-in browser registered the XDG way as this user's handler of web and mail addresses: what the
// desktop hands to the system to open lands in a file, one address a line.
class LinkJourney : public PageWindowJourney {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(skip_without_xdotool());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(PageWindowJourney::SetUp());
    if (IsSkipped()) return;
    opened_ = root_ / "opened.txt";
    const auto browser = root_ / "bin" / "stand-in-browser";
    std::filesystem::create_directories(browser.parent_path());
    terminals::testing::write_executable(browser,
                                         "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_.string() + "'\n");
    const auto applications = root_ / "XDG_DATA_HOME" / "applications";
    std::filesystem::create_directories(applications);
    std::ofstream(applications / "stand-in-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" << browser.string()
        << " %u\nNoDisplay=true\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
           "x-scheme-handler/mailto;x-scheme-handler/tel;\n";
    std::ofstream(root_ / "XDG_CONFIG_HOME" / "mimeapps.list")
        << "[Default Applications]\n"
        << "x-scheme-handler/http=stand-in-browser.desktop\nx-scheme-handler/https=stand-in-browser.desktop\n"
        << "x-scheme-handler/mailto=stand-in-browser.desktop\nx-scheme-handler/"
           "tel=stand-in-browser.desktop\n";
  }

  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::istringstream in(testing::read_text(opened_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Clicks the middle of `css` with the real pointer, `button` with `modifier` held ("" for none).
  void click_with(const std::string& css, const std::string& modifier, int button) {
    const auto [x, y] = middle_of(css);
    ASSERT_GE(x, 0) << "no " << css;
    std::vector<std::string> argv{
        "/usr/bin/xdotool", "search",         "--sync",
        "--onlyvisible",    "--name",         testing::exact_title_pattern(std::string(shell::kProductName)),
        "windowfocus",      "--sync",         "%1",
        "mousemove",        "--window",       "%1",
        std::to_string(x),  std::to_string(y)};
    if (!modifier.empty()) argv.insert(argv.end(), {"keydown", modifier});
    argv.insert(argv.end(), {"click", std::to_string(button)});
    if (!modifier.empty()) argv.insert(argv.end(), {"keyup", modifier});
    const testing::ProcessResult clicked = run_process(argv, {.limit = 10s});
    ASSERT_EQ(clicked.exit_code, 0) << clicked.err;
  }

  std::filesystem::path opened_;
};

// Each link sits where the pointer can reach it; the button opens an address from script, as a click
// handler of the page would.
constexpr const char* kAddLinks = R"JS(
const [links] = arguments;
links.forEach(([id, href, target], i) => {
  const a = document.createElement(href === null ? 'button' : 'a');
  a.id = id;
  a.textContent = id;
  if (href !== null) a.href = href;
  else a.addEventListener('click', () => window.open('https://example.test/from-script', '_blank'));
  if (target) a.target = target;
  a.style.cssText = `position:fixed;left:40px;top:${40 + i * 44}px;width:260px;height:32px;z-index:2147483647;` +
    'display:block;background:#fff;color:#000';
  document.body.appendChild(a);
});
return location.href;
)JS";

TEST_F(LinkJourney, NewTabLinksAndModifiedClicksOpenInTheBrowserOnlyWithinTheOpenerScope) {
  ASSERT_NO_FATAL_FAILURE(open_window("login-screen"));
  const struct {
    const char* id;
    json href;
    const char* target;
    const char* modifier;
    int button;
    const char* opens;  // what reaches the browser, nullptr for nothing
  } links[] = {
      // Refused ones come first: had one leaked, it would be in the file before the next admitted one.
      {"blank-http-elsewhere", "http://example.test/refused", "_blank", "", 1, nullptr},
      {"ctrl-mailto", "mailto:someone@example.test", "", "ctrl", 1, nullptr},
      {"plain-https", "https://example.test/plain", "", "", 1, nullptr},
      {"blank-https", "https://example.test/blank", "_blank", "", 1, "https://example.test/blank"},
      {"ctrl-loopback", "http://127.0.0.1:5173/ctrl", "", "ctrl", 1, "http://127.0.0.1:5173/ctrl"},
      {"shift-https", "https://example.test/shift", "", "shift", 1, "https://example.test/shift"},
      {"middle-https", "https://example.test/middle", "", "", 2, "https://example.test/middle"},
      {"script-open", nullptr, "", "", 1, "https://example.test/from-script"},
  };
  json specs = json::array();
  for (const auto& l : links) specs.push_back({l.id, l.href, l.target});
  const json page = run(kAddLinks, json::array({specs}));
  ASSERT_TRUE(page.is_string()) << page;

  std::vector<std::string> expected;
  for (const auto& l : links) {
    ASSERT_NO_FATAL_FAILURE(click_with(std::string("#") + l.id, l.modifier, l.button));
    if (l.opens == nullptr) continue;
    expected.push_back(l.opens);
    EXPECT_TRUE(eventually([&] { return opened().size() >= expected.size(); }, 10s))
        << l.id << ": " << testing::read_text(opened_) << driver_->log_text();
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(opened(), expected);
  // The window still shows the application, and no second window was made.
  EXPECT_EQ(run("return location.href;"), page);
  EXPECT_EQ(product_windows().size(), 1u);
}

struct DialogAnswer {
  const char* name;
  const char* script;  // run after a moment, so the driver's call returns before the box blocks the page
  std::vector<std::string> keys;
  json answer;
};

void PrintTo(const DialogAnswer& answer, std::ostream* os) {
  *os << answer.name;
}

class PageDialogJourney : public PageWindowJourney, public ::testing::WithParamInterface<DialogAnswer> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(skip_without_xdotool());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(PageWindowJourney::SetUp());
  }
};

TEST_P(PageDialogJourney, TheBoxIsNativeAndThePageGetsThePersonsAnswer) {
  ASSERT_NO_FATAL_FAILURE(open_window("login-screen"));
  // A window an earlier test's desktop left behind may still be closing on this display.
  const std::vector<std::string> before = product_windows();
  ASSERT_FALSE(before.empty());
  run(std::string("window.__answer = 'pending'; setTimeout(() => { window.__answer = ") + GetParam().script +
      "; }, 200); return true;");

  // The box carries the window's title; it is the one window of that title that was not there before.
  std::string box;
  ASSERT_TRUE(eventually(
      [&] {
        for (const std::string& id : product_windows())
          if (std::find(before.begin(), before.end(), id) == before.end()) box = id;
        return !box.empty();
      },
      10s))
      << "no native box appeared";
  // GTK gives the box's first button the focus only once it has handled the box's mapping; a key sent
  // before that is lost, and a lost key turns Cancel into OK. The pause lets a loaded machine catch up.
  std::vector<std::string> argv{"/usr/bin/xdotool", "windowfocus", "--sync", box, "sleep", "0.5", "key",
                                "--clearmodifiers", "--delay",     "100"};
  argv.insert(argv.end(), GetParam().keys.begin(), GetParam().keys.end());
  const testing::ProcessResult pressed = run_process(argv, {.limit = 10s});
  ASSERT_EQ(pressed.exit_code, 0) << pressed.err;
  ASSERT_TRUE(eventually(
      [&] {
        const std::vector<std::string> now = product_windows();
        return std::find(now.begin(), now.end(), box) == now.end();
      },
      10s))
      << "the box stayed open";
  EXPECT_EQ(run("return window.__answer;"), GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, PageDialogJourney,
    ::testing::Values(
        DialogAnswer{"ConfirmOk", "confirm('Discard the draft?')", {"Return"}, true},
        DialogAnswer{"ConfirmCancel", "confirm('Discard the draft?')", {"shift+Tab", "Return"}, false},
        DialogAnswer{"ConfirmEscape", "confirm('Discard the draft?')", {"Escape"}, false},
        DialogAnswer{"Alert", "(alert('Saved.'), 'after the alert')", {"Return"}, "after the alert"}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads through the page's fetch, several at once, each as the page's fetch does it (three calls, the
// last answered with bytes); the results in order, each {ok: body} or {err: text}.
constexpr const char* kReadAll = R"JS(
const [urls, done] = arguments;
const ipc = window.__ZENTRAVO_IPC__;
const read = async (url) => {
  const rid = await ipc.invoke('plugin:http|fetch', { request: { method: 'GET', url, headers: [], body: null } });
  await ipc.invoke('plugin:http|fetch_send', { rid });
  const body = await ipc.invoke('plugin:http|fetch_read_body', { rid });
  return typeof body === 'string' ? atob(body) : JSON.stringify(body);
};
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e) }));
Promise.all(urls.map((url) => settle(read(url)))).then(done, (e) => done({ failed: String(e) }));
)JS";

// The page numbers its calls from 1 on every load. Reloaded while calls of the page before are still
// running, the new page gets its own answers only, never one meant for the page before it; and a channel
// numbered 0, the road of replies with bytes, is refused.
TEST_F(PageWindowJourney, RepliesReachOnlyTheirOwnPageAcrossAReload) {
  // Answers one request at a time, and holds the old page's reads until the test lets them go, after the
  // reload: the old page's answers then come while the new page's reads wait behind them, however slow
  // the machine.
  std::mutex gate_lock;
  std::condition_variable gate;
  bool released = false;
  const auto release = [&] {
    {
      std::lock_guard guard(gate_lock);
      released = true;
    }
    gate.notify_all();
  };
  testing::StandInBackend listener([&](const std::string& head) {
    const auto start = head.find(' ') + 2;
    const std::string body = head.substr(start, head.find(' ', start) - start);
    if (body.starts_with("old-")) {
      std::unique_lock guard(gate_lock);
      gate.wait_for(guard, 60s, [&] { return released; });
    }
    testing::BackendReply reply = testing::http_reply(200, "");
    reply.head_and_body =
        "HTTP/1.1 200 X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    reply.pause = 100ms;
    reply.rest = body;
    return reply;
  });
  // Let go before the listener stops, whatever way the test ends.
  struct LetGo {
    std::function<void()> go;
    ~LetGo() { go(); }
  } let_go{release};
  ASSERT_NO_FATAL_FAILURE(open_window("login-screen"));

  EXPECT_EQ(
      invoke("terminal_attach", {{"terminalId", "t"}, {"onEvent", {{"__channel", 0}}}}),
      (json{{"err",
             "invalid args `onEvent` for command `terminal_attach`: channel 0 is reserved; channels start "
             "at 1"}}));

  const auto urls = [&](const std::string& page, int count) {
    json list = json::array();
    for (int i = 0; i < count; ++i) list.push_back(listener.origin() + "/" + page + "-" + std::to_string(i));
    return list;
  };
  // Started and left running: the page goes before they end.
  run("const [urls] = arguments; const ipc = window.__ZENTRAVO_IPC__;"
      "urls.forEach((url) => ipc.invoke('plugin:http|fetch', { request: { method: 'GET', url, headers: [], "
      "body: null } })"
      "  .then((rid) => ipc.invoke('plugin:http|fetch_send', { rid }).then(() => "
      "ipc.invoke('plugin:http|fetch_read_body', { rid }))));"
      "return true;",
      json::array({urls("old", 12)}));
  ASSERT_TRUE(eventually([&] { return !listener.requests().empty(); }, 10s));
  const testing::WebDriverReply reloaded =
      driver_->send("POST", "/session/" + session_ + "/refresh", json::object(), 30s);
  ASSERT_EQ(reloaded.status, 200) << reloaded.failure << reloaded.value.dump() << driver_->log_text();
  ASSERT_NE(driver_->wait_for_element(session_, testing::test_id("login-screen"), 30s), "")
      << driver_->log_text();

  // The old reads, held until now, are answered while the new page's wait behind them.
  EXPECT_LT(listener.requests().size(), 12u) << "the old page's calls all ended before the new page asked";
  release();
  const testing::WebDriverReply answers =
      driver_->send("POST", "/session/" + session_ + "/execute/async",
                    json{{"script", kReadAll}, {"args", {urls("new", 12)}}}, 60s);
  ASSERT_EQ(answers.status, 200) << answers.failure << answers.value.dump() << driver_->log_text();
  json expected = json::array();
  for (int i = 0; i < 12; ++i) expected.push_back({{"ok", "new-" + std::to_string(i)}});
  EXPECT_EQ(answers.value, expected);
}

// The page's fetches wait on the network; the desktop's own work does not wait on them. With sixteen
// fetches hanging on a server that takes the connections and never answers, a store read and a terminal
// command still answer at once rather than when the fetches give up.
TEST_F(PageWindowJourney, HangingFetchesHoldUpNeitherStoresNorTerminalCommands) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 64), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  ASSERT_NO_FATAL_FAILURE(open_window("login-screen"));

  const testing::WebDriverReply timed = driver_->send("POST", "/session/" + session_ + "/execute/async",
                                                      json{{"script", R"JS(
const [origin, done] = arguments;
const ipc = window.__ZENTRAVO_IPC__;
for (let i = 0; i < 16; i++) {
  ipc.invoke('plugin:http|fetch', { request: { method: 'GET', url: `${origin}/${i}`, headers: [], body: null } })
    .then((rid) => ipc.invoke('plugin:http|fetch_send', { rid }))
    .catch(() => {});
}
const timed = async (command, args) => {
  const start = performance.now();
  const outcome = await ipc.invoke(command, args).then(() => 'ok', (e) => String(e));
  return { ms: performance.now() - start, outcome };
};
// Long enough for every fetch to have connected and sent its request.
setTimeout(async () => {
  done({
    store: await timed('plugin:store|load', { path: 'settings.json', autoSave: false }),
    write: await timed('terminal_write', { terminalId: 'no-such-terminal', dataBase64: 'aQ==' }),
  });
}, 1500);
)JS"},
                                                           {"args", {origin}}},
                                                      60s);
  ::close(listener);
  ASSERT_EQ(timed.status, 200) << timed.failure << timed.value.dump() << driver_->log_text();
  // An answer held behind the fetches would come only once they give up, many seconds later.
  EXPECT_LT(timed.value["store"]["ms"].get<double>(), 2000) << timed.value.dump();
  EXPECT_EQ(timed.value["store"]["outcome"], "ok") << timed.value.dump();
  EXPECT_LT(timed.value["write"]["ms"].get<double>(), 2000) << timed.value.dump();
}

}  // namespace
}  // namespace zentravo::page_window_journey_test

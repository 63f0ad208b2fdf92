// The real desktop window under a flood of agent output, under Xvfb, each figure against a baseline
// measured in the same run:
// - time from the agent's first byte to its last line on screen, for 10 MB and 100 MB, against Debian's
//   `xterm` showing the same bytes under the same X server and against a plain read of the terminal;
// - the page process's peak resident memory during the flood against its memory before it;
// - keystroke to echo on screen while output streams (the agent echoes each key it reads);
// - opening a terminal that holds 1 MiB of scrollback against opening one that holds a line.
// A person's pointer comes through xdotool, the timed keys straight through the X test extension (an
// xdotool process per key would add its own start-up, tens of ms, to every figure); the page is read
// through WebKitWebDriver.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/journey_window.hpp"
#include "platform/os/pty.hpp"
#include "support/real_input.hpp"
#include "support/subprocess.hpp"
#include "support/xvfb_display.hpp"

// Last: Xlib defines macros (None, Status, True) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace zentravo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_text;
using testing::test_id;
using testing::WebDriverReply;

constexpr const char* kJamId = "jam-bench";
constexpr const char* kRows = "[data-testid=\"terminal-surface-emulator\"] .xterm-rows";
constexpr std::size_t kLineBytes = 80;  // with the terminal's CR LF: 81 bytes a line on the wire

// Records, on the first animation frame that draws `marker` in the emulator, the wall-clock time in ms;
// and the time of the next keydown the page sees.
constexpr const char* kWatchScript = R"JS(
const [rows, marker] = arguments;
window.__benchSeen = 0;
window.__benchKey = 0;
document.addEventListener('keydown', () => { if (!window.__benchKey) window.__benchKey = Date.now(); }, { capture: true, once: true });
const look = () => {
  const e = document.querySelector(rows);
  if (e && e.textContent.includes(marker)) { window.__benchSeen = Date.now(); return; }
  requestAnimationFrame(look);
};
requestAnimationFrame(look);
)JS";

// The flood: N numbered lines of 79 letters and a line feed, after a start stamp in ns.
std::string flood_command(std::size_t lines, const std::string& start_file) {
  return "date +%s%N > " + start_file +
         "; seq -f 'build log line %09.0f: compiling module, linking objects, all is well.' 1 " +
         std::to_string(lines) + "; echo FLOOD DONE " + std::to_string(lines);
}

// The agent: "flood N" floods; "keys" reads single keys and echoes each as a line while a flood of its
// own runs between the keys, paused while an echo is shown so the echo stays on screen to be seen.
constexpr const char* kBenchAgent = R"SH(#!/bin/sh
case " $* " in *" --help "*) echo "usage: resume"; exit 0 ;; esac
echo "bench agent ready"
while IFS= read -r line; do
  case "$line" in
    flood\ *) sh -c "$BENCH_FLOOD_PREFIX ${line#flood }; echo FLOOD DONE ${line#flood }" ;;
    keys*)
      if [ "$line" = keys ]; then
        setsid sh -c "while :; do seq -f 'streaming line %09.0f: the agent keeps printing while you type.' 1 2000; done" &
      else
        setsid sleep 600 &
      fi
      flood=$!
      stty -icanon -echo min 1
      while :; do
        c=$(dd bs=1 count=1 2>/dev/null)
        [ "$c" = "q" ] && break
        kill -STOP -$flood
        echo "ECHO-$c-ECHO"
        sleep 0.4
        kill -CONT -$flood
      done
      kill -TERM -$flood
      stty icanon echo
      echo "KEYS DONE" ;;
  esac
done
)SH";

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double read_start_ms(const std::filesystem::path& file) {
  const std::string text = read_text(file);
  return text.empty() ? 0 : std::stod(text) / 1e6;
}

// Resident memory of `pid` in MiB, 0 once it is gone.
double rss_mib(pid_t pid) {
  const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stod(status.substr(at + 6)) / 1024.0;
}

// The web content process of the window (the one page process a desktop runs).
pid_t web_process() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_text(entry.path() / "comm").starts_with("WebKitWebProces")) return std::stoi(name);
  }
  return 0;
}

// Presses and releases `key` on the X server as a keyboard would; the time the press left, in ms since
// the epoch.
double press_key(Display* x, char key) {
  const char name[2] = {key, 0};
  const KeyCode code = XKeysymToKeycode(x, XStringToKeysym(name));
  const double at = epoch_ms();
  XTestFakeKeyEvent(x, code, True, CurrentTime);
  XFlush(x);
  XTestFakeKeyEvent(x, code, False, CurrentTime);
  XFlush(x);
  return at;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class WindowBench : public testing::JourneyWindow {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare_terminal_journey("work/bench", kBenchAgent));
    if (IsSkipped()) return;
    env_["BENCH_FLOOD_PREFIX"] =
        "date +%s%N > " + (root_ / "start").string() +
        "; seq -f 'build log line %09.0f: compiling module, linking objects, all is well.' 1";
    ASSERT_NO_FATAL_FAILURE(start_driver());
  }

  json run(const char* script, const json& args) {
    return driver_
        ->send("POST", "/session/" + session_ + "/execute/sync", json{{"script", script}, {"args", args}},
               10s)
        .value;
  }
  void watch(const std::string& marker) { run(kWatchScript, {kRows, marker}); }
  // The time the watched marker was drawn, 0 when not within `limit`.
  double seen(std::chrono::milliseconds limit) {
    double at = 0;
    eventually(
        [&] {
          const json value = run("return window.__benchSeen || 0;", json::array());
          at = value.is_number() ? value.get<double>() : 0;
          return at > 0;
        },
        limit);
    return at;
  }
  void write_line(const std::string& terminal, const std::string& line) {
    std::string bytes = line + "\r";
    invoke("terminal_write", {{"terminalId", terminal}, {"dataBase64", encode_base64(bytes)}});
  }
  std::string create_terminal() {
    const json created =
        invoke("terminal_create",
               {{"input", {{"workspaceId", kJamId}, {"provider", "codex"}, {"cwd", project_.string()}}}});
    return created["ok"].value("id", "");
  }
  void measure_floods_and_keys(const std::string& flood);
  // Opens `terminal` from the sidebar with the pointer and returns when `marker` is drawn: ms taken.
  double open_with_pointer(const std::string& terminal, const std::string& marker) {
    click("sidebar-terminals-header");  // leave the terminal, so the next click mounts it anew
    shows("terminals-view", 5s);
    const auto [x, y] = middle_of(test_id(("sidebar-terminal-" + terminal).c_str()));
    watch(marker);
    const double clicked = epoch_ms();
    testing::click_window_at(std::string(shell::kProductName), x, y);
    const double at = seen(20s);
    return at > 0 ? at - clicked : -1;
  }
};

// Debian's xterm showing `command` under the same X server: from the command's start stamp to xterm's
// end, which comes once it has read and drawn the last byte.
double xterm_ms(const std::string& command, const std::filesystem::path& start_file) {
  std::filesystem::remove(start_file);
  const auto result =
      testing::run_process({"/usr/bin/xterm", "-geometry", "120x40", "-e", "sh", "-c", command},
                           {.limit = std::chrono::minutes(10)});
  const double ended = epoch_ms();
  if (result.exit_code != 0) return -1;
  return ended - read_start_ms(start_file);
}

// The same command on a plain pseudo terminal, read in 8 KiB reads until its end.
double plain_ms(const std::string& command, const std::filesystem::path& start_file) {
  std::filesystem::remove(start_file);
  auto pty = platform::Pty::open({40, 120});
  if (!pty) return -1;
  auto reader = pty->clone_reader();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  platform::PtyCommand spawn{"/bin/sh", {"-c", command}, "/", env};
  auto child = pty->spawn(spawn);
  if (!child || !reader) return -1;
  std::vector<char> buffer(8192);
  while (true) {
    auto read = platform::read_pty(reader->get(), buffer);
    if (!read || *read == 0) break;
  }
  const double ended = epoch_ms();
  return ended - read_start_ms(start_file);
}

TEST_F(WindowBench, Flood) {
  const std::string email = "bench-" + std::to_string(::getpid()) + "@example.com";
  ASSERT_NO_FATAL_FAILURE(open_seeded_workspace(email, kJamId));
  ASSERT_TRUE(shows("sidebar-terminals", 15s));
  const std::string quiet = create_terminal();
  const std::string flood = create_terminal();
  ASSERT_FALSE(quiet.empty());
  ASSERT_FALSE(flood.empty());
  ASSERT_TRUE(shows("sidebar-terminal-" + flood, 15s));
  click(("sidebar-terminal-" + flood).c_str());
  ASSERT_NE(
      driver_
          ->wait_for_text(
              session_, kRows,
              [](const std::string& t) { return t.find("bench agent ready") != std::string::npos; }, 20s)
          .find("bench agent ready"),
      std::string::npos);
  // ZENTRAVO_BENCH_ONLY=open measures the opening alone, after a 2 MB flood has filled the output ring.
  const char* only = std::getenv("ZENTRAVO_BENCH_ONLY");
  std::string last_line = "KEYS DONE";
  if (only != nullptr && std::string_view(only) == "open") {
    const std::size_t lines = 2 * 1000 * 1000 / kLineBytes;
    last_line = "FLOOD DONE " + std::to_string(lines);
    watch(last_line);
    write_line(flood, "flood " + std::to_string(lines));
    ASSERT_GT(seen(60s), 0) << "the flood's last line never showed";
  } else {
    ASSERT_NO_FATAL_FAILURE(measure_floods_and_keys(flood));
  }

  // Opening a terminal with a full 1 MiB of scrollback against one with a line.
  std::vector<double> full, one;
  for (int round = 0; round < 5; ++round) {
    full.push_back(open_with_pointer(flood, last_line));
    one.push_back(open_with_pointer(quiet, "bench agent ready"));
  }
  std::printf("opening a terminal: 1 MiB of scrollback %.0f ms, one line %.0f ms (median of 5): %.2fx\n",
              median(full), median(one), median(full) / median(one));
}

void WindowBench::measure_floods_and_keys(const std::string& flood) {
  const pid_t page = web_process();
  const double idle_mib = rss_mib(page);
  // Whether a GPU renderer for the emulator could run here at all, and on what.
  const json gl = run(R"JS(
const gl = document.createElement('canvas').getContext('webgl2');
if (!gl) return 'no WebGL 2 context';
const info = gl.getExtension('WEBGL_debug_renderer_info');
return info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER);
)JS",
                      json::array());
  std::printf("\nWebGL 2 in the window: %s\n", gl.dump().c_str());

  std::printf("\n%-8s %10s %10s %10s %8s %8s %12s %12s %12s\n", "flood", "window", "xterm", "plain",
              "w/xterm", "w/plain", "page idle", "page peak", "page +5 s");
  for (const std::size_t megabytes : {10, 100, 200}) {
    const std::size_t lines = megabytes * 1000 * 1000 / kLineBytes;
    const std::string marker = "FLOOD DONE " + std::to_string(lines);
    watch(marker);
    std::filesystem::remove(root_ / "start");
    double peak = idle_mib;
    write_line(flood, "flood " + std::to_string(lines));
    double at = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + 10min;
         std::chrono::steady_clock::now() < deadline;) {
      peak = std::max(peak, rss_mib(page));
      const json value = run("return window.__benchSeen || 0;", json::array());
      if (value.is_number() && value.get<double>() > 0) {
        at = value.get<double>();
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(at, 0) << "the last line never showed";
    const double window = at - read_start_ms(root_ / "start");
    std::this_thread::sleep_for(5s);
    const double settled = rss_mib(page);
    const std::string command = flood_command(lines, (root_ / "start").string());
    const double xterm = xterm_ms(command, root_ / "start");
    const double plain = plain_ms(command, root_ / "start");
    std::printf("%4zu MB  %8.0f ms %7.0f ms %7.0f ms %8.2f %8.2f %8.0f MiB %8.0f MiB %8.0f MiB\n", megabytes,
                window, xterm, plain, window / xterm, window / plain, idle_mib, peak, settled);
    std::fflush(stdout);
  }

  // Keys while output streams, and with nothing else printed: from the key press to its echo drawn.
  for (const char* mode : {"keys-quiet", "keys"}) {
    write_line(flood, mode);
    std::this_thread::sleep_for(1s);
    std::vector<double> echoes;
    std::vector<double>
        to_page;  // from the press to the page's keydown: the X server's and the web view's share
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr) << "no X display for the keys";
    for (char key = 'a'; key <= 'o'; ++key) {
      const std::string marker = std::string("ECHO-") + key + "-ECHO";
      watch(marker);
      const double pressed = press_key(x, key);
      const double at = seen(10s);
      if (at > 0) echoes.push_back(at - pressed);
      const json key_at = run("return window.__benchKey || 0;", json::array());
      if (at > 0 && key_at.is_number() && key_at.get<double>() > 0)
        to_page.push_back(key_at.get<double>() - pressed);
      // The agent holds its flood and reads no key for 0.4 s after an echo; a key pressed inside that pause
      // would wait for it and count the pause as echo time.
      std::this_thread::sleep_for(700ms);
    }
    press_key(x, 'q');
    XCloseDisplay(x);
    std::this_thread::sleep_for(1s);
    std::printf(
        "\nkeystroke to echo, %s: median %.0f ms over %zu keys (max %.0f ms; %.0f ms of it before the page's "
        "keydown)",
        mode, median(echoes), echoes.size(),
        echoes.empty() ? 0.0 : *std::max_element(echoes.begin(), echoes.end()), median(to_page));
  }
  std::printf("\n");
}

}  // namespace
}  // namespace zentravo

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  zentravo::XvfbDisplay display;
  return RUN_ALL_TESTS();
}

// A terminal whose agent prints a flood (100 MB of build log) in the real desktop window, driven through
// WebKitWebDriver with the pointer and keys of a person (xdotool) against the stand-in backend program:
// the window keeps up, ending at the agent's last line a few seconds after the agent finished; the
// Captain composer, clicked and typed into meanwhile, gets every key and the agent none of them; the
// terminal opened again shows the same tail. During a flood, keys typed into the composer just before a
// click on the terminal stay in the composer, the keys typed after it reach the agent, and Escape closes a
// dialog or the key panel without reaching the agent; keys typed as a dialog or the key panel gives way to
// the terminal (Escape, or a press on the backdrop over the terminal) reach the agent, whole and in order.
// A sheet or dialog over the terminal keeps every key typed while it is open from the agent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "e2e/journey_window.hpp"
#include "support/real_input.hpp"

namespace zentravo::terminal_flood_journey_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_json;
using testing::read_text;
using testing::test_id;
using testing::WebDriverReply;

constexpr const char* kJamId = "jam-flood";
constexpr const char* kRows = "[data-testid=\"terminal-surface-emulator\"] .xterm-rows";
constexpr const char* kEnter = "\xee\x80\x87";  // WebDriver's Enter key, U+E007
// 1,250,000 lines of 80 bytes: 100 MB as the agent writes it.
constexpr const char* kFloodLines = "1250000";
// 625,000 lines: 50 MB, long enough for every move of a person's few seconds to land during it.
constexpr const char* kBusyLines = "625000";

// The stand-in agent: keeps every line it reads; "flood N" prints N numbered lines of build log at full
// speed, then its last line, and notes when it finished.
constexpr const char* kFloodAgent = R"SH(#!/bin/sh
case " $* " in *" --help "*) echo "usage: resume"; exit 0 ;; esac
echo $$ > "$STANDIN_PID.tmp" && mv "$STANDIN_PID.tmp" "$STANDIN_PID"
echo "flood agent ready"
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$STANDIN_INPUT"
  case "$line" in
    flood\ *)
      seq -f "build log line %09.0f: compiling module, linking objects, all is well." 1 "${line#flood }"
      echo "FLOOD DONE ${line#flood }"
      touch "$STANDIN_DONE" ;;
  esac
done
)SH";

auto contains(const std::string& part) {
  return [part](const std::string& text) { return text.find(part) != std::string::npos; };
}

class TerminalFloodJourney : public testing::JourneyWindow {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare_terminal_journey("work/flood", kFloodAgent));
    if (IsSkipped()) return;
    env_["STANDIN_PID"] = (root_ / "agent.pid").string();
    env_["STANDIN_INPUT"] = (root_ / "agent.input").string();
    env_["STANDIN_DONE"] = (root_ / "agent.done").string();
    ASSERT_NO_FATAL_FAILURE(start_driver());
  }

  std::string emulator_text(const std::function<bool(const std::string&)>& accept,
                            std::chrono::milliseconds limit = 15s) {
    return driver_->wait_for_text(session_, kRows, accept, limit);
  }

  // How many elements `css` selects; -1 when the page could not be asked.
  int count(const std::string& css) {
    const WebDriverReply reply = driver_->send(
        "POST", "/session/" + session_ + "/execute/sync",
        json{{"script", "return document.querySelectorAll(arguments[0]).length;"}, {"args", {css}}}, 30s);
    return reply.value.is_number_integer() ? reply.value.get<int>() : -1;
  }

  // Waits, however busy the page, until `css` selects `expected` elements.
  bool counts(const std::string& css, int expected) {
    return eventually([&] { return count(css) == expected; }, 60s);
  }

  // Opens a running flood agent's terminal in the window, showing its first line; `listed_` is its entry
  // in the sidebar.
  void open_flood_terminal(const char* email_prefix) {
    const std::string email = email_prefix + std::to_string(::getpid()) + "@example.com";
    ASSERT_NO_FATAL_FAILURE(open_seeded_workspace(email, kJamId));
    ASSERT_TRUE(shows("sidebar-terminals", 15s)) << "the sidebar offers no terminals";
    const json created =
        invoke("terminal_create",
               {{"input", {{"workspaceId", kJamId}, {"provider", "codex"}, {"cwd", project_.string()}}}});
    ASSERT_EQ(created["ok"]["status"], "running") << created;
    listed_ = "sidebar-terminal-" + created["ok"]["id"].get<std::string>();
    click(listed_.c_str());
    ASSERT_TRUE(shows("active-terminal-workspace", 15s));
    ASSERT_NE(emulator_text(contains("flood agent ready"), 20s).find("flood agent ready"), std::string::npos);
  }

  // Starts the agent's flood of `lines` lines from the terminal, as a person types it, and waits until the
  // agent has the line.
  void start_flood(const char* lines) {
    const WebDriverReply typed =
        driver_->type(session_, ".xterm-helper-textarea", std::string("flood ") + lines + kEnter, 10s);
    ASSERT_EQ(typed.status, 200) << typed.value.dump();
    ASSERT_TRUE(eventually(
        [&] { return read_text(root_ / "agent.input") == std::string("flood ") + lines + "\n"; }, 10s));
  }

  std::string listed_;

  // A point inside the right end of what `css` selects: a click there leaves a one-line field's caret after
  // its text. (-1, -1) when nothing is selected.
  std::pair<int, int> right_end_of(const std::string& css) {
    const testing::ScreenBox found = box_of(css);
    if (found.left < 0) return {-1, -1};
    return {found.right - 6, (found.top + found.bottom) / 2};
  }

  void click_at(std::pair<int, int> point) {
    ASSERT_EQ(testing::click_window_at(std::string(shell::kProductName), point.first, point.second), "");
  }
};

TEST_F(TerminalFloodJourney, AHundredMegabytesEndOnScreenWhileTheComposerGetsEveryKeyTypedMeanwhile) {
  ASSERT_NO_FATAL_FAILURE(open_flood_terminal("flood-"));

  // The flood starts from the terminal; the person then clicks the composer and types there at once.
  ASSERT_NO_FATAL_FAILURE(start_flood(kFloodLines));
  ASSERT_NO_FATAL_FAILURE(click_with_pointer(test_id("captain-composer")));
  ASSERT_EQ(testing::type_keys("second try", 40ms), "");

  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root_ / "agent.done"); }, 180s))
      << "the agent did not finish its flood";
  const auto finished = std::chrono::steady_clock::now();
  const std::string last = std::string("FLOOD DONE ") + kFloodLines;
  const std::string shown = emulator_text(contains(last), 30s);
  const auto on_screen = std::chrono::steady_clock::now();
  ASSERT_NE(shown.find(last), std::string::npos) << "the window never showed the agent's last line";
  EXPECT_LT(on_screen - finished, 10s) << "the last line came long after the agent finished";
  EXPECT_NE(shown.find("build log line 001250000"), std::string::npos) << shown;

  // Every key typed after the click reached the composer, in order; none reached the agent.
  EXPECT_EQ(field_value("captain-composer"), "second try");
  EXPECT_EQ(read_text(root_ / "agent.input"), std::string("flood ") + kFloodLines + "\n");
  // The terminal still takes keys.
  ASSERT_EQ(driver_->type(session_, ".xterm-helper-textarea", std::string("still here") + kEnter, 10s).status,
            200);
  // Exactly: a key that had reached the terminal unseen would sit at the start of this line.
  const std::string input = std::string("flood ") + kFloodLines + "\nstill here\n";
  EXPECT_TRUE(eventually([&] { return read_text(root_ / "agent.input") == input; }, 10s))
      << read_text(root_ / "agent.input");

  // Opened again, the terminal shows the same tail.
  ASSERT_NO_FATAL_FAILURE(click_until_shown("sidebar-terminals-header", "terminals-view"));
  click(listed_.c_str());
  ASSERT_TRUE(shows("active-terminal-workspace", 15s));
  EXPECT_NE(emulator_text(contains("still here")).find(last), std::string::npos);
}

TEST_F(TerminalFloodJourney, KeysLandWhereTheyWereTypedAndEscapeClosesWhatIsOpenWhileAFloodRuns) {
  ASSERT_NO_FATAL_FAILURE(open_flood_terminal("keys-"));
  // Where things are is read before the flood: a page busy with output answers the driver late.
  const auto terminal_at = middle_of(test_id("terminal-surface-emulator"));
  const auto composer_at = right_end_of(test_id("captain-composer"));
  const auto new_terminal_at = middle_of(test_id("new-terminal"));
  const auto keys_at = middle_of(test_id("terminal-keys-toggle"));
  for (const auto& point : {terminal_at, composer_at, new_terminal_at, keys_at}) ASSERT_GE(point.first, 0);

  const std::string flood = std::string("flood ") + kBusyLines + "\n";
  ASSERT_NO_FATAL_FAILURE(start_flood(kBusyLines));

  // The composer, then at once the terminal and keys for the agent: a person's quickest moves, repeated;
  // then at once a dialog, which a busy page may open before the last keys for the composer arrive.
  std::string in_composer;
  std::string to_agent = flood;
  for (int round = 0; round < 3; ++round) {
    const std::string note = " n" + std::to_string(round) + " to self";
    const std::string line = "go" + std::to_string(round);
    ASSERT_NO_FATAL_FAILURE(click_at(composer_at));
    ASSERT_EQ(testing::type_keys(note, 15ms), "");
    ASSERT_NO_FATAL_FAILURE(click_at(terminal_at));
    ASSERT_EQ(testing::type_keys(line + "\n", 15ms), "");
    in_composer += note;
    to_agent += line + "\n";
  }

  // A dialog over the terminal, then the key panel, each closed with Escape.
  ASSERT_NO_FATAL_FAILURE(click_at(new_terminal_at));
  ASSERT_TRUE(counts(test_id("terminal-dialog"), 1)) << "the New terminal dialog did not open";
  ASSERT_EQ(testing::press_keys({"Escape"}, 10s), "");
  EXPECT_TRUE(counts(test_id("terminal-dialog"), 0)) << "Escape left the dialog open";
  ASSERT_NO_FATAL_FAILURE(click_at(keys_at));
  ASSERT_TRUE(counts(test_id("terminal-control-keys"), 1)) << "the key panel did not open";
  ASSERT_EQ(testing::press_keys({"Escape"}, 10s), "");
  EXPECT_TRUE(counts(test_id("terminal-control-keys"), 0)) << "Escape left the key panel open";
  ASSERT_NO_FATAL_FAILURE(click_at(terminal_at));
  ASSERT_EQ(testing::type_keys("after\n", 15ms), "");
  to_agent += "after\n";

  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root_ / "agent.done"); }, 180s))
      << "the agent did not finish its flood";
  const std::string last = std::string("FLOOD DONE ") + kBusyLines;
  ASSERT_NE(emulator_text(contains(last), 60s).find(last), std::string::npos);
  // Every key where it was typed, in order: the notes whole in the composer, the agent's lines exactly,
  // with no Escape and no stray character of a note among them.
  EXPECT_EQ(field_value("captain-composer"), in_composer);
  EXPECT_TRUE(eventually([&] { return read_text(root_ / "agent.input") == to_agent; }, 15s))
      << read_text(root_ / "agent.input");
}

TEST_F(TerminalFloodJourney, KeysTypedAsADialogGivesWayToTheTerminalReachTheAgentWhileAFloodRuns) {
  ASSERT_NO_FATAL_FAILURE(open_flood_terminal("dialog-"));
  const testing::ScreenBox terminal = box_of(test_id("terminal-surface-emulator"));
  const auto terminal_at = middle_of(test_id("terminal-surface-emulator"));
  const auto new_terminal_at = middle_of(test_id("new-terminal"));
  const auto setup_at = middle_of(test_id("terminal-settings"));
  const auto keys_at = middle_of(test_id("terminal-keys-toggle"));
  for (const auto& point : {terminal_at, new_terminal_at, setup_at, keys_at}) ASSERT_GE(point.first, 0);

  const std::string flood = std::string("flood ") + kBusyLines + "\n";
  ASSERT_NO_FATAL_FAILURE(start_flood(kBusyLines));

  // A corner of the terminal that the open dialog's backdrop covers and its panel does not.
  const auto backdrop_over_terminal = [&] {
    const testing::ScreenBox panel = box_of(test_id("terminal-dialog"), 60s);
    for (const auto& point : {std::pair{terminal.left + 16, terminal.bottom - 16},
                              std::pair{terminal.right - 16, terminal.bottom - 16}})
      if (panel.left >= 0 && !panel.holds(point)) return point;
    return std::pair{-1, -1};
  };

  // Each way a dialog or the key panel goes, each followed at once by a line for the agent, twice over:
  // Escape and a click on the terminal; a press on the backdrop over the terminal alone, which hands the
  // terminal the keys; a press on the backdrop and a click on the terminal.
  std::string to_agent = flood;
  for (int round = 0; round < 2; ++round) {
    const std::string tag = std::to_string(round);
    for (const auto& [opener, layer] :
         {std::pair{new_terminal_at, "terminal-dialog"}, std::pair{keys_at, "terminal-control-keys"}}) {
      ASSERT_NO_FATAL_FAILURE(click_at(opener));
      ASSERT_TRUE(counts(test_id(layer), 1)) << layer << " did not open";
      ASSERT_EQ(testing::press_keys({"Escape"}, 10s), "");
      ASSERT_TRUE(counts(test_id(layer), 0)) << "Escape left " << layer << " open";
      ASSERT_NO_FATAL_FAILURE(click_at(terminal_at));
      const std::string line = std::string(layer == std::string("terminal-dialog") ? "esc" : "keys") + tag;
      ASSERT_EQ(testing::type_keys(line + "\n", 15ms), "");
      to_agent += line + "\n";
    }
    for (const auto& [opener, click_again] : {std::pair{setup_at, false}, std::pair{new_terminal_at, true}}) {
      ASSERT_NO_FATAL_FAILURE(click_at(opener));
      ASSERT_TRUE(counts(test_id("terminal-dialog"), 1)) << "the dialog did not open";
      const auto backdrop = backdrop_over_terminal();
      ASSERT_GE(backdrop.first, 0) << "the dialog covers the whole terminal";
      ASSERT_NO_FATAL_FAILURE(click_at(backdrop));
      if (click_again) {
        ASSERT_NO_FATAL_FAILURE(click_at(terminal_at));
      }
      const std::string line = std::string(click_again ? "again" : "backdrop") + tag;
      ASSERT_EQ(testing::type_keys(line + "\n", 15ms), "");
      to_agent += line + "\n";
      ASSERT_TRUE(counts(test_id("terminal-dialog"), 0)) << "the press on the backdrop left the dialog open";
    }
  }

  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root_ / "agent.done"); }, 180s))
      << "the agent did not finish its flood";
  const std::string last = std::string("FLOOD DONE ") + kBusyLines;
  ASSERT_NE(emulator_text(contains(last), 60s).find(last), std::string::npos);
  // Every line whole and in order, with no Escape among them; nothing reopened a dialog behind the person.
  EXPECT_TRUE(eventually([&] { return read_text(root_ / "agent.input") == to_agent; }, 15s))
      << read_text(root_ / "agent.input");
  EXPECT_EQ(count(test_id("terminal-dialog")), 0);
  EXPECT_EQ(count(test_id("terminal-control-keys")), 0);
}

// A modal over the terminal owns the keys a person types, at a wide and a narrow window: the environment
// sheet opened from the terminal with Ctrl+Shift+E and the New terminal dialog keep the focus through Tab
// and Shift+Tab, and arrows and letters typed meanwhile reach no agent (its choice menu stays unanswered),
// and the keys typed once the modal has gone with Escape reach the agent again. Enter is left out: in the
// sheet it applies whichever backend an arrow chose, a switch that stops the very terminal under test.
TEST_F(TerminalFloodJourney, AModalOverTheTerminalKeepsEveryKeyFromTheAgent) {
  ASSERT_NO_FATAL_FAILURE(open_flood_terminal("modal-"));
  std::string to_agent;
  for (const int width : {1280, 960}) {
    const WebDriverReply sized = driver_->send("POST", "/session/" + session_ + "/window/rect",
                                               json{{"width", width}, {"height", 760}}, 30s);
    ASSERT_EQ(sized.status, 200) << sized.value.dump();
    ASSERT_TRUE(eventually([&] { return box_of(test_id("terminal-surface-emulator")).right <= width; }, 10s));
    const auto terminal_at = middle_of(test_id("terminal-surface-emulator"));
    const auto new_terminal_at = middle_of(test_id("new-terminal"));
    ASSERT_GE(terminal_at.first, 0);
    ASSERT_GE(new_terminal_at.first, 0);
    const std::string before = "before" + std::to_string(width) + "\n";
    ASSERT_NO_FATAL_FAILURE(click_at(terminal_at));
    ASSERT_EQ(testing::type_keys(before, 15ms), "");
    to_agent += before;
    ASSERT_TRUE(eventually([&] { return read_text(root_ / "agent.input") == to_agent; }, 10s));

    ASSERT_EQ(testing::press_keys({"ctrl+shift+e"}, 10s), "");
    ASSERT_TRUE(counts(test_id("environment-sheet"), 1)) << "Ctrl+Shift+E did not open the sheet";
    ASSERT_EQ(
        testing::press_keys({"y", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "shift+Tab", "shift+Tab",
                             "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "Down", "Up"},
                            30s),
        "");
    ASSERT_EQ(testing::press_keys({"Escape"}, 10s), "");
    ASSERT_TRUE(counts(test_id("environment-sheet"), 0)) << "Escape left the sheet open";

    ASSERT_NO_FATAL_FAILURE(click_at(new_terminal_at));
    ASSERT_TRUE(counts(test_id("terminal-dialog"), 1)) << "the New terminal dialog did not open";
    ASSERT_EQ(testing::press_keys(
                  {"shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab"}, 20s),
              "");
    ASSERT_EQ(testing::type_keys("q", 15ms), "");
    ASSERT_EQ(testing::press_keys({"Down"}, 10s), "");
    ASSERT_EQ(testing::press_keys({"Escape"}, 10s), "");
    ASSERT_TRUE(counts(test_id("terminal-dialog"), 0)) << "Escape left the dialog open";

    // Closed, each gave the focus back to the terminal: these keys are the agent's.
    const std::string after = "after" + std::to_string(width) + "\n";
    ASSERT_EQ(testing::type_keys(after, 15ms), "");
    to_agent += after;
    EXPECT_TRUE(eventually([&] { return read_text(root_ / "agent.input") == to_agent; }, 15s))
        << read_text(root_ / "agent.input");
  }
}

}  // namespace
}  // namespace zentravo::terminal_flood_journey_test

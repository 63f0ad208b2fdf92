/*
 * Checks how the command line chooses between the desktop and the helper modes, and how each
 * behaves once chosen. The first test calls select_entry_mode directly with a table of argument
 * lists. The others run the real desktop binary with a controlled environment and compare its exit
 * code and output.
 */
#include "entry.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/subprocess.hpp"

namespace zentravo {
namespace {

using testing::run_process;

// The hook accepts any number of further arguments, while the watchdog and the supervisor need
// exactly three: "a b c" selects the mode, two or four give its wrong-count variant. The flag must
// match whole and in exact case, so a trailing space or "=1" falls through to the desktop.
TEST(Entry, FirstArgumentAloneSelectsTheMode) {
  struct Case {
    std::vector<std::string> args;
    EntryMode mode;
  };
  const std::vector<Case> cases = {
      {{}, EntryMode::desktop},
      {{"--terminal-hook"}, EntryMode::hook},
      {{"--terminal-hook", "--provider", "codex", "--delivery", "blocking"}, EntryMode::hook},
      {{"--terminal-hook", "x", "y", "z", "w", "v"}, EntryMode::hook},
      {{"--terminal-watchdog", "a", "b", "c"}, EntryMode::watchdog},
      {{"--terminal-watchdog", "a", "b"}, EntryMode::watchdog_wrong_count},
      {{"--terminal-watchdog", "a", "b", "c", "d"}, EntryMode::watchdog_wrong_count},
      {{"--terminal-supervisor", "a", "b", "c"}, EntryMode::supervisor},
      {{"--terminal-supervisor", "a", "b", "c", "d"}, EntryMode::supervisor_wrong_count},
      {{"--terminal-supervisor"}, EntryMode::supervisor_wrong_count},
      {{"--Terminal-Hook"}, EntryMode::desktop},
      {{"--TERMINAL-HOOK"}, EntryMode::desktop},
      {{"zentravo-desktop-beta://env", "--terminal-hook"}, EntryMode::desktop},
      {{"--terminal-hook "}, EntryMode::desktop},
      {{"--terminal-supervisor=1", "a", "b", "c"}, EntryMode::desktop},
  };
  for (const auto& c : cases) {
    // The brackets make a trailing space or an empty list visible in a failure message.
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(select_entry_mode(c.args), c.mode) << shown;
  }
}

// The helper modes as real processes: exit codes and output, with no display and no data folder.
TEST(Entry, HelperModesExitAsSpecifiedWithoutTouchingTheDesktop) {
  testing::TempDir home;
  testing::ProcessOptions quiet;
  quiet.env = {{"XDG_CONFIG_HOME", home.path()},
               {"DISPLAY", std::nullopt},
               {"WAYLAND_DISPLAY", std::nullopt},
               {"ZENTRAVO_TERMINAL_EVENTS_DEBUG", std::nullopt}};
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_prefix;  // empty: no output at all
  };
  // On a wrong count both helpers stay silent, but the watchdog exits with 0 and the supervisor
  // with 1. Only the supervisor given its full three arguments writes a message here.
  const std::vector<Case> cases = {
      {{"--terminal-hook"}, 0, ""},
      {{"--terminal-hook", "--provider", "codex"}, 0, ""},
      {{"--terminal-watchdog", "a", "b"}, 0, ""},
      {{"--terminal-watchdog", "fd:3", "e30", "guard-n"}, 0, ""},
      {{"--terminal-supervisor", "a", "b", "c", "d"}, 1, ""},
      {{"--terminal-supervisor"}, 1, ""},
      {{"--terminal-supervisor", "fd:3", "e30", "nonce"}, 1, "Zentravo terminal supervisor: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {ZENTRAVO_DESKTOP_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_process(argv, quiet);
    EXPECT_EQ(r.exit_code, c.code) << c.args[0] << " " << c.args.size();
    EXPECT_EQ(r.out, "");
    if (c.err_prefix.empty()) {
      EXPECT_EQ(r.err, "") << c.args[0];
    } else {
      // Searching backwards from position 0 can match only at the very start, so this is a
      // starts-with test.
      EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
      EXPECT_EQ(r.err.back(), '\n');
    }
  }
  // None of them created the data folder.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(home.path()) / "com.zentravo.desktop.beta"));
}

TEST(Entry, HookReportsOnlyInDebug) {
  testing::ProcessOptions debug;
  debug.env = {{"ZENTRAVO_TERMINAL_EVENTS_DEBUG", "1"}};
  auto r = run_process({ZENTRAVO_DESKTOP_BIN, "--terminal-hook"}, debug);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("[zentravo terminal events] ", 0), 0u) << r.err;

  // The value is compared as it stands: a leading space is enough to keep the hook quiet, unlike
  // the terminal switch, which is trimmed.
  debug.env = {{"ZENTRAVO_TERMINAL_EVENTS_DEBUG", " 1"}};
  r = run_process({ZENTRAVO_DESKTOP_BIN, "--terminal-hook"}, debug);
  EXPECT_EQ(r.err, "");
}

// A misspelled mode flag starts the desktop, which fails to build without a display.
TEST(Entry, OtherArgumentsStartTheDesktop) {
  testing::TempDir home;
  // Without a display the desktop start ends in an error instead of a window. That error shows
  // which branch was taken, since the hook would have exited with 0 and no output.
  testing::ProcessOptions headless;
  headless.env = {
      {"XDG_CONFIG_HOME", home.path()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  auto r = run_process({ZENTRAVO_DESKTOP_BIN, "--Terminal-Hook"}, headless);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("error while building Zentravo desktop"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zentravo

#pragma once
// A person's pointer and keyboard on the desktop window under Xvfb, through xdotool and the X test
// extension: the events reach the window as real input does, not through the automation session.
#include <chrono>
#include <string>

#include "support/native_dialog.hpp"
#include "support/subprocess.hpp"

namespace zentravo::testing {

// Clicks at (x, y) of the visible window titled `title`, in the window's own coordinates (under Xvfb
// there is no window manager, so the web view's page starts at the window's corner). An empty text once
// clicked, else what went wrong.
inline std::string click_window_at(const std::string& title, int x, int y,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const ProcessResult clicked =
      run_process({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name",
                   exact_title_pattern(title), "windowfocus", "--sync", "%1", "mousemove", "--window", "%1",
                   std::to_string(x), std::to_string(y), "click", "1"},
                  {.limit = limit});
  if (clicked.timed_out) return "no window titled \"" + title + "\" could be clicked";
  if (clicked.exit_code != 0) return "xdotool failed: " + clicked.err;
  return "";
}

// Types `text` as key presses into whatever has the keyboard focus, `delay` between keys.
inline std::string type_keys(const std::string& text, std::chrono::milliseconds delay,
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const ProcessResult typed = run_process(
      {"/usr/bin/xdotool", "type", "--delay", std::to_string(delay.count()), text}, {.limit = limit});
  if (typed.timed_out) return "the text could not be typed in time";
  if (typed.exit_code != 0) return "xdotool failed: " + typed.err;
  return "";
}

}  // namespace zentravo::testing

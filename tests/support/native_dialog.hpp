#pragma once
// Answers a native dialog from a test under Xvfb. There is no window manager there to give the dialog
// focus, so the helper finds the window by its exact title, focuses it itself and types the keys
// (xdotool names: "Escape", "Tab", "Return") as real key presses.
#include <chrono>
#include <string>
#include <vector>

#include "support/subprocess.hpp"

namespace zentravo::testing {

// The title as a regular expression that matches only that exact title.
inline std::string exact_title_pattern(const std::string& title) {
  std::string pattern = "^";
  for (const char c : title) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

// Waits up to `limit` for a visible window titled `title` and focuses it; an empty text once it has
// focus, else what went wrong.
inline std::string focus_dialog(const std::string& title, std::chrono::milliseconds limit) {
  const std::vector<std::string> focus{"/usr/bin/xdotool", "search", "--sync",
                                       "--onlyvisible",    "--name", exact_title_pattern(title),
                                       "windowfocus",      "--sync", "%1"};
  const ProcessResult found = run_process(focus, {.limit = limit});
  if (found.timed_out) return "no window titled \"" + title + "\" appeared";
  if (found.exit_code != 0) return "xdotool failed: " + found.err;
  return "";
}

// Presses `keys` in the focused window. Typed through the X test extension rather than sent to that
// window: the dialog may be gone before the last key is released, once an earlier key has answered it.
inline std::string press_keys(const std::vector<std::string>& keys, std::chrono::milliseconds limit) {
  if (keys.empty()) return "";
  std::vector<std::string> argv{"/usr/bin/xdotool", "key", "--clearmodifiers", "--delay", "100"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  const ProcessResult result = run_process(argv, {.limit = limit});
  if (result.timed_out) return "the keys could not be typed in time";
  if (result.exit_code != 0) return "xdotool failed: " + result.err;
  return "";
}

// Waits up to `limit` for a visible window titled `title`, then presses `keys` in it. Returns an empty
// text once the keys were sent, else what went wrong. Call it from a thread other than the one that
// runs the dialog.
inline std::string answer_dialog(const std::string& title, const std::vector<std::string>& keys,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  if (std::string failed = focus_dialog(title, limit); !failed.empty()) return failed;
  return press_keys(keys, limit);
}

// As `answer_dialog`, first pressing `before`, then typing `text` into the dialog's focused field.
inline std::string type_in_dialog(const std::string& title, const std::vector<std::string>& before,
                                  const std::string& text, const std::vector<std::string>& keys,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  if (std::string failed = focus_dialog(title, limit); !failed.empty()) return failed;
  if (std::string failed = press_keys(before, limit); !failed.empty()) return failed;
  const ProcessResult typed =
      run_process({"/usr/bin/xdotool", "type", "--clearmodifiers", "--delay", "30", text}, {.limit = limit});
  if (typed.timed_out) return "the text could not be typed in time";
  if (typed.exit_code != 0) return "xdotool failed: " + typed.err;
  return press_keys(keys, limit);
}

}  // namespace zentravo::testing

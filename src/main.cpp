/*
 * Picks the mode first, so a helper runs and returns before the desktop module is loaded.
 * Otherwise the module is loaded from the bytes between the two symbols, and its entry receives
 * the unchanged argc and argv.
 */
#include <string>
#include <vector>

#include "common/log.hpp"
#include "desktop_module.hpp"
#include "entry.hpp"
#include "platform/os/embedded_module.hpp"

// The desktop module's bytes, placed in the executable by the build.
extern "C" const unsigned char zentravo_desktop_module[];
extern "C" const unsigned char zentravo_desktop_module_end[];

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const zentravo::EntryMode mode = zentravo::select_entry_mode(args);
  if (mode != zentravo::EntryMode::desktop) return zentravo::run_helper_mode(mode, args);

  auto run_desktop = zentravo::platform::load_embedded_module(
      {zentravo_desktop_module, zentravo_desktop_module_end}, zentravo::kDesktopModuleEntry);
  // Without an entry to call, the error's text is written out and the process ends with 1.
  if (!run_desktop) {
    zentravo::write_user_line("Zentravo desktop: " + run_desktop.error().text);
    return 1;
  }
  return (*run_desktop)(argc, argv);
}

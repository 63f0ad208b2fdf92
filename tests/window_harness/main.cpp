// zentravo-window-test: the desktop's real window with the switches only test targets have, so whole
// journeys can run against servers of the test's own. It takes, from its environment, the network
// switches every test executable reads (support/network_environment.hpp) and ZENTRAVO_TEST_UPDATE_PUBKEY,
// the updater's public key (Base64 of a minisign public-key file) in place of the maker's. Everything
// else is the shipped desktop, linked in rather than loaded from the embedded module.
#include <cstdlib>
#include <string>
#include <vector>

#include "entry.hpp"
#include "shell/desktop_app.hpp"
#include "support/network_environment.hpp"

int main(int argc, char** argv) {
  // Terminals start this executable again as their supervisor and watchdog.
  const std::vector<std::string> entry_args(argv + 1, argv + argc);
  if (const auto mode = zentravo::select_entry_mode(entry_args); mode != zentravo::EntryMode::desktop) {
    return zentravo::run_helper_mode(mode, entry_args);
  }
  if (!zentravo::testing::install_network_overrides_from_environment()) return 2;
  const char* key = std::getenv("ZENTRAVO_TEST_UPDATE_PUBKEY");
  return zentravo::shell::run_desktop_app([key](zentravo::platform::AppContext& context) {
    if (key != nullptr) context.plugin_settings["updater"]["pubkey"] = key;
  });
}

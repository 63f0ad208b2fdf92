#include "shell/setup.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/text.hpp"
#include "platform/paths.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::shell {

bool terminal_switch_on(const char* value) {
  if (value == nullptr) return false;
  const std::string text = ascii_lowercase(trim_white_space(value));
  return text == "1" || text == "true";
}

Result<void> setup_desktop_app(const std::shared_ptr<platform::App>& app) {
  const bool enabled = terminal_switch_on(std::getenv("ZENTRAVO_ENABLE_DESKTOP_TERMINALS"));

  auto data_dir = platform::app_data_dir(app->context().identifier);
  if (!data_dir) return fail("could not resolve the desktop data directory: " + data_dir.error().text);
  if (auto made = platform::create_private_dir(*data_dir); !made) {
    return fail("could not create the desktop data directory: " + made.error().text);
  }

  terminals::TerminalRuntimeConfig config;
  config.app = app;
  config.enabled = enabled;
  config.history_path = *data_dir / "terminals.json";
  config.journal_folder = *data_dir / "terminal-scrollback";
  app->manage(std::make_shared<terminals::TerminalRuntime>(std::move(config)));

  // The device link's state is not part of this build; its commands answer with the state error until
  // it is, exactly as after a failed device-link start.
  std::fprintf(stderr, "[device link] unavailable: the device link is not part of this build\n");
  return {};
}

}  // namespace zentravo::shell

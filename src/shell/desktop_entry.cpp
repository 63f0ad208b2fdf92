/*
 * Describes this application as a handler of its link scheme and registers that description with
 * the user's desktop. The entry file is written first and the scheme's default pointed at it
 * second, because the default refers to that file. Each failure is logged and ends the
 * registration there.
 */
#include "shell/desktop_entry.hpp"

#include "common/log.hpp"
#include "shell/app_config.hpp"

namespace zentravo::shell {
// An empty product name or identifier gets a fixed fallback: without an identifier the file is
// "zentravo-desktop.desktop".
platform::UrlSchemeHandler link_handler_for(const platform::AppContext& context,
                                            const std::string& executable) {
  return platform::UrlSchemeHandler{
      .scheme = std::string(kDeepLinkScheme),
      .name = context.product_name.empty() ? std::string("Zentravo") : context.product_name,
      .executable = executable,
      .file_name =
          (context.identifier.empty() ? std::string("zentravo-desktop") : context.identifier) + ".desktop",
  };
}

void register_link_handler(const platform::AppContext& context, const std::string& executable) {
  // An entry without an executable could start nothing, so no file is written.
  if (executable.empty())
    return log_problem("deep link", "the link handler is not registered: the executable's path is unknown");
  const auto handler = link_handler_for(context, executable);
  auto folder = platform::user_applications_dir();
  if (!folder) return log_problem("deep link", "the link handler is not registered: " + folder.error().text);
  auto written = platform::write_desktop_entry(*folder, handler);
  if (!written)
    return log_problem("deep link", "the link handler is not registered: " + written.error().text);
  // An unchanged entry was registered by an earlier start; the default is set again only with a new one.
  if (!*written) return;
  if (auto set = platform::set_default_scheme_handler(*folder / handler.file_name, handler.scheme); !set)
    log_problem("deep link", set.error().text);
}

}  // namespace zentravo::shell

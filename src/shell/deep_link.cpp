/*
 * Picks this application's deep links out of an argument list and emits them to the front end as
 * one event.
 */
#include "shell/deep_link.hpp"

#include "shell/app_config.hpp"

namespace zentravo::shell {

std::vector<std::string> deep_links_in(const std::vector<std::string>& args) {
  const std::string prefix = std::string(kDeepLinkScheme) + ":";
  std::vector<std::string> links;
  for (const auto& a : args) {
    // Case-sensitive, and the bare "scheme:" with nothing after it is skipped; order and
    // duplicates are kept.
    if (a.size() > prefix.size() && a.compare(0, prefix.size(), prefix) == 0) links.push_back(a);
  }
  return links;
}

void deliver_deep_links(platform::App& app, const std::vector<std::string>& args) {
  auto links = deep_links_in(args);
  if (links.empty()) return;
  app.emit("deep-link://new-url", nlohmann::json(links));
}

}  // namespace zentravo::shell

#pragma once
// The application's access policy as a desktop test needs it, reduced to its answers: the commands each
// granted to one window's local pages with their scope references, and the address prefixes each scope
// admits. Refusals read as the policy's. The policy's own rules are tested with the shell.
#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop/command_access.hpp"

namespace zentravo::test_doubles {

class StandInCommandAccess final : public platform::CommandAccess {
 public:
  StandInCommandAccess& grant(std::string command, std::vector<platform::ScopeRef> scopes = {},
                              std::string window = "main") {
    grants_[std::move(command)] = Granted{std::move(window), std::move(scopes)};
    return *this;
  }
  // Scope `ref` admits every address that starts with `prefix`.
  StandInCommandAccess& admit(platform::ScopeRef ref, std::string prefix) {
    prefixes_.emplace(ref, std::move(prefix));
    return *this;
  }

  Result<std::vector<platform::ScopeRef>> check_command(std::string_view name, std::string_view window_label,
                                                        std::string_view,
                                                        platform::Origin origin) const override {
    if (!name.starts_with("plugin:")) return std::vector<platform::ScopeRef>{};
    const auto it = grants_.find(name);
    if (it == grants_.end() || it->second.window != window_label || origin != platform::Origin::local)
      return fail("Command " + std::string(name) + " not allowed by ACL");
    return it->second.scopes;
  }

  bool scope_admits(std::span<const platform::ScopeRef> refs, std::string_view url) const override {
    return std::any_of(prefixes_.begin(), prefixes_.end(), [&](const auto& entry) {
      return std::find(refs.begin(), refs.end(), entry.first) != refs.end() && url.starts_with(entry.second);
    });
  }

 private:
  struct Granted {
    std::string window;
    std::vector<platform::ScopeRef> scopes;
  };
  std::map<std::string, Granted, std::less<>> grants_;
  std::multimap<platform::ScopeRef, std::string> prefixes_;
};

}  // namespace zentravo::test_doubles

#pragma once
// What the window asks of the application's access policy: whether a page may call a command, and
// whether an address lies within the scopes that call was admitted under. The policy itself lives with
// the application, which decides what its pages may do; the window only asks. Implementations are built
// once and then read-only: both questions may be asked from any thread.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zentravo::platform {

// Where the calling page came from: the application's own assets, or anywhere else.
enum class Origin { local, remote };

// Names one URL scope of the policy; an admitted call carries the references of the grants behind it.
using ScopeRef = std::uint32_t;

class CommandAccess {
 public:
  virtual ~CommandAccess() = default;

  // The scope references under which the page of `window_label`/`webview_label` may call `name`, or the
  // refusal "Command {name} not allowed by ACL". Names outside "plugin:" are the application's own
  // commands and pass with no scopes.
  virtual Result<std::vector<ScopeRef>> check_command(std::string_view name, std::string_view window_label,
                                                      std::string_view webview_label,
                                                      Origin origin) const = 0;

  // True when at least one of `refs` admits `url` and none refuses it. No references admit nothing.
  virtual bool scope_admits(std::span<const ScopeRef> refs, std::string_view url) const = 0;
};

}  // namespace zentravo::platform

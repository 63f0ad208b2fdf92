#pragma once
// Which account the terminals belong to. Binding checks the account's session against the backend and
// binds its principal key; clearing unbinds it. Either first lets go of the device link's principal, and
// settles the terminals of the principal bound before (they are stopped as "stopped_by_context_change")
// before the slot changes.
//
// Thread affinity: the commands run on the asynchronous runtime and never block it: the session check and
// `set_terminal_principal` run on the blocking pool, and the principal-change lock is waited for
// without holding a thread.
#include <optional>
#include <string>

#include "common/result.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/ipc.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::device_link {
class DeviceLinkShared;
}

namespace zentravo::commands {

// Under the operation lock: refuses while a transition is reserved ("a confirmed terminal transition is
// already in progress"); changes nothing when `next` is already bound with access open (or nothing is
// bound and access is closed); otherwise closes access, settles the previous principal's terminals (its
// failure is returned, the old key staying bound with access closed), then binds `next` and opens access
// exactly when it is a key. Blocking.
Result<void> set_terminal_principal(terminals::TerminalRuntime& runtime, std::optional<std::string> next);

// The IPC commands, on the desktop's terminal runtime and its device link (none when the link is
// unavailable): each first lets go of the link's principal.
void terminal_bind_principal(platform::Invocation& call, std::shared_ptr<terminals::TerminalRuntime> runtime,
                             std::shared_ptr<device_link::DeviceLinkShared> link);
void terminal_clear_principal(platform::Invocation& call, std::shared_ptr<terminals::TerminalRuntime> runtime,
                              std::shared_ptr<device_link::DeviceLinkShared> link);

}  // namespace zentravo::commands

#pragma once
// The device-link commands as the IPC layer calls them, each handed the link's shared state: arguments
// read and checked first, then the command's coroutine on the app's runtime, whose outcome answers the
// call.
//
// Thread affinity: any thread; never blocks.
#include <memory>

#include "device_link/link_state.hpp"
#include "platform/desktop/ipc.hpp"

namespace zentravo::shell {

void device_link_status(platform::Invocation& call, std::shared_ptr<device_link::DeviceLinkShared> link);
void device_link_set_enabled(platform::Invocation& call, std::shared_ptr<device_link::DeviceLinkShared> link);
void device_link_rename_device(platform::Invocation& call,
                               std::shared_ptr<device_link::DeviceLinkShared> link);
void device_link_refresh_capabilities(platform::Invocation& call,
                                      std::shared_ptr<device_link::DeviceLinkShared> link);
void device_link_bind_principal(platform::Invocation& call,
                                std::shared_ptr<device_link::DeviceLinkShared> link);
void device_link_clear_principal(platform::Invocation& call,
                                 std::shared_ptr<device_link::DeviceLinkShared> link);

}  // namespace zentravo::shell

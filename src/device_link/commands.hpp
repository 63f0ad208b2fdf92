#pragma once
// The six commands through which the window reads and steers the device link. Each answers with the
// link's status after it ran, or one error text.
//
// Bind, clear and set-enabled run one at a time under the principal lock; bind checks the account's
// session with the backend before it waits for that lock, so a slow backend never holds up the others.
// Rename and refresh read what they need under the members' own short locks.
//
// Thread affinity: `device_link_status` any thread; the others are coroutines on the app's runtime,
// whose network calls and provider detection run on the blocking pool.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "device_link/link_state.hpp"
#include "terminals/runtime/provider_detection.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::device_link {

// Detects the installed agent tools (the terminal commands' detection, wired in by the shell). Blocking.
using ProviderDetector =
    std::function<Result<std::vector<terminals::TerminalProviderInfo>>(terminals::TerminalRuntime&)>;

DeviceLinkStatus device_link_status(const DeviceLinkShared& link);

boost::asio::awaitable<Result<DeviceLinkStatus>> device_link_set_enabled(
    std::shared_ptr<DeviceLinkShared> link, bool enabled);

boost::asio::awaitable<Result<DeviceLinkStatus>> device_link_rename_device(
    std::shared_ptr<DeviceLinkShared> link, std::string name);

boost::asio::awaitable<Result<DeviceLinkStatus>> device_link_refresh_capabilities(
    std::shared_ptr<DeviceLinkShared> link, ProviderDetector detect);

boost::asio::awaitable<Result<DeviceLinkStatus>> device_link_bind_principal(
    std::shared_ptr<DeviceLinkShared> link, std::string api_base_url, std::string access_token,
    std::optional<std::string> channel);

boost::asio::awaitable<Result<DeviceLinkStatus>> device_link_clear_principal(
    std::shared_ptr<DeviceLinkShared> link);

}  // namespace zentravo::device_link

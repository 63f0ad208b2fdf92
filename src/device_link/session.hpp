#pragma once
// One link session: keeps the authenticated WebSocket of one link generation, reconnecting until that
// generation is superseded or the backend tells it to stop. It never fails; everything it meets becomes
// status, a log line or the end of the session.
//
// Thread affinity: a coroutine on a strand of the app's runtime.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

namespace zentravo::device_link {

class DeviceLinkShared;

boost::asio::awaitable<void> run_device_link_session(std::shared_ptr<DeviceLinkShared> link,
                                                     std::uint64_t generation);

}  // namespace zentravo::device_link

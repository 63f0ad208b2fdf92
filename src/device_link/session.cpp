#include "device_link/session.hpp"

#include "device_link/link_state.hpp"

namespace zentravo::device_link {

// Not connected yet: the session ends at once, leaving the status as the restart left it.
boost::asio::awaitable<void> run_device_link_session(std::shared_ptr<DeviceLinkShared>, std::uint64_t) {
  co_return;
}

}  // namespace zentravo::device_link

#pragma once
// One link session: registers this device with the backend once per link generation, keeps the
// authenticated WebSocket of that generation open (hello, welcome, heartbeats), carries the outbound
// channel's frames to it, and reconnects with a jittered backoff until the generation is superseded or
// the backend tells it to stop. It never fails; everything it meets becomes status, a log line on
// standard error or the end of the session.
//
// Thread affinity: a coroutine on the app's runtime; the session moves itself onto a strand of its own.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

namespace zentravo::device_link {

class DeviceLinkShared;
struct LinkPrincipal;

boost::asio::awaitable<void> run_device_link_session(std::shared_ptr<DeviceLinkShared> link,
                                                     std::uint64_t generation);

// Marks the stored registration of the principal's backend and user as revoked (saving the settings
// file; a failed save is logged) and forgets the cached device id, so that later rounds stop before
// linking this account. Any thread; takes the settings and registration locks one after the other.
void mark_registration_revoked(DeviceLinkShared& link, const LinkPrincipal& principal);

}  // namespace zentravo::device_link

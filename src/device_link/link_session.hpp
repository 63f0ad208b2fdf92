#pragma once
// One link session of one generation: registers the device, opens connections one after another and
// decides after each whether to reconnect (with a jittered backoff) or end.
//
// Thread affinity: the session's strand.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "device_link/backend_calls.hpp"
#include "device_link/link_connection.hpp"
#include "device_link/link_state.hpp"

namespace zentravo::device_link {

class LinkSession {
 public:
  LinkSession(std::shared_ptr<DeviceLinkShared> link, std::uint64_t generation)
      : link_(std::move(link)), generation_(generation) {}

  boost::asio::awaitable<void> run();

  DeviceLinkShared& link() { return *link_; }
  const std::shared_ptr<DeviceLinkShared>& shared() const { return link_; }
  std::uint64_t generation() const { return generation_; }
  bool current() const;
  std::uint64_t now_unix_millis() const;
  // One of the backend's whole seconds as this link state measures it: the initial heartbeat period
  // stands for 25 of them, so a shortened link state shortens the backend's periods alike.
  std::chrono::milliseconds link_seconds(std::uint64_t seconds) const;
  // Changes the status only while this session's generation is current, so a superseded session never
  // overwrites the status of the one that replaced it.
  void update_status(const std::function<void(DeviceLinkStatus&)>& change);

 private:
  // Each returns false when the session ends.
  boost::asio::awaitable<bool> round();
  boost::asio::awaitable<std::variant<std::string, BackendCallError>> register_device(
      const LinkPrincipal& principal);
  void store_registration(const LinkPrincipal& principal, const std::string& device_id);
  boost::asio::awaitable<LinkOutcome> connect_and_run(const LinkPrincipal& principal,
                                                      const std::string& device_id);
  boost::asio::awaitable<bool> apply(const LinkOutcome& outcome, const LinkPrincipal& principal);
  boost::asio::awaitable<bool> wait_reconnect_backoff(const std::string& message);
  bool registration_revoked(const LinkPrincipal& principal) const;

  std::shared_ptr<DeviceLinkShared> link_;
  const std::uint64_t generation_;
  std::uint32_t attempt_ = 0;
};

}  // namespace zentravo::device_link

#pragma once
// The status the window shows, with its own lock. Every change is announced as "device-link://status"
// after the lock is released.
//
// Thread affinity: any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "device_link/link_generation.hpp"
#include "device_link/link_owned.hpp"
#include "device_link/status.hpp"
#include "platform/desktop/app.hpp"

namespace zentravo::device_link {

class LinkStatusBoard {
 public:
  // `generation` decides which session may still change the status; it outlives the board.
  LinkStatusBoard(DeviceLinkStatus initial, std::weak_ptr<platform::App> app,
                  const LinkGeneration& generation);

  DeviceLinkStatus status() const;
  // Changes the status under its lock, then announces the copy after unlocking. Returns that copy.
  DeviceLinkStatus update(const std::function<void(DeviceLinkStatus&)>& change);
  // The same, only while `generation` is still current (checked under the status lock, so a restart's
  // own status is never overwritten by a superseded session). None when it was not.
  std::optional<DeviceLinkStatus> update_for(std::uint64_t generation,
                                             const std::function<void(DeviceLinkStatus&)>& change);
  // Changes the device name without an announcement of its own: the next status announced carries it.
  // A bind renames before it restarts the link, so the window hears only the new round's statuses.
  void rename_quietly(std::string device_name);

  // The session's status changes; each clears `connectedAt`.
  void set_offline(std::string last_error, std::uint32_t attempt,
                   std::optional<std::uint64_t> next_attempt_at);
  void set_superseded();
  void set_revoked();
  void set_unauthorized(std::string last_error);

 private:
  void set_stopped(DeviceLinkState state, std::string last_error);

  const std::weak_ptr<platform::App> app_;
  const LinkGeneration& generation_;
  mutable LinkMutex lock_{"link status"};
  DeviceLinkStatus status_;
};

// Announces `status` to every window; a failed emission is ignored.
void emit_device_link_status(const std::shared_ptr<platform::App>& app, const DeviceLinkStatus& status);

}  // namespace zentravo::device_link

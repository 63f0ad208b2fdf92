/*
 * Keeps one link status behind a mutex and emits a snapshot of it to the app. The offline and
 * stopped setters hand a lambda to `update`, which edits the status in place, copies it under the
 * lock and emits the copy once the lock is free. `update_for` takes the same path behind a
 * generation check. Another thread may already have changed the status again when a snapshot
 * arrives.
 */
#include "device_link/link_status_board.hpp"

#include <string>
#include <utility>

#include "device_link/wire_constants.hpp"

namespace zentravo::device_link {

LinkStatusBoard::LinkStatusBoard(DeviceLinkStatus initial, std::weak_ptr<platform::App> app,
                                 const LinkGeneration& generation)
    : app_(std::move(app)), generation_(generation), status_(std::move(initial)) {}

DeviceLinkStatus LinkStatusBoard::status() const {
  std::lock_guard guard(lock_);
  return status_;
}

// `change` runs with the lock held, so it must not call back into this board. If it throws,
// nothing is emitted, but the edits it already made stay.
DeviceLinkStatus LinkStatusBoard::update(const std::function<void(DeviceLinkStatus&)>& change) {
  DeviceLinkStatus copy;
  {
    std::lock_guard guard(lock_);
    change(status_);
    copy = status_;
  }
  emit_device_link_status(app_.lock(), copy);
  return copy;
}

std::optional<DeviceLinkStatus> LinkStatusBoard::update_for(
    std::uint64_t generation, const std::function<void(DeviceLinkStatus&)>& change) {
  DeviceLinkStatus copy;
  {
    std::lock_guard guard(lock_);
    // A caller holding generation 4 after the current one became 5 leaves here, before `change`
    // runs or anything is emitted.
    if (generation_.current() != generation) return std::nullopt;
    change(status_);
    copy = status_;
  }
  emit_device_link_status(app_.lock(), copy);
  return copy;
}

void LinkStatusBoard::rename_quietly(std::string device_name) {
  std::lock_guard guard(lock_);
  status_.device_name = std::move(device_name);
}

void LinkStatusBoard::set_offline(std::string last_error, std::uint32_t attempt,
                                  std::optional<std::uint64_t> next_attempt_at) {
  update([&](DeviceLinkStatus& s) {
    s.state = DeviceLinkState::offline;
    s.last_error = std::move(last_error);
    s.attempt = attempt;
    s.next_attempt_at = next_attempt_at;
    s.connected_at.reset();
  });
}

void LinkStatusBoard::set_stopped(DeviceLinkState state, std::string last_error) {
  // Unlike `set_offline`, this leaves `attempt` at its last value and clears the next attempt
  // time.
  update([&](DeviceLinkStatus& s) {
    s.state = state;
    s.last_error = std::move(last_error);
    s.connected_at.reset();
    s.next_attempt_at.reset();
  });
}

void LinkStatusBoard::set_superseded() {
  set_stopped(DeviceLinkState::superseded, std::string(kSupersededText));
}

void LinkStatusBoard::set_revoked() {
  set_stopped(DeviceLinkState::revoked, std::string(kRevokedText));
}

void LinkStatusBoard::set_unauthorized(std::string last_error) {
  set_stopped(DeviceLinkState::unauthorized, std::move(last_error));
}

void emit_device_link_status(const std::shared_ptr<platform::App>& app, const DeviceLinkStatus& status) {
  // The board holds the app weakly, so this is null once the app is gone; the status change still
  // stands.
  if (!app) return;
  try {
    std::string payload;
    write_device_link_status(status, payload);
    app->emit_json("device-link://status", payload);
  } catch (...) {
    // The status itself is already changed; a window that missed this event reads it on its next call.
  }
}

}  // namespace zentravo::device_link

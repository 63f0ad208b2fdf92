#include "device_link/link_status_board.hpp"

#include <string>
#include <utility>

namespace zentravo::device_link {

LinkStatusBoard::LinkStatusBoard(DeviceLinkStatus initial, std::weak_ptr<platform::App> app,
                                 const LinkGeneration& generation)
    : app_(std::move(app)), generation_(generation), status_(std::move(initial)) {}

DeviceLinkStatus LinkStatusBoard::status() const {
  std::lock_guard guard(lock_);
  return status_;
}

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
    if (generation_.current() != generation) return std::nullopt;
    change(status_);
    copy = status_;
  }
  emit_device_link_status(app_.lock(), copy);
  return copy;
}

void emit_device_link_status(const std::shared_ptr<platform::App>& app, const DeviceLinkStatus& status) {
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

/*
 * Guards the in-memory settings with one lock that also covers writing them to their file.
 */
#include "device_link/link_settings_store.hpp"

#include <utility>

namespace zentravo::device_link {

LinkSettingsStore::LinkSettingsStore(DeviceLinkSettings settings, std::filesystem::path path)
    : path_(std::move(path)), settings_(std::move(settings)) {}

DeviceLinkSettings LinkSettingsStore::settings() const {
  std::lock_guard guard(lock_);
  return settings_;
}

bool LinkSettingsStore::remote_control() const {
  std::lock_guard guard(lock_);
  return settings_.remote_control;
}

Result<void> LinkSettingsStore::change(const std::function<void(DeviceLinkSettings&)>& change) {
  std::lock_guard guard(lock_);
  change(settings_);
  // Saving before the lock is released makes concurrent changes reach the file in the order they
  // were applied; readers wait for the disk meanwhile.
  return save_device_link_settings(settings_, path_);
}

}  // namespace zentravo::device_link

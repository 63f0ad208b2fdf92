#pragma once
// The device link's settings in memory, with the file they are saved to.
//
// Thread affinity: any thread; `change` blocks on the disk.
#include <filesystem>
#include <functional>

#include "common/result.hpp"
#include "device_link/link_owned.hpp"
#include "device_link/settings.hpp"

namespace zentravo::device_link {

class LinkSettingsStore {
 public:
  LinkSettingsStore(DeviceLinkSettings settings, std::filesystem::path path);

  DeviceLinkSettings settings() const;
  bool remote_control() const;
  // Applies `change` and saves the settings file, both under the settings lock; the save's error is the
  // result, and the in-memory settings keep the change either way. `change` must take no other lock.
  Result<void> change(const std::function<void(DeviceLinkSettings&)>& change);

 private:
  const std::filesystem::path path_;
  mutable LinkMutex lock_{"link settings"};
  DeviceLinkSettings settings_;
};

}  // namespace zentravo::device_link

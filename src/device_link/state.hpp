#pragma once
// The device link's shared state, one per desktop process. Setup builds it; the link task and the
// device-link commands come with the device link itself.
#include <memory>
#include <mutex>

#include "device_link/status.hpp"

namespace zentravo::device_link {

class DeviceLinkRuntime {
 public:
  explicit DeviceLinkRuntime(DeviceLinkStatus initial) : status_(std::move(initial)) {}

  // A copy taken under the status lock. Any thread.
  DeviceLinkStatus snapshot_status() const {
    std::lock_guard guard(status_lock_);
    return status_;
  }

 private:
  mutable std::mutex status_lock_;
  DeviceLinkStatus status_;
};

inline DeviceLinkStatus snapshot_link_status(const DeviceLinkRuntime& runtime) {
  return runtime.snapshot_status();
}

}  // namespace zentravo::device_link

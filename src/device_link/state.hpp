#pragma once
// The device link's shared state, one per desktop process. Setup builds it; the link task and the
// device-link commands come with the device link itself.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "device_link/frames.hpp"
#include "device_link/settings.hpp"
#include "device_link/status.hpp"
#include "platform/app.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::device_link {

// Recent `result` frames kept for repeated invocations.
struct InvokeResultCache {
  static constexpr std::size_t kCapacity = 128;
  static constexpr std::uint64_t kRetentionMillis = 300000;
  struct Entry {
    std::string invoke_id;
    std::uint64_t stored_at = 0;
    std::string frame;
  };
  std::vector<Entry> entries;
};
InvokeResultCache new_invoke_result_cache();

struct LinkPrincipal {
  std::string backend_url;  // as `validate_backend_url` returns it
  std::string origin;       // without the trailing "/"
  std::string access_token;
  std::string user_id;
  std::string principal_key;
};

struct DeviceLinkRuntimeConfig {
  std::weak_ptr<platform::App> app;
  std::string installation_id;
  std::filesystem::path settings_path;
  std::shared_ptr<terminals::TerminalRuntime> terminals;
  DeviceDescriptor device;
  DeviceLinkSettings settings;
};

class DeviceLinkRuntime {
 public:
  explicit DeviceLinkRuntime(DeviceLinkRuntimeConfig config);

  const std::weak_ptr<platform::App> app;
  const std::string installation_id;
  const std::filesystem::path settings_path;
  const std::shared_ptr<terminals::TerminalRuntime> terminals;

  std::mutex device_lock;
  DeviceDescriptor device;

  std::mutex settings_lock;
  DeviceLinkSettings settings;

  std::mutex principal_slot_lock;
  std::optional<LinkPrincipal> principal;

  std::mutex invoke_cache_lock;
  InvokeResultCache invoke_cache;

  std::atomic<std::uint64_t> generation{0};
  AsyncMutex principal_lock;

  // A copy taken under the status lock. Any thread.
  DeviceLinkStatus snapshot_status() const;

 private:
  mutable std::mutex status_lock_;
  DeviceLinkStatus status_;
};

// The status a freshly built link starts with: enabled and signed out when remote control is on,
// disabled otherwise; nothing bound, attempt 0.
DeviceLinkStatus initial_link_status(const DeviceLinkRuntimeConfig& config);

// Lets go of the link's principal and token, ends the tasks of the previous generation, forgets the cached
// invocation results and announces the status; then calls `then` on the app's runtime. Without a link
// state, calls `then` at once. Any thread; never blocks.
void restart_without_principal(const std::shared_ptr<platform::App>& app, std::function<void()> then);

inline DeviceLinkStatus snapshot_link_status(const DeviceLinkRuntime& runtime) {
  return runtime.snapshot_status();
}

// The device link's side of the terminal runtime's event sink. It holds the link state only weakly, so
// the sink never keeps the link alive; while the link state is gone every operation does nothing.
class TerminalEventPublisher final : public terminals::TerminalEventSink {
 public:
  explicit TerminalEventPublisher(std::weak_ptr<DeviceLinkRuntime> link) : link_(std::move(link)) {}
  void publish_terminal_changed(const terminals::TerminalRecord& record) override;
  void publish_provider_event(const terminals::TerminalRecord& record,
                              const terminals::ProviderEventEnvelope& event) override;
  void publish_captain_message(const terminals::TerminalRecord& record, const std::string& message_id,
                               const std::string& text) override;

 private:
  std::weak_ptr<DeviceLinkRuntime> link_;
};

}  // namespace zentravo::device_link

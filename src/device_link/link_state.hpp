#pragma once
// The device link's shared state, one per desktop process: the bound principal, the settings, the status
// the window shows, the generation that decides which link session is current, and the outbound channel
// through which frames reach the live session.
//
// This class holds what is fixed for the process and hands out the owners of what changes (the link_*.hpp
// and outbound_slot.hpp headers beside this one); callers change that state through its owner, whose header
// says what runs under its lock. No two owners' locks are ever held together (link_owned.hpp). Principal and
// remote-control changes run one at a time under the principal slot's change lock, which is taken before
// any of them.
//
// Thread affinity: any thread unless a method says otherwise.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async_mutex.hpp"
#include "common/result.hpp"
#include "device_link/frames.hpp"
#include "device_link/link_generation.hpp"
#include "device_link/link_owned.hpp"
#include "device_link/link_principal_slot.hpp"
#include "device_link/link_registration_cache.hpp"
#include "device_link/link_settings_store.hpp"
#include "device_link/link_status_board.hpp"
#include "device_link/outbound_channel.hpp"
#include "device_link/outbound_slot.hpp"
#include "device_link/settings.hpp"
#include "device_link/status.hpp"
#include "device_link/terminal_event_queue.hpp"
#include "platform/desktop/app.hpp"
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

// The session's waits. The shipped desktop always uses these defaults; only tests build a link state
// with other values, to run the reconnect and heartbeat paths in milliseconds.
struct LinkTimings {
  std::chrono::milliseconds welcome_deadline{20000};
  std::chrono::milliseconds heartbeat_period{25000};
  // Multiplies every reconnect delay (1 s to 30 s at 1.0).
  double backoff_scale = 1.0;
  // The link's clock in Unix milliseconds; none reads the wall clock.
  std::function<std::uint64_t()> clock;
  // The seed of the reconnect jitter; none takes it from the clock.
  std::optional<std::uint64_t> backoff_seed;
};

class DeviceLinkShared;

// One link session: runs until its generation is superseded or the backend tells it to stop.
using LinkSessionRunner =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<DeviceLinkShared>, std::uint64_t)>;

struct DeviceLinkConfig {
  std::weak_ptr<platform::App> app;       // where status events go; none emits nothing
  boost::asio::any_io_executor executor;  // where link tasks run (the app's runtime)
  boost::asio::any_io_executor blocking;  // where calls that block on the disk or processes run
  // Where calls that wait on the network (HTTP requests) run (the app's network pool); none uses
  // `blocking`.
  boost::asio::any_io_executor network;
  std::string installation_id;
  std::filesystem::path settings_path;
  std::shared_ptr<terminals::TerminalRuntime> terminals;  // none counts as terminals switched off
  DeviceDescriptor device;
  DeviceLinkSettings settings;
  LinkTimings timings;
  // Tests replace the session; none runs `run_device_link_session`.
  LinkSessionRunner session;
};

class DeviceLinkShared : public std::enable_shared_from_this<DeviceLinkShared> {
 public:
  explicit DeviceLinkShared(DeviceLinkConfig config);
  DeviceLinkShared(const DeviceLinkShared&) = delete;
  DeviceLinkShared& operator=(const DeviceLinkShared&) = delete;

  // --- fixed for the process
  const std::string& installation_id() const { return installation_id_; }
  const std::filesystem::path& settings_path() const { return settings_path_; }
  const LinkTimings& timings() const { return timings_; }
  std::shared_ptr<platform::App> app() const { return app_.lock(); }
  const std::shared_ptr<terminals::TerminalRuntime>& terminals() const { return terminals_; }
  bool terminals_enabled() const { return terminals_ && terminals_->enabled; }
  // The runtime's executor; link tasks run on strands of it.
  const boost::asio::any_io_executor& executor() const { return executor_; }
  // The blocking pool's executor, for calls that wait on the disk or on processes.
  const boost::asio::any_io_executor& blocking_executor() const { return blocking_; }
  // The network pool's executor, for calls that wait on the network.
  const boost::asio::any_io_executor& network_executor() const { return network_; }

  // --- the owners of what changes, each with its own lock; their headers say what runs under it
  LinkSettingsStore& settings_store() { return settings_; }
  const LinkSettingsStore& settings_store() const { return settings_; }
  LinkStatusBoard& status_board() { return status_; }
  const LinkStatusBoard& status_board() const { return status_; }
  LinkPrincipalSlot& principal_slot() { return principal_; }
  const LinkPrincipalSlot& principal_slot() const { return principal_; }
  LinkRegistrationCache& registration() { return registration_; }
  // Read-only: only a restart advances the generation.
  const LinkGeneration& generation_counter() const { return generation_; }
  // Where frames reach the live session.
  OutboundSlot& outbound() { return outbound_; }
  // Recent `result` frames, for repeated invocations.
  LinkOwned<InvokeResultCache>& invoke_cache() { return invoke_cache_; }
  LinkOwned<TerminalEventQueue>& event_queue() { return event_queue_; }

  // --- device descriptor
  DeviceDescriptor descriptor() const { return device_.copy(); }
  void set_device_name(std::string name);
  void set_device_channel(std::optional<std::string> channel);

  // --- detected providers
  std::vector<ProviderCapability> providers() const { return providers_.copy(); }
  // Stores the list; whether it differs from the one it replaced (same entries in the same order).
  bool replace_providers(std::vector<ProviderCapability> providers);

  // Terminal events waiting for acknowledgement.
  std::vector<outbound::Event> queued_events(const std::string& principal_key);
  std::size_t acknowledge_event(const std::string& principal_key, const std::string& event_id);

  // Attaches a new channel for `generation` to the outbound slot and returns its receiving side. When
  // `generation` is no longer current nothing is attached, and the receiver reports its sender gone at once.
  OutboundReceiver open_outbound(std::uint64_t generation);

 private:
  friend void restart_device_link(DeviceLinkShared& link, std::optional<LinkPrincipal> principal);

  const std::weak_ptr<platform::App> app_;
  const boost::asio::any_io_executor executor_;
  const boost::asio::any_io_executor blocking_;
  const boost::asio::any_io_executor network_;
  const std::string installation_id_;
  const std::filesystem::path settings_path_;
  const std::shared_ptr<terminals::TerminalRuntime> terminals_;
  const LinkTimings timings_;
  const LinkSessionRunner session_;

  // The owners of the changing state, each with its own lock (link_owned.hpp).
  LinkGeneration generation_;  // before the status board, which reads it
  LinkOwned<DeviceDescriptor> device_;
  LinkSettingsStore settings_;
  LinkOwned<std::vector<ProviderCapability>> providers_{"link providers", {}};
  LinkStatusBoard status_;
  LinkPrincipalSlot principal_;
  LinkRegistrationCache registration_;
  LinkOwned<InvokeResultCache> invoke_cache_;
  LinkOwned<TerminalEventQueue> event_queue_{"link terminal event queue", TerminalEventQueue{}};
  OutboundSlot outbound_;
};

// The status a freshly built link starts with: enabled and signed out when remote control is on,
// disabled otherwise; nothing bound, attempt 0.
DeviceLinkStatus initial_link_status(const DeviceLinkConfig& config);

// Ends the current generation and applies `principal` and the remote-control setting: with both, a new
// link task starts and its session reports the status from then on; otherwise the status becomes
// signed out or disabled here. Never waits and cannot fail. Callers other than the exit hold the
// principal slot's change lock.
void restart_device_link(DeviceLinkShared& link, std::optional<LinkPrincipal> principal);

// For the terminal principal commands: takes the principal slot's change lock of `link`, restarts the link
// with no principal, releases the lock, then calls `then` on `runtime` (the app's runtime). Without a link
// (none), calls `then` at once. Never blocks its caller.
void reset_device_link_principal(std::shared_ptr<DeviceLinkShared> link,
                                 const boost::asio::any_io_executor& runtime, std::function<void()> then);

// What this device offers: the terminal runtime's enabled flag, the remote-control setting and the
// detected providers, no grants.
DeviceCapabilities build_capabilities(const DeviceLinkShared& link);

}  // namespace zentravo::device_link

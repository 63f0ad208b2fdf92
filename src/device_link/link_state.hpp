#pragma once
// The device link's shared state, one per desktop process: the bound principal, the settings, the status
// the window shows, the generation that decides which link session is current, and the outbound channel
// through which frames reach the live session.
//
// Each member keeps its own lock, held only for a short copy or change and never across a wait; no two
// of them are ever held together (their common rank makes the lock-order check enforce it). Status
// changes are announced as "device-link://status" after the status lock is released. Principal and
// remote-control changes run one at a time under the asynchronous principal lock.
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
#include "common/ranked_mutex.hpp"
#include "common/result.hpp"
#include "device_link/frames.hpp"
#include "device_link/outbound_channel.hpp"
#include "device_link/settings.hpp"
#include "device_link/status.hpp"
#include "device_link/terminal_event_queue.hpp"
#include "device_link/waiters.hpp"
#include "platform/desktop/app.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::device_link {

// Above every terminal lock: the terminal runtime may announce a change (which reaches the link's
// publisher) while it holds its own locks.
inline constexpr int kLinkMemberRank = 60;
using LinkMutex = RankedMutex<kLinkMemberRank>;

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

// The account the link works for.
struct LinkPrincipal {
  std::string backend_url;  // as `validate_backend_url` returns it
  std::string origin;       // without the trailing "/"
  std::string access_token;
  std::string user_id;
  std::string principal_key;  // the `scopeId` of the terminals this account owns
};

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
void restart_device_link(DeviceLinkShared& link, std::optional<LinkPrincipal> principal);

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

// The hand-over point between the live session and everyone who sends it frames. Shared on its own, so
// a sender may keep it without keeping the rest of the link state.
class OutboundSlot {
 public:
  // Hands the frame to the live session; false, with the frame dropped, when no session is attached or
  // its receiver is gone. Never waits.
  bool send(DeviceFrame frame);
  // The same, only to the session of `generation`: a frame meant for one principal's link never reaches
  // the session of the next one.
  bool send(DeviceFrame frame, std::uint64_t generation);

 private:
  friend class DeviceLinkShared;
  friend void restart_device_link(DeviceLinkShared& link, std::optional<LinkPrincipal> principal);
  // The slot's previous sender, handed out so that it is destroyed after the slot's lock is released
  // (its receiver then wakes on its own executor).
  std::optional<OutboundSender> detach();
  LinkMutex lock_{"link outbound slot"};
  std::uint64_t generation_ = 0;
  std::optional<OutboundSender> sender_;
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

  // --- device descriptor
  DeviceDescriptor descriptor() const;
  void set_device_name(std::string name);
  void set_device_channel(std::optional<std::string> channel);

  // --- settings
  DeviceLinkSettings settings() const;
  bool remote_control() const;
  // Applies `change` and saves the settings file, both under the settings lock; the save's error is the
  // result, and the in-memory settings keep the change either way. `change` must take no other lock.
  Result<void> change_settings(const std::function<void(DeviceLinkSettings&)>& change);

  // --- detected providers
  std::vector<ProviderCapability> providers() const;
  // Stores the list; whether it differs from the one it replaced (same entries in the same order).
  bool replace_providers(std::vector<ProviderCapability> providers);

  // --- status
  DeviceLinkStatus status() const;
  // Changes the status under its lock, then announces the copy after unlocking. Returns that copy.
  DeviceLinkStatus update_status(const std::function<void(DeviceLinkStatus&)>& change);
  // The same, only while `generation` is still current (checked under the status lock, so a restart's
  // own status is never overwritten by a superseded session). None when it was not.
  std::optional<DeviceLinkStatus> update_status_for(std::uint64_t generation,
                                                    const std::function<void(DeviceLinkStatus&)>& change);

  // --- principal slot
  std::optional<LinkPrincipal> principal() const;
  std::optional<std::string> principal_key() const;
  // The bound principal's key together with the generation that bound it, read in one step, so a frame
  // queued for that principal is only sent to that generation's session.
  struct BoundPrincipalKey {
    std::string key;
    std::uint64_t generation = 0;
  };
  std::optional<BoundPrincipalKey> bound_principal_key() const;

  // --- cached registration of one generation
  std::optional<std::string> cached_device_id(std::uint64_t generation) const;
  void cache_registration(std::uint64_t generation, std::string device_id);
  void forget_cached_device_id();

  // --- recent-invoke cache: `use` runs under the cache's lock and must take no other lock
  template <class Use>
  auto with_invoke_cache(Use&& use) {
    std::lock_guard guard(invoke_cache_lock_);
    return use(invoke_cache_);
  }

  // --- terminal events waiting for acknowledgement: `use` runs under the queue's lock and must take no
  // other lock
  template <class Use>
  auto with_event_queue(Use&& use) {
    std::lock_guard guard(event_queue_lock_);
    return use(event_queue_);
  }
  std::vector<outbound::Event> queued_events(const std::string& principal_key);
  std::size_t acknowledge_event(const std::string& principal_key, const std::string& event_id);
  std::uint64_t dropped_events();

  // --- generation
  std::uint64_t generation() const { return generation_.load(); }
  // Completes once the generation differs from `own`, at once when it already does. Cancellable, so it
  // can be raced with `||`; a cancelled wait throws `operation_aborted`.
  boost::asio::awaitable<void> wait_generation_change(std::uint64_t own);

  // --- outbound channel
  const std::shared_ptr<OutboundSlot>& outbound() const { return outbound_; }
  // Attaches a new channel for `generation` and returns its receiving side. When `generation` is no
  // longer current nothing is attached, and the receiver reports its sender gone at once.
  OutboundReceiver open_outbound(std::uint64_t generation);
  // Detaches the channel if `generation` still owns it.
  void release_outbound(std::uint64_t generation);
  bool send_to_link(DeviceFrame frame) { return outbound_->send(std::move(frame)); }
  // Refused also when the attached session is not the one of `generation`.
  bool send_to_link(DeviceFrame frame, std::uint64_t generation) {
    return outbound_->send(std::move(frame), generation);
  }

  // Serialises principal and remote-control changes.
  AsyncMutex& principal_lock() { return principal_lock_; }

 private:
  friend void restart_device_link(DeviceLinkShared& link, std::optional<LinkPrincipal> principal);
  void emit(const DeviceLinkStatus& status) const;

  const std::weak_ptr<platform::App> app_;
  const boost::asio::any_io_executor executor_;
  const boost::asio::any_io_executor blocking_;
  const boost::asio::any_io_executor network_;
  const std::string installation_id_;
  const std::filesystem::path settings_path_;
  const std::shared_ptr<terminals::TerminalRuntime> terminals_;
  const LinkTimings timings_;
  const LinkSessionRunner session_;

  mutable LinkMutex device_lock_{"link device descriptor"};
  DeviceDescriptor device_;

  mutable LinkMutex settings_lock_{"link settings"};
  DeviceLinkSettings settings_;

  mutable LinkMutex providers_lock_{"link providers"};
  std::vector<ProviderCapability> providers_;

  mutable LinkMutex status_lock_{"link status"};
  DeviceLinkStatus status_;

  mutable LinkMutex principal_slot_lock_{"link principal slot"};
  std::optional<LinkPrincipal> principal_;
  std::uint64_t principal_generation_ = 0;

  mutable LinkMutex registration_lock_{"link cached registration"};
  std::uint64_t registration_generation_ = 0;
  std::optional<std::string> registration_device_id_;

  LinkMutex invoke_cache_lock_{"link invoke cache"};
  InvokeResultCache invoke_cache_;

  LinkMutex event_queue_lock_{"link terminal event queue"};
  TerminalEventQueue event_queue_;

  std::shared_ptr<OutboundSlot> outbound_ = std::make_shared<OutboundSlot>();

  std::atomic<std::uint64_t> generation_{0};
  WaiterList generation_signal_;

  AsyncMutex principal_lock_;
};

// The status a freshly built link starts with: enabled and signed out when remote control is on,
// disabled otherwise; nothing bound, attempt 0.
DeviceLinkStatus initial_link_status(const DeviceLinkConfig& config);

// Ends the current generation and applies `principal` and the remote-control setting: with both, a new
// link task starts and its session reports the status from then on; otherwise the status becomes
// signed out or disabled here. Never waits and cannot fail. Callers other than the exit hold the
// principal lock.
void restart_device_link(DeviceLinkShared& link, std::optional<LinkPrincipal> principal);

// For the terminal principal commands: takes the principal lock of `link`, restarts the link with no
// principal, releases the lock, then calls `then` on `runtime` (the app's runtime). Without a link
// (none), calls `then` at once. Never blocks its caller.
void reset_device_link_principal(std::shared_ptr<DeviceLinkShared> link,
                                 const boost::asio::any_io_executor& runtime, std::function<void()> then);

// Copies out of the principal slot.
std::optional<std::string> read_link_principal(const DeviceLinkShared& link);
std::optional<LinkPrincipal> clone_link_principal(const DeviceLinkShared& link);

// Hands a frame to the live session; false when none takes it.
bool send_to_link(OutboundSlot& slot, DeviceFrame frame);
// The same, refused unless the live session is the one of `generation`.
bool send_to_link(OutboundSlot& slot, DeviceFrame frame, std::uint64_t generation);

DeviceLinkStatus snapshot_link_status(const DeviceLinkShared& link);

// Announces `status` to every window; a failed emission is ignored.
void emit_device_link_status(const std::shared_ptr<platform::App>& app, const DeviceLinkStatus& status);

// What this device offers: the terminal runtime's enabled flag, the remote-control setting and the
// detected providers, no grants.
DeviceCapabilities build_capabilities(const DeviceLinkShared& link);

// The session's status changes; each clears `connectedAt`.
void set_link_offline(DeviceLinkShared& link, std::string last_error, std::uint32_t attempt,
                      std::optional<std::uint64_t> next_attempt_at);
void set_link_superseded(DeviceLinkShared& link);
void set_link_revoked(DeviceLinkShared& link);
void set_link_unauthorized(DeviceLinkShared& link, std::string last_error);

}  // namespace zentravo::device_link

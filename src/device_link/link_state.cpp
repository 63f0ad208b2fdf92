/*
 * Builds the link's shared state and moves it from one generation to the next. restart_device_link
 * is the centre: it advances the generation, clears what belonged to the old one, wakes the
 * waiters, then either spawns a session on its own strand or writes the resting status itself. A
 * spawned session gets its generation number, which open_outbound later checks against the live
 * counter. reset_device_link_principal wraps a restart in the change lock for callers that cannot
 * wait.
 */
#include "device_link/link_state.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <utility>

#include "common/exception_text.hpp"
#include "common/log.hpp"
#include "device_link/session.hpp"

namespace zentravo::device_link {

InvokeResultCache new_invoke_result_cache() {
  InvokeResultCache cache;
  // Room for all 128 entries is taken up front, so filling the cache to its capacity never
  // reallocates.
  cache.entries.reserve(InvokeResultCache::kCapacity);
  return cache;
}

DeviceLinkStatus initial_link_status(const DeviceLinkConfig& config) {
  DeviceLinkStatus status;
  status.enabled = config.settings.remote_control;
  // No principal is bound yet at construction, so remote control being on can only mean signed out
  // here.
  status.state = config.settings.remote_control ? DeviceLinkState::signed_out : DeviceLinkState::disabled;
  status.installation_id = config.installation_id;
  status.device_name = config.device.name;
  status.platform = std::string(device_platform_text(config.device.platform));
  status.app_line = std::string(app_line_text(config.device.app_line));
  status.app_version = config.device.app_version;
  status.terminals = false;
  status.attempt = 0;
  return status;
}

// The config is copied from, not moved, because several members read the same parts:
// initial_link_status still needs the settings after settings_ has been built from them. Members
// are built in declaration order, which is why generation_ already exists when the status board
// receives it.
DeviceLinkShared::DeviceLinkShared(DeviceLinkConfig config)
    : app_(config.app),
      executor_(config.executor),
      blocking_(config.blocking),
      network_(config.network ? config.network : config.blocking),
      installation_id_(config.installation_id),
      settings_path_(config.settings_path),
      terminals_(config.terminals),
      timings_(config.timings),
      session_(config.session),
      device_("link device descriptor", config.device),
      settings_(config.settings, config.settings_path),
      status_(initial_link_status(config), config.app, generation_),
      invoke_cache_("link invoke cache", new_invoke_result_cache()) {}

void DeviceLinkShared::set_device_name(std::string name) {
  device_.with([&](DeviceDescriptor& device) { device.name = std::move(name); });
}

void DeviceLinkShared::set_device_channel(std::optional<std::string> channel) {
  device_.with([&](DeviceDescriptor& device) { device.channel = std::move(channel); });
}

bool DeviceLinkShared::replace_providers(std::vector<ProviderCapability> providers) {
  return providers_.with([&](std::vector<ProviderCapability>& kept) {
    // Compared before the move takes the new list's contents; replacing [a, b] by [b, a] counts as
    // a change.
    const bool changed = providers != kept;
    kept = std::move(providers);
    return changed;
  });
}

std::vector<outbound::Event> DeviceLinkShared::queued_events(const std::string& principal_key) {
  return event_queue_.with([&](const TerminalEventQueue& queue) { return queue.snapshot(principal_key); });
}

std::size_t DeviceLinkShared::acknowledge_event(const std::string& principal_key,
                                                const std::string& event_id) {
  return event_queue_.with([&](TerminalEventQueue& queue) { return queue.remove(principal_key, event_id); });
}

OutboundReceiver DeviceLinkShared::open_outbound(std::uint64_t generation) {
  auto [sender, receiver] = make_outbound_channel();
  // The slot gets the live counter as well as the number, so a restart that has overtaken this
  // call is noticed when attaching.
  outbound_.attach(std::move(sender), generation, generation_);
  // A structured binding is not moved implicitly on return, so the move has to be spelled out.
  return std::move(receiver);
}

namespace {

void spawn_link_task(const std::shared_ptr<DeviceLinkShared>& link, const LinkSessionRunner& runner,
                     std::uint64_t generation) {
  // A strand for each task keeps one session's handlers from running at the same time on a
  // multi-threaded executor.
  auto strand = boost::asio::make_strand(link->executor());
  auto session = runner ? runner(link, generation) : run_device_link_session(link, generation);
  // An exception that ends the session arrives here as a pointer and is logged, since nobody
  // awaits the task.
  boost::asio::co_spawn(strand, std::move(session), [](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      log_problem("device link", "the link task failed: " + describe_current_exception());
    }
  });
}

}  // namespace

// The order matters: with generation 4 current, advance gives 5, and from then on a session
// numbered 4 counts as superseded while its leftovers are cleared. The principal is bound under 5
// and a new session is started with 5.
void restart_device_link(DeviceLinkShared& link, std::optional<LinkPrincipal> principal) {
  const std::uint64_t generation = link.generation_.advance();
  // Noted before the principal is moved into the slot.
  const bool has_principal = principal.has_value();
  link.principal_slot().bind(std::move(principal), generation);
  link.registration().forget();
  ignore_result(link.outbound().detach(), "the old generation's sender goes with its session");
  // The new generation starts without any result frame stored under the previous one.
  link.invoke_cache().with([](InvokeResultCache& cache) { cache = new_invoke_result_cache(); });
  link.generation_.wake_waiters();
  // Read into a local, so the settings lock is released again before the status board is used.
  const bool remote_control = link.settings_store().remote_control();

  if (has_principal && remote_control) {
    spawn_link_task(link.shared_from_this(), link.session_, generation);
  } else if (remote_control) {
    link.status_board().update([](DeviceLinkStatus& s) {
      s.state = DeviceLinkState::signed_out;
      s.device_id.reset();
      s.api_base_url.reset();
      s.user_id.reset();
      s.connected_at.reset();
      s.next_attempt_at.reset();
      s.attempt = 0;
    });
  } else {
    // Unlike the signed-out case, this leaves the device id, base URL and user id in the status as
    // they were.
    link.status_board().update([](DeviceLinkStatus& s) {
      s.state = DeviceLinkState::disabled;
      s.connected_at.reset();
      s.next_attempt_at.reset();
      s.attempt = 0;
    });
  }
}

void reset_device_link_principal(std::shared_ptr<DeviceLinkShared> link,
                                 const boost::asio::any_io_executor& runtime, std::function<void()> then) {
  // Without a link there is no lock to wait for, so `then` runs directly on the calling thread.
  if (!link) return then();
  // Fetched before `link` moves into the handler, which then keeps the shared state, and with it
  // this lock, alive until the lock is granted.
  auto& lock = link->principal_slot().change_lock();
  lock.async_lock(
      boost::asio::bind_executor(runtime, [link = std::move(link), then = std::move(then)]() mutable {
        // An exception escaping here would skip the unlock and `then`, leaving later principal
        // changes waiting on a lock that is never released.
        try {
          restart_device_link(*link, std::nullopt);
        } catch (...) {
          log_problem("device link", "could not let go of the principal: " + describe_current_exception());
        }
        // Released before `then` runs, so the callback may start another change that needs this
        // lock.
        link->principal_slot().change_lock().unlock();
        then();
      }));
}

// The locked reads follow one another instead of nesting, because locks of the shared rank may not
// be held together.
DeviceCapabilities build_capabilities(const DeviceLinkShared& link) {
  DeviceCapabilities capabilities;
  capabilities.terminals = link.terminals_enabled();
  capabilities.remote_control = link.settings_store().remote_control();
  capabilities.providers = link.providers();
  return capabilities;
}

}  // namespace zentravo::device_link

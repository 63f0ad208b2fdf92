/*
 * Builds the link's shared state from its configuration and takes it back to having no principal.
 * The reset waits its turn on the asynchronous `principal_lock` and holds it across the whole
 * sequence: empty the principal slot, advance the generation, replace the result cache, emit the
 * status. Inside it, the slot, cache and status mutexes are each taken alone and briefly, so none
 * of them is held while waiting for another.
 */
#include "device_link/state.hpp"

#include <boost/asio/bind_executor.hpp>
#include <cstdio>
#include <utility>

#include "common/exception_text.hpp"
#include "common/secret.hpp"

namespace zentravo::device_link {

InvokeResultCache new_invoke_result_cache() {
  InvokeResultCache cache;
  // This only reserves room: the vector would grow past 128, so code that adds entries has to keep
  // to the capacity itself.
  cache.entries.reserve(InvokeResultCache::kCapacity);
  return cache;
}

DeviceLinkStatus initial_link_status(const DeviceLinkRuntimeConfig& config) {
  DeviceLinkStatus status;
  status.enabled = config.settings.remote_control;
  status.state = config.settings.remote_control ? DeviceLinkState::SignedOut : DeviceLinkState::Disabled;
  status.installation_id = config.installation_id;
  status.device_name = config.device.name;
  status.platform = std::string(device_platform_text(config.device.platform));
  status.app_line = std::string(app_line_text(config.device.app_line));
  status.app_version = config.device.app_version;
  status.terminals = false;
  status.attempt = 0;
  return status;
}

// The members copy from `config` instead of moving, because `status_` is initialised last and
// still reads the installation id and device from it.
DeviceLinkRuntime::DeviceLinkRuntime(DeviceLinkRuntimeConfig config)
    : app(config.app),
      installation_id(config.installation_id),
      settings_path(config.settings_path),
      terminals(config.terminals),
      device(config.device),
      settings(config.settings),
      invoke_cache(new_invoke_result_cache()),
      status_(initial_link_status(config)) {}

DeviceLinkStatus DeviceLinkRuntime::snapshot_status() const {
  std::lock_guard guard(status_lock_);
  return status_;
}

// The link session that sends these events is not part of this build: with no session there is nobody to
// deliver to, so the publisher only checks that the link is still there.
void TerminalEventPublisher::publish_terminal_changed(const terminals::TerminalRecord&) {
  (void)link_.lock();
}

void TerminalEventPublisher::publish_provider_event(const terminals::TerminalRecord&,
                                                    const terminals::ProviderEventEnvelope&) {
  (void)link_.lock();
}

void TerminalEventPublisher::publish_captain_message(const terminals::TerminalRecord&, const std::string&,
                                                     const std::string&) {
  (void)link_.lock();
}

void restart_without_principal(const std::shared_ptr<platform::App>& app, std::function<void()> then) {
  auto link = app->state<DeviceLinkRuntime>();
  if (!link) return then();
  // The handler owns `app` and `link`, so both outlive the wait for the lock.
  link->principal_lock.async_lock(boost::asio::bind_executor(
      app->runtime().get_executor(), [app, link, then = std::move(then)]() mutable {
        try {
          {
            std::lock_guard slot(link->principal_slot_lock);
            // The token is wiped before the reset, since its bytes are out of reach once the
            // optional has destroyed the string.
            if (link->principal) wipe_secret(link->principal->access_token);
            link->principal.reset();
          }
          // A link task of the previous generation ends when it sees the count move on.
          link->generation.fetch_add(1);
          {
            std::lock_guard cache(link->invoke_cache_lock);
            link->invoke_cache = new_invoke_result_cache();
          }
          std::string status;
          write_device_link_status(snapshot_link_status(*link), status);
          app->emit_json("device-link://status", status);
        } catch (...) {
          // The failure ends here so that the unlock and `then` still run; steps finished before
          // the throw stay done.
          std::fprintf(stderr, "[device link] could not let go of the principal: %s\n",
                       describe_current_exception().c_str());
        }
        // Unlocking comes first so that `then` may take `principal_lock` itself.
        link->principal_lock.unlock();
        then();
      }));
}

}  // namespace zentravo::device_link

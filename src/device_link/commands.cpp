/*
 * Carries out the device link commands: switching remote control, renaming the device, refreshing
 * provider capabilities, and binding or clearing the signed-in principal. Each command is a
 * coroutine that sends slow work to a pool, then updates the shared settings, status board and
 * outbound channel and answers with the current status. Commands that restart the link hold the
 * principal lock while they do so, and bind takes it only after its network check, so a slow
 * backend does not hold up the others. Access tokens are copied for each call and wiped as they
 * are used up.
 */
#include "device_link/commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url.hpp>
#include <type_traits>
#include <utility>

#include "backend/backend_url.hpp"
#include "backend/session_check.hpp"
#include "common/exception_text.hpp"
#include "common/identifier.hpp"
#include "common/log.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "device_link/backend_calls.hpp"

namespace zentravo::device_link {

namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;

constexpr std::size_t kDeviceNameLimit = 120;
constexpr std::size_t kAccessTokenLimit = 32768;
// Counted in Unicode scalar values. A longer channel is shortened to this and the bind goes on.
constexpr std::size_t kChannelLimit = 60;

// Holds the principal lock until the command's scope ends, on every path out of it.
class PrincipalLockHeld {
 public:
  // Does not lock by itself: the mutex must already be held, as take_principal_lock ensures,
  // because the destructor unlocks it.
  explicit PrincipalLockHeld(AsyncMutex& lock) : lock_(&lock) {}
  PrincipalLockHeld(PrincipalLockHeld&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  PrincipalLockHeld(const PrincipalLockHeld&) = delete;
  PrincipalLockHeld& operator=(const PrincipalLockHeld&) = delete;
  PrincipalLockHeld& operator=(PrincipalLockHeld&&) = delete;
  ~PrincipalLockHeld() {
    if (lock_) lock_->unlock();
  }

 private:
  // Null after a move, so the lock taken once is also given back once when the holder is returned
  // from a coroutine.
  AsyncMutex* lock_;
};

// The holder is built only after the wait succeeds, so a wait that throws unlocks nothing. Callers
// must keep the result in a named variable, since a discarded one would release the lock at once.
awaitable<PrincipalLockHeld> take_principal_lock(DeviceLinkShared& link) {
  co_await link.principal_slot().change_lock().async_lock(use_awaitable);
  co_return PrincipalLockHeld(link.principal_slot().change_lock());
}

// Turns a plain callable into a coroutine that co_spawn can start on another executor. The
// callable is a by-value parameter and so lives in this coroutine's frame until the call ends.
template <class Call>
awaitable<std::invoke_result_t<Call&>> call_in_place(Call call) {
  co_return call();
}

// Runs a blocking call on a pool and resumes the command on its own executor with the result; an
// exception thrown by the call is rethrown here. The call travels by value in the frame of a coroutine
// of its own, so nothing it holds depends on the lifetime of a temporary in the awaiting expression.
template <class Call>
awaitable<std::invoke_result_t<Call&>> run_on(const boost::asio::any_io_executor& pool, Call call) {
  co_return co_await boost::asio::co_spawn(pool, call_in_place(std::move(call)), use_awaitable);
}

// Used for provider detection. Calls that wait on the network go through run_networked, which uses
// the link's other executor.
template <class Call>
awaitable<std::invoke_result_t<Call&>> run_blocking(const DeviceLinkShared& link, Call call) {
  co_return co_await run_on(link.blocking_executor(), std::move(call));
}

// For a call that waits on the network.
template <class Call>
awaitable<std::invoke_result_t<Call&>> run_networked(const DeviceLinkShared& link, Call call) {
  co_return co_await run_on(link.network_executor(), std::move(call));
}

// Removes every slash at the end, so "a//" becomes "a" and a text of slashes alone becomes empty.
std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Returns a copy taken from a local settings value, so it does not follow later changes. Code that
// edits a registration must look it up again inside settings_store().change.
std::optional<DeviceRegistration> find_registration(const DeviceLinkShared& link, const std::string& key) {
  auto settings = link.settings_store().settings();
  auto it = settings.registrations.find(key);
  if (it == settings.registrations.end()) return std::nullopt;
  return it->second;
}

// Encoding the id as path characters keeps it in one segment: a slash in it becomes %2F. The path
// is then resolved against the base as a relative reference, so a base path of "/app/" is kept in
// front of "api/devices/", whereas the last segment of "/app" is replaced. A URL that cannot be
// parsed or joined is reported as Unreachable, before any request is made.
BackendResult<std::string> device_url(std::string_view backend_url, std::string_view device_id) {
  std::string relative = "api/devices/";
  relative += boost::urls::encode(device_id, boost::urls::pchars);
  boost::urls::url target;
  auto base = boost::urls::parse_uri(backend_url);
  if (!base) return BackendCallError(backend_call::Unreachable{base.error().message()});
  auto reference = boost::urls::parse_relative_ref(relative);
  if (!reference) return BackendCallError(backend_call::Unreachable{reference.error().message()});
  if (auto joined = boost::urls::resolve(*base, *reference, target); !joined) {
    return BackendCallError(backend_call::Unreachable{joined.error().message()});
  }
  return std::string(target.buffer());
}

// The PATCH that renames the device at the backend; none on success. Blocking.
std::optional<BackendCallError> patch_device_name(const std::string& backend_url,
                                                  const std::string& device_id, std::string token,
                                                  const std::string& name) {
  // The token is this function's own copy, so each return before the request is built has to wipe
  // it first.
  auto url = device_url(backend_url, device_id);
  if (!url) {
    wipe_secret(token);
    return url.error();
  }
  auto client = build_link_http_client();
  if (!client) {
    wipe_secret(token);
    return client.error();
  }
  LinkRequest request{.method = "PATCH", .url = std::move(*url), .headers = {}, .body = std::nullopt};
  request = attach_json_body(attach_bearer_token(std::move(request), token), nlohmann::json{{"name", name}});
  // The authorization header has its own copy by now, and send_link_request wipes that one after
  // sending.
  wipe_secret(token);
  auto response = send_link_request(*client, std::move(request));
  if (!response) return response.error();
  if (response->status >= 200 && response->status <= 299) return std::nullopt;
  // A body that could not be read is treated as empty, so the status still decides which error is
  // reported.
  std::string body = response->body_error ? std::string() : std::move(response->body);
  // The error stores 16 bits. A status outside 0 to 65535 becomes 0 instead of wrapping round to a
  // number that could pass for a real status such as 404.
  const auto status =
      static_cast<std::uint16_t>(response->status < 0 || response->status > 65535 ? 0 : response->status);
  return classify_backend_refusal(status, std::move(body));
}

ProviderCapability capability_of(const terminals::TerminalProviderInfo& info) {
  return ProviderCapability{.provider = info.provider,
                            .installed = info.installed,
                            .event_bridge_ready = info.event_bridge_ready,
                            .transcript_supported = false};
}

}  // namespace

// Reads the board without waiting for the principal lock, so it can answer while a bind or a
// switch is still under way.
DeviceLinkStatus device_link_status(const DeviceLinkShared& link) {
  return link.status_board().status();
}

awaitable<Result<DeviceLinkStatus>> device_link_set_enabled(std::shared_ptr<DeviceLinkShared> link,
                                                            bool enabled) {
  auto held = co_await take_principal_lock(*link);
  // Read under the lock, so a bind or clear running at the same time cannot replace the principal
  // between this read and the restart below.
  auto principal = link->principal_slot().principal();
  std::optional<std::string> key;
  if (principal) key = registration_key(principal->backend_url, principal->user_id);

  // Switching on also clears the revoked mark, but only on the registration of the current
  // principal. Without a principal, or without a registration for it, only the remote control flag
  // changes.
  auto saved = link->settings_store().change([&](DeviceLinkSettings& settings) {
    settings.remote_control = enabled;
    if (!enabled || !key) return;
    if (auto it = settings.registrations.find(*key); it != settings.registrations.end())
      it->second.revoked = false;
  });
  // Switching on is refused when it could not be kept; switching off still lets go of the link, since
  // the user asked for the device to stop being reachable now, and only then reports the lost save.
  if (!saved && enabled) co_return saved.error();

  // Sent before the restart below, while a live link may still be there to carry it. A failed send
  // does not stop the switch.
  if (!enabled) {
    if (!link->outbound().send(outbound::Capabilities{build_capabilities(*link)})) {
      log_problem("device link",
                  "remote control turned off with no live link; the cloud learns from the disconnect");
    }
  }
  link->status_board().update([&](DeviceLinkStatus& status) { status.enabled = enabled; });
  // Switching off restarts with no principal, the same call device_link_clear_principal makes.
  // Switching on passes the current one along, which may also be none when nobody is signed in.
  restart_device_link(*link, enabled ? std::move(principal) : std::nullopt);
  if (!saved) co_return saved.error();
  co_return link->status_board().status();
}

// The backend is asked first and local state follows, so a refusal leaves settings, link and
// status as they were. The settings are saved before the name in memory changes, so a failed save
// returns with the old name still shown.
awaitable<Result<DeviceLinkStatus>> device_link_rename_device(std::shared_ptr<DeviceLinkShared> link,
                                                              std::string name) {
  auto checked = validate_identifier(name, "device name", kDeviceNameLimit);
  if (!checked) co_return checked.error();
  auto principal = link->principal_slot().principal();
  if (!principal) co_return fail("sign in before renaming this device");
  const std::string key = registration_key(principal->backend_url, principal->user_id);
  auto registration = find_registration(*link, key);
  if (!registration) co_return fail("this device is not registered with that backend yet");

  // The exchange moves the token out of the local principal and into the callable, which moves it
  // on to patch_device_name for wiping. The callable is mutable because that last move changes its
  // captured token.
  auto patch = [url = principal->backend_url, id = registration->device_id,
                token = std::exchange(principal->access_token, std::string()),
                name = *checked]() mutable { return patch_device_name(url, id, std::move(token), name); };
  std::optional<BackendCallError> refused = co_await run_networked(*link, std::move(patch));
  if (refused) co_return fail(describe_registration_failure(*refused));

  auto saved = link->settings_store().change([&](DeviceLinkSettings& settings) {
    // Looked up afresh because settings may have changed during the network call. A registration
    // that has gone meanwhile is left out, not created again with only a name.
    if (auto it = settings.registrations.find(key); it != settings.registrations.end())
      it->second.name = *checked;
  });
  if (!saved) co_return saved.error();
  link->set_device_name(*checked);
  link->status_board().update([&](DeviceLinkStatus& status) { status.device_name = *checked; });
  co_return link->status_board().status();
}

awaitable<Result<DeviceLinkStatus>> device_link_refresh_capabilities(std::shared_ptr<DeviceLinkShared> link,
                                                                     ProviderDetector detect) {
  // Capturing the shared pointer keeps the link alive while detection runs on the pool. Disabled
  // terminals and a reported detection error both yield an empty list, which then replaces the
  // previous providers.
  auto detection = [link, detect = std::move(detect)] {
    std::vector<ProviderCapability> found;
    if (!link->terminals_enabled()) return found;
    auto infos = detect(*link->terminals());
    if (!infos) {
      log_problem("device link", "provider detection unavailable: " + infos.error().text);
      return found;
    }
    for (const auto& info : *infos) found.push_back(capability_of(info));
    return found;
  };
  std::vector<ProviderCapability> providers;
  // A thrown exception, unlike a reported detection error, ends the command here and leaves the
  // previous providers in place.
  try {
    providers = co_await run_blocking(*link, std::move(detection));
  } catch (...) {
    co_return fail("provider detection failed: " + describe_current_exception());
  }
  // Capabilities are sent only when the list differs from the one held before, so repeated
  // refreshes with the same outcome send nothing.
  const bool changed = link->replace_providers(std::move(providers));
  const bool terminals = link->terminals_enabled();
  link->status_board().update([&](DeviceLinkStatus& status) { status.terminals = terminals; });
  if (changed) {
    ignore_result(link->outbound().send(outbound::Capabilities{build_capabilities(*link)}),
                  "without a live link the backend reads the capabilities from the next hello instead");
  }
  co_return link->status_board().status();
}

awaitable<Result<DeviceLinkStatus>> device_link_bind_principal(std::shared_ptr<DeviceLinkShared> link,
                                                               std::string api_base_url,
                                                               std::string access_token,
                                                               std::optional<std::string> channel) {
  auto url = backend::validate_backend_url(api_base_url);
  if (!url) co_return url.error();
  auto token = validate_identifier(access_token, "access token", kAccessTokenLimit);
  // From here the validated copy in token is the one in use. Each later return has to wipe it
  // until it moves into the principal.
  wipe_secret(access_token);
  if (!token) co_return token.error();

  // The check works on its own copies and wipes its token when verification returns, so the token
  // outside remains available for the principal.
  auto check = [url = *url, token = *token]() mutable {
    auto verified =
        backend::verify_desktop_session(url, token, backend::kDeviceLinkUserAgent,
                                        &backend::parse_session_response, {.show_reader_error = true});
    wipe_secret(token);
    return verified;
  };
  // A placeholder failure, needed because the variable must exist before the try block. It is
  // overwritten when the check completes.
  Result<backend::VerifiedSession> verified = fail("");
  try {
    verified = co_await run_networked(*link, std::move(check));
  } catch (...) {
    wipe_secret(*token);
    co_return fail("could not verify the desktop session: " + describe_current_exception());
  }
  if (!verified) {
    wipe_secret(*token);
    co_return verified.error();
  }

  // Nothing above changed any state; from here on the link is changed under the principal lock.
  auto held = co_await take_principal_lock(*link);
  // Trimming comes before cutting so that leading white space does not use up the limit. A missing
  // or blank channel ends as none, and passing that on replaces whatever channel an earlier bind
  // set.
  std::optional<std::string> kept_channel;
  if (channel) {
    auto trimmed = cut_to_scalars(trim_white_space(*channel), kChannelLimit);
    if (!trimmed.empty()) kept_channel = std::string(trimmed);
  }
  link->set_device_channel(std::move(kept_channel));

  // The name this account's registration was last given wins over the computer's name, both in the
  // descriptor the link introduces itself with and in the status this bind answers with. The status takes
  // it without an announcement: the restart below and the session it starts announce it, so the window
  // hears no status of the ending round after the bind.
  if (auto registration = find_registration(*link, registration_key(verified->origin, verified->user_id));
      registration && !trim_white_space(registration->name).empty()) {
    link->set_device_name(registration->name);
    link->status_board().rename_quietly(registration->name);
  }

  auto principal_key = backend::encode_terminal_principal(verified->origin, verified->user_id);
  if (!principal_key) {
    wipe_secret(*token);
    co_return principal_key.error();
  }
  // Both URLs come from the verified session, not from the address passed in. backend_url keeps
  // the origin's exact text because the registration lookup above used it, and the switch and
  // rename commands build their key from this field.
  LinkPrincipal principal{.backend_url = verified->origin,
                          .origin = without_trailing_slashes(verified->origin),
                          .access_token = std::move(*token),
                          .user_id = verified->user_id,
                          .principal_key = std::move(*principal_key)};
  // Runs even when the same account binds again, so a fresh token takes effect through a new
  // round.
  restart_device_link(*link, std::move(principal));
  co_return link->status_board().status();
}

// Changes no settings itself, so the account's registration and its device name stay stored for a
// later bind to find. Calling it with nobody signed in simply restarts with no principal again.
awaitable<Result<DeviceLinkStatus>> device_link_clear_principal(std::shared_ptr<DeviceLinkShared> link) {
  auto held = co_await take_principal_lock(*link);
  restart_device_link(*link, std::nullopt);
  co_return link->status_board().status();
}

}  // namespace zentravo::device_link

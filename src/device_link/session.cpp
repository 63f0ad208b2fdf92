/*
 * Runs one link generation as a chain of rounds: a round reads the principal, makes sure of a
 * device id, opens the WebSocket, lets the connection run and decides from its end whether to go
 * again. Connecting reports through LinkOutcome, which apply() turns into status, retry or stop.
 * Rounds share attempt_, which drives the backoff, and the device id cached in the link. A newer
 * generation can take over at a suspension, so opening the socket and the backoff wait race
 * against the generation counter. The blocking registration request runs on the network executor,
 * the rest on the session's strand.
 */
#include "device_link/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "common/exception_text.hpp"
#include "common/log.hpp"
#include "common/secret.hpp"
#include "device_link/backend_calls.hpp"
#include "device_link/backoff.hpp"
#include "device_link/frames.hpp"
#include "device_link/link_clock.hpp"
#include "device_link/link_connection.hpp"
#include "device_link/link_requests.hpp"
#include "device_link/link_session.hpp"
#include "device_link/link_state.hpp"
#include "device_link/wire_constants.hpp"
#include "platform/desktop/websocket_client.hpp"

namespace zentravo::device_link {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using platform::WebSocketConnection;

// What the status says when the session cannot even try a connection.
constexpr std::string_view kTokenUnusableText = "the desktop session token is unusable";

// Periods the backend names in whole seconds; the first heartbeat period of a connection is 25 of them.
constexpr std::uint64_t kInitialHeartbeatSeconds = 25;

// Stays at the maximum instead of wrapping to 0, which would make a long run of failures look like
// a fresh start to the backoff.
std::uint32_t saturating_increment(std::uint32_t value) {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

// The registration request itself. Blocks on the network: run it on the blocking pool.
std::variant<std::string, BackendCallError> send_registration(const LinkPrincipal& principal,
                                                              std::string_view installation_id,
                                                              const DeviceDescriptor& device) {
  auto url = join_backend_path(principal.backend_url, "api/devices");
  // A path that cannot be joined counts as Unreachable, which round() retries after a backoff
  // rather than ending the session.
  if (!url) return BackendCallError(backend_call::Unreachable{url.error().text});
  auto client = build_link_http_client();
  if (!client) return client.error();
  LinkRequest request{.method = "POST", .url = std::move(*url), .headers = {}, .body = std::nullopt};
  request = attach_json_body(attach_bearer_token(std::move(request), principal.access_token),
                             registration_body(installation_id, device));
  auto response = send_link_request(*client, std::move(request));
  if (!response) return response.error();
  // Only a 2xx reply with a whole, readable body yields a device id. A 2xx reply whose body broke
  // off is reported as Unreachable, because without the id there is nothing to link with.
  if (response->status >= 200 && response->status <= 299) {
    if (response->body_error) {
      return BackendCallError(
          backend_call::Unreachable{"invalid registration reply: " + *response->body_error});
    }
    auto device_id = read_registration_reply(response->body);
    if (!device_id) return BackendCallError(backend_call::Unreachable{device_id.error().text});
    return std::move(*device_id);
  }
  // A body that could not be read whole counts as no body at all.
  std::string body = response->body_error ? std::string() : std::move(response->body);
  return classify_backend_refusal(static_cast<std::uint16_t>(response->status), std::move(body));
}

// Each copy wipes its own token when it is destroyed. The declared destructor also means there is
// no implicit move, so the temporary used to fill the shared input is copied and then wiped too.
struct RegistrationInput {
  LinkPrincipal principal;
  std::string installation_id;
  DeviceDescriptor device;
  ~RegistrationInput() { wipe_secret(principal.access_token); }
};

// The round's copy of the principal holds the access token only as long as the round runs.
struct PrincipalCopy {
  std::optional<LinkPrincipal> principal;
  ~PrincipalCopy() {
    if (principal) wipe_secret(principal->access_token);
  }
};

// Shares its input rather than taking copies as coroutine parameters: the request may outlive the round
// that started it.
awaitable<std::variant<std::string, BackendCallError>> registration_on_pool(
    std::shared_ptr<const RegistrationInput> input) {
  co_return send_registration(input->principal, input->installation_id, input->device);
}

// `link` belongs to the caller's frame, which waits for this one to end.
awaitable<void> run_on_strand(const std::shared_ptr<DeviceLinkShared>& link, std::uint64_t generation) {
  // The session is a local of this coroutine's frame, so it outlives everything that run() awaits.
  LinkSession session(link, generation);
  co_await session.run();
}

}  // namespace

// Tells whether this session still owns the link. The answer can go stale at any co_await, so ask
// again after one before touching shared state.
bool LinkSession::current() const {
  return link_->generation_counter().current() == generation_;
}

std::uint64_t LinkSession::now_unix_millis() const {
  const auto& clock = link_->timings().clock;
  return clock ? clock() : read_unix_millis();
}

// Scales a period given in backend seconds by the configured heartbeat period, which stands for 25
// of them: with 25000 ms, 30 seconds give 30000 ms. It multiplies before dividing to keep
// precision: a period of 90 ms and 10 seconds give 900 / 25 = 36 ms, where dividing first would
// give 30.
std::chrono::milliseconds LinkSession::link_seconds(std::uint64_t seconds) const {
  return std::chrono::milliseconds(link_->timings().heartbeat_period.count() *
                                   static_cast<std::int64_t>(seconds) /
                                   static_cast<std::int64_t>(kInitialHeartbeatSeconds));
}

// The generation travels with the change, so callers need no current() check here. The board's
// set_ calls take no generation, which is why those are guarded by current() at each call.
void LinkSession::update_status(const std::function<void(DeviceLinkStatus&)>& change) {
  ignore_result(link_->status_board().update_for(generation_, change),
                "a session whose generation has passed changes nothing, and says so to nobody");
}

awaitable<void> LinkSession::run() {
  for (;;) {
    const bool again = co_await round();
    if (!again) co_return;
  }
}

// An account with no stored registration is not revoked: it goes on to register.
bool LinkSession::registration_revoked(const LinkPrincipal& principal) const {
  const auto key = registration_key(principal.backend_url, principal.user_id);
  const auto settings = link_->settings_store().settings();
  auto found = settings.registrations.find(key);
  return found != settings.registrations.end() && found->second.revoked;
}

// Returns true when another round should follow. The principal is read anew each time, so a
// changed token is picked up at the next round, and the revoked check comes first so that a
// revoked account causes no network traffic.
awaitable<bool> LinkSession::round() {
  if (!current()) co_return false;
  PrincipalCopy copy{link_->principal_slot().principal()};
  auto& principal = copy.principal;
  if (!principal) co_return false;
  if (registration_revoked(*principal)) {
    if (current()) link_->status_board().set_revoked();
    co_return false;
  }

  // The id is cached per generation: the first round registers and stores it, and later rounds of
  // the same generation go straight to connecting.
  auto device_id = link_->registration().device_id(generation_);
  if (!device_id) {
    update_status([](DeviceLinkStatus& s) { s.state = DeviceLinkState::registering; });
    auto registered = co_await register_device(*principal);
    if (auto* error = std::get_if<BackendCallError>(&registered)) {
      std::string message = describe_registration_failure(*error);
      // Two refusals end the session, since repeating the same request would not help:
      // Unauthorized here and NotOffered below. Any other error counts as one more failed attempt
      // and is retried after the backoff.
      if (std::holds_alternative<backend_call::Unauthorized>(*error)) {
        if (current()) link_->status_board().set_unauthorized(std::move(message));
        co_return false;
      }
      if (std::holds_alternative<backend_call::NotOffered>(*error)) {
        update_status([&](DeviceLinkStatus& s) {
          s.state = DeviceLinkState::unsupported;
          s.last_error = std::move(message);
          // No retry is coming, so the times of a past connection and of a next attempt are
          // cleared with the state.
          s.connected_at.reset();
          s.next_attempt_at.reset();
        });
        co_return false;
      }
      attempt_ = saturating_increment(attempt_);
      auto awaited = co_await wait_reconnect_backoff(message);
      co_return awaited;
    }
    device_id = std::get<std::string>(std::move(registered));
    store_registration(*principal, *device_id);
  }

  update_status([&](DeviceLinkStatus& s) {
    s.state = DeviceLinkState::connecting;
    s.api_base_url = principal->origin;
    s.user_id = principal->user_id;
    s.device_id = *device_id;
    s.next_attempt_at.reset();
  });
  const LinkOutcome outcome = co_await connect_and_run(*principal, *device_id);
  auto awaited = co_await apply(outcome, *principal);
  co_return awaited;
}

awaitable<std::variant<std::string, BackendCallError>> LinkSession::register_device(
    const LinkPrincipal& principal) {
  // libcurl blocks for up to its whole time limit: the request runs on the network pool while the
  // session waits without holding a runtime thread.
  auto input = std::make_shared<const RegistrationInput>(
      RegistrationInput{principal, link_->installation_id(), link_->descriptor()});
  auto request = registration_on_pool(input);
  // The session's coroutine is suspended, not blocked, until the pool finishes, and it resumes on
  // its own strand. This wait does not race the generation counter, so a superseded session
  // notices only after the request has ended.
  auto registered =
      co_await asio::co_spawn(link_->network_executor(), std::move(request), asio::use_awaitable);
  co_return registered;
}

void LinkSession::store_registration(const LinkPrincipal& principal, const std::string& device_id) {
  const auto key = registration_key(principal.backend_url, principal.user_id);
  const auto name = link_->descriptor().name;
  auto saved = link_->settings_store().change([&](DeviceLinkSettings& settings) {
    settings.registrations[key] = DeviceRegistration{device_id, name, false};
  });
  // A failed save is only logged. The id is cached either way, so this generation can link without
  // registering again.
  if (!saved) log_problem("device link", saved.error().text);
  link_->registration().store(generation_, device_id);
}

// Opens the socket and runs the connection to its end. Expected failures come back as a
// LinkOutcome; an exception from the connection passes through after cleanup.
awaitable<LinkOutcome> LinkSession::connect_and_run(const LinkPrincipal& principal,
                                                    const std::string& device_id) {
  auto url = link_socket_url(principal.origin, device_id);
  if (!url) co_return LinkOutcome::failed(url.error().text);
  std::string authorization = "Bearer " + principal.access_token;
  // Checked before the string is moved into the request. An unusable token ends this attempt as
  // failed, so it is retried with whatever principal the next round finds.
  if (!platform::is_valid_header_value(authorization))
    co_return LinkOutcome::failed(std::string(kTokenUnusableText));

  platform::WebSocketOpenRequest request;
  request.url = std::move(*url);
  request.headers.push_back({"authorization", std::move(authorization), true});
  request.open_limit = kLinkRequestLimit;

  if (!current()) co_return LinkOutcome::stopped();
  using namespace asio::experimental::awaitable_operators;
  auto open = platform::open_websocket(std::move(request));
  auto superseded = link_->generation_counter().wait_change(generation_);
  // Neither coroutine starts before this co_await. Whichever finishes first cancels the other, and
  // the order of the operands matters: index 0 means the generation changed, index 1 carries the
  // result of opening.
  auto opened = co_await (std::move(superseded) || std::move(open));
  if (opened.index() == 0) co_return LinkOutcome::stopped();
  auto result = std::get<1>(std::move(opened));
  if (auto* failure = std::get_if<platform::WebSocketOpenFailure>(&result)) {
    switch (failure->kind) {
      case platform::WebSocketOpenFailure::Kind::refused:
        // 401 and 403 speak about the account or the device and are not retried. Another refusal,
        // such as 503, becomes a failed outcome and leads to the backoff.
        if (failure->http_status == 401 || failure->http_status == 403) {
          co_return LinkOutcome::rejected(failure->http_status);
        }
        co_return LinkOutcome::failed("the backend refused the link (HTTP " +
                                      std::to_string(failure->http_status) + ")");
      case platform::WebSocketOpenFailure::Kind::network:
        co_return LinkOutcome::failed("could not reach the backend: " + failure->text);
      case platform::WebSocketOpenFailure::Kind::other:
        break;
    }
    co_return LinkOutcome::failed("could not open the link: " + failure->text);
  }

  auto socket = std::get<std::shared_ptr<WebSocketConnection>>(std::move(result));
  // The connection refers back to this session, so it must not outlive it. It gets the executor of
  // this coroutine, the strand, so its work stays serialized with the session's.
  LinkConnection connection(*this, std::move(socket), co_await asio::this_coro::executor);
  LinkOutcome outcome;
  // The outbound channel is released on the throwing path as well; otherwise it would stay
  // attached to a connection that is gone. The exception then travels up to
  // run_device_link_session, which logs it.
  try {
    outcome = co_await connection.run();
  } catch (...) {
    link_->outbound().release(generation_);
    throw;
  }
  // A newer generation's channel stays attached; only this session's own is let go.
  link_->outbound().release(generation_);
  co_return outcome;
}

// Returns true for another round. Outcomes other than closed are settled in the first switch; a
// closed connection is judged by its close code in the second.
awaitable<bool> LinkSession::apply(const LinkOutcome& outcome, const LinkPrincipal& principal) {
  switch (outcome.kind) {
    case LinkOutcome::Kind::stopped:
      co_return false;
    case LinkOutcome::Kind::rejected:
      // 401 concerns the sign-in, so the stored registration is left alone. The other rejection,
      // 403, marks it revoked. That mark is made even if the generation has passed, since it
      // belongs to the account; only the status depends on current().
      if (outcome.http_status == 401) {
        if (current()) {
          link_->status_board().set_unauthorized(
              describe_registration_failure(BackendCallError(backend_call::Unauthorized{})));
        }
      } else {
        mark_registration_revoked(*link_, principal);
        if (current()) link_->status_board().set_revoked();
      }
      co_return false;
    case LinkOutcome::Kind::failed: {
      attempt_ = saturating_increment(attempt_);
      auto awaited = co_await wait_reconnect_backoff(outcome.text);
      co_return awaited;
    }
    case LinkOutcome::Kind::closed:
      break;
  }
  switch (outcome.close_code.value_or(0)) {
    case kCloseBackendRestart:
      // The backend went away on purpose and is back: reconnect at once, as if nothing had failed.
      attempt_ = 0;
      if (current()) link_->status_board().set_offline(std::string(kBackendRestartText), 0, std::nullopt);
      // Returning true without waiting skips the backoff, which is why the status above names no
      // next attempt time.
      co_return true;
    case kCloseSuperseded:
      if (current()) link_->status_board().set_superseded();
      co_return false;
    case kCloseRevoked:
      mark_registration_revoked(*link_, principal);
      if (current()) link_->status_board().set_revoked();
      co_return false;
    default:
      break;
  }
  attempt_ = saturating_increment(attempt_);
  std::string_view message = kLinkClosedText;
  // Comparing an empty optional with a code gives false, so a close without a code keeps the
  // general text.
  if (outcome.close_code == kCloseNoHeartbeat) message = kNoHeartbeatText;
  if (outcome.close_code == kCloseProtocolError) message = kFrameRejectedText;
  const std::string text(message);
  auto awaited = co_await wait_reconnect_backoff(text);
  co_return awaited;
}

// Publishes the offline status and sleeps until the next attempt. The message is taken by
// reference into a coroutine, so the caller's string must live until this is awaited to its end,
// as it does when a local is passed and awaited at once.
awaitable<bool> LinkSession::wait_reconnect_backoff(const std::string& message) {
  const auto& timings = link_->timings();
  // A seed fixed in the timings makes the delays repeatable; otherwise the clock's nanoseconds
  // vary them.
  const std::uint64_t seed = timings.backoff_seed ? *timings.backoff_seed : backoff_seed(read_unix_nanos());
  const std::uint64_t delay_millis = reconnect_delay_millis(attempt_, seed);
  // The scale shortens or stretches the computed delay: 4000 ms at a scale of 0.5 waits 2000 ms,
  // and the published attempt time is now plus the same 2000 ms.
  const auto scaled = std::chrono::milliseconds(
      static_cast<std::int64_t>(static_cast<double>(delay_millis) * timings.backoff_scale));
  const std::uint64_t next_attempt_at = now_unix_millis() + static_cast<std::uint64_t>(scaled.count());
  if (!current()) co_return false;
  link_->status_board().set_offline(message, attempt_, next_attempt_at);

  asio::steady_timer delay(co_await asio::this_coro::executor, scaled);
  using namespace asio::experimental::awaitable_operators;
  // When the generation changes first, the timer is cancelled. as_tuple delivers that cancellation
  // as an error code in the result instead of throwing it.
  auto waited = co_await (link_->generation_counter().wait_change(generation_) ||
                          delay.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (waited.index() == 0) co_return false;
  // The generation may have moved just as the timer ran out, so winning the race is not enough to
  // go on.
  co_return current();
}

// Outermost frame of the session. Its own shared pointer keeps the link alive for the strand
// coroutine, which only holds a reference to it. Exceptions from the strand are rethrown at the
// co_await and end here as a log line.
awaitable<void> run_device_link_session(std::shared_ptr<DeviceLinkShared> link, std::uint64_t generation) {
  try {
    // The session's waits race one another; a strand keeps their completions from running in parallel.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto session = run_on_strand(link, generation);
    co_await asio::co_spawn(strand, std::move(session), asio::use_awaitable);
  } catch (...) {
    log_problem("device link", "the link session ended unexpectedly: " + describe_current_exception());
  }
}

void mark_registration_revoked(DeviceLinkShared& link, const LinkPrincipal& principal) {
  const auto key = registration_key(principal.backend_url, principal.user_id);
  const auto settings = link.settings_store().settings();
  // Without a stored entry there is nothing to mark, and the settings file is not written.
  if (settings.registrations.contains(key)) {
    auto saved = link.settings_store().change([&](DeviceLinkSettings& changed) {
      // Looked up again inside the change, because the entry may have gone since the snapshot
      // above was taken.
      auto found = changed.registrations.find(key);
      if (found != changed.registrations.end()) found->second.revoked = true;
    });
    if (!saved) log_problem("device link", saved.error().text);
  }
  link.registration().forget();
}

}  // namespace zentravo::device_link

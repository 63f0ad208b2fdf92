#include "device_link/session.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/exception_text.hpp"
#include "common/secret.hpp"
#include "device_link/backend_calls.hpp"
#include "device_link/backoff.hpp"
#include "device_link/event_replay.hpp"
#include "device_link/frames.hpp"
#include "device_link/invocations.hpp"
#include "device_link/link_clock.hpp"
#include "device_link/link_requests.hpp"
#include "device_link/link_state.hpp"
#include "device_link/waiters.hpp"
#include "device_link/wire_constants.hpp"
#include "platform/desktop/websocket_client.hpp"

namespace zentravo::device_link {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using platform::WebSocketConnection;
using platform::WebSocketMessage;
using Clock = std::chrono::steady_clock;

// What the status says when a session fails other than by a close from the backend.
constexpr std::string_view kNoWelcomeText = "the backend accepted the link but never sent `welcome`";
constexpr std::string_view kSecondWelcomeText = "the backend sent a second `welcome` on one link";
constexpr std::string_view kOtherAccountText = "the backend linked this device to a different account";
constexpr std::string_view kInvokeBeforeWelcomeText = "the backend sent `invoke` before `welcome`";
constexpr std::string_view kChannelClosedText =
    "the link's outbound channel was closed from outside the session";
constexpr std::string_view kTokenUnusableText = "the desktop session token is unusable";

// Periods the backend names in whole seconds; the first heartbeat period of a connection is 25 of them.
constexpr std::uint64_t kInitialHeartbeatSeconds = 25;

void log_line(std::string_view text) {
  std::fprintf(stderr, "[device link] %.*s\n", static_cast<int>(text.size()), text.data());
}

// How one connection, or one round that never got a connection, ended.
struct LinkOutcome {
  enum class Kind { closed, stopped, rejected, failed } kind = Kind::stopped;
  std::optional<std::uint16_t> close_code;  // Closed
  unsigned http_status = 0;                 // Rejected: 401 or 403
  std::string text;                         // Failed: the status's last error
  // Failed because a write to the socket did not go through. The WebSocket layer answers a backend's
  // close as soon as it reads it and aborts the writes under way, so such a failure may only be the
  // echo of a close that the reader holds: the close, when there is one, is the outcome.
  bool write_failed = false;

  static LinkOutcome closed(std::optional<std::uint16_t> code) { return {Kind::closed, code, 0, {}}; }
  static LinkOutcome stopped() { return {Kind::stopped, std::nullopt, 0, {}}; }
  static LinkOutcome rejected(unsigned status) { return {Kind::rejected, std::nullopt, status, {}}; }
  static LinkOutcome failed(std::string text) { return {Kind::failed, std::nullopt, 0, std::move(text)}; }
  static LinkOutcome write_failure(std::string text) {
    return {Kind::failed, std::nullopt, 0, std::move(text), true};
  }
};

// The acknowledged event leaves the bound principal's replay queue; an unknown id is no error.
void acknowledge(DeviceLinkShared& link, const inbound::EventAck& ack) {
  if (const auto key = read_link_principal(link)) link.acknowledge_event(*key, ack.id);
}

// How long a failed write waits for the close that may have caused it before it counts as a failure of
// its own. The reader has the close by the time the write fails; this only covers the hand-over.
constexpr std::chrono::milliseconds kCloseBehindWriteLimit{1000};

std::uint32_t saturating_increment(std::uint32_t value) {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

// What one wait of the connection's select loop produced.
namespace turn {
struct Cancelled {};
struct GenerationChanged {};
struct WelcomeExpired {};
struct HeartbeatDue {};
struct RepliesReady {};
struct Outbound {
  std::optional<DeviceFrame> frame;  // none: the channel's sending side is gone
};
struct BranchFailed {
  std::string text;
};
using Event = std::variant<Cancelled, GenerationChanged, WelcomeExpired, HeartbeatDue, RepliesReady, Outbound,
                           WebSocketMessage, BranchFailed>;
}  // namespace turn

// Every wait of a branch loses its race by being cancelled; that is the only exception a branch expects.
bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// The registration request itself. Blocks on the network: run it on the blocking pool.
std::variant<std::string, BackendCallError> send_registration(const LinkPrincipal& principal,
                                                              std::string_view installation_id,
                                                              const DeviceDescriptor& device) {
  auto url = join_backend_path(principal.backend_url, "api/devices");
  if (!url) return BackendCallError(backend_call::Unreachable{url.error().text});
  auto client = build_link_http_client();
  if (!client) return client.error();
  LinkRequest request{.method = "POST", .url = std::move(*url), .headers = {}, .body = std::nullopt};
  request = attach_json_body(attach_bearer_token(std::move(request), principal.access_token),
                             registration_body(installation_id, device));
  auto response = send_link_request(*client, std::move(request));
  if (!response) return response.error();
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

// The invocations of one connection, handed between its loop and the task that answers them. The task
// holds only this and the link, so nothing it touches goes away with the connection; the connection
// still stops it and waits for its end before it closes. Its state changes only through these plain
// functions: a coroutine that captured its own parameter by reference would reach a copy that is gone.
class InvocationWork {
 public:
  struct Waiting {
    inbound::Invoke invoke;
    std::uint64_t arrived_at = 0;
  };

  // The connection's loop.
  void add(Waiting waiting) {
    to_task_.locked([&] { waiting_.push_back(std::move(waiting)); });
    to_task_.wake_all();
  }
  void stop() {
    to_task_.locked([&] { stopping_ = true; });
    to_task_.wake_all();
  }
  std::optional<Result<std::string>> take_answer() {
    return to_loop_.locked([&]() -> std::optional<Result<std::string>> {
      if (answered_.empty()) return std::nullopt;
      auto first = std::move(answered_.front());
      answered_.pop_front();
      return first;
    });
  }
  template <class Token>
  auto async_wait_answer(Token&& token) {
    return to_loop_.async_wait([this] { return !answered_.empty(); }, std::forward<Token>(token));
  }
  template <class Token>
  auto async_wait_finished(Token&& token) {
    return to_loop_.async_wait([this] { return finished_; }, std::forward<Token>(token));
  }

  // The answering task. None: stop, and what still waits is dropped, as there is no link left to answer on.
  template <class Token>
  auto async_wait_work(Token&& token) {
    return to_task_.async_wait([this] { return stopping_ || !waiting_.empty(); }, std::forward<Token>(token));
  }
  std::optional<Waiting> take_waiting() {
    return to_task_.locked([&]() -> std::optional<Waiting> {
      if (stopping_ || waiting_.empty()) return std::nullopt;
      auto first = std::move(waiting_.front());
      waiting_.pop_front();
      return first;
    });
  }
  void answer(Result<std::string> reply) {
    to_loop_.locked([&] { answered_.push_back(std::move(reply)); });
    to_loop_.wake_all();
  }
  void finish() {
    to_loop_.locked([&] { finished_ = true; });
    to_loop_.wake_all();
  }

 private:
  // Two lists, since a wake completes every wait parked on its list whatever that wait is for.
  WaiterList to_task_;
  WaiterList to_loop_;
  std::deque<Waiting> waiting_;               // guarded by to_task_'s lock
  bool stopping_ = false;                     // guarded by to_task_'s lock
  std::deque<Result<std::string>> answered_;  // guarded by to_loop_'s lock
  bool finished_ = false;                     // guarded by to_loop_'s lock
};

Result<std::string> failed_answer() {
  return fail(describe_current_exception());
}

// Answers the invocations one at a time in the order they came, so a repeated id finds the answer of
// the first one stored. A channel change waits on the terminal history's save meanwhile; the
// connection's loop keeps reading, sending heartbeats and outbound frames, and sends these answers in
// turn with everything else it writes.
awaitable<void> answer_invocations(std::shared_ptr<DeviceLinkShared> link,
                                   std::shared_ptr<InvocationWork> work) {
  for (;;) {
    co_await work->async_wait_work(asio::use_awaitable);
    auto next = work->take_waiting();
    if (!next) break;
    std::optional<Result<std::string>> reply;
    try {
      reply = co_await answer_invocation(link, std::move(next->invoke), next->arrived_at);
    } catch (...) {
      reply = failed_answer();
    }
    work->answer(std::move(*reply));
  }
  work->finish();
}

// Runs the answering task to its end; nothing it does can fail the connection that started it.
awaitable<void> run_invocation_task(std::shared_ptr<DeviceLinkShared> link,
                                    std::shared_ptr<InvocationWork> work) {
  try {
    co_await answer_invocations(link, work);
  } catch (...) {
    log_line("answering invocations failed: " + describe_current_exception());
    work->finish();
  }
}

class LinkSession;

// One open WebSocket, from `hello` to its outcome.
class LinkConnection {
 public:
  LinkConnection(LinkSession& session, std::shared_ptr<WebSocketConnection> socket, asio::any_io_executor ex);
  awaitable<LinkOutcome> run();

 private:
  awaitable<LinkOutcome> run_open();
  awaitable<void> stop_invocations();
  awaitable<turn::Event> watch_generation();
  // `when_due` once `timer` expires.
  awaitable<turn::Event> watch_timer(asio::steady_timer& timer, turn::Event when_due);
  awaitable<turn::Event> watch_outbound();
  awaitable<turn::Event> watch_socket();
  awaitable<turn::Event> watch_replies();
  awaitable<std::vector<turn::Event>> next_turn();

  // Each returns the outcome when the connection ends, none when it goes on.
  awaitable<std::optional<LinkOutcome>> handle(turn::Event& event, std::optional<DeviceFrame>& popped);
  awaitable<std::optional<LinkOutcome>> handle_message(const WebSocketMessage& message);
  awaitable<std::optional<LinkOutcome>> handle_frame(const CloudFrame& frame);
  awaitable<std::optional<LinkOutcome>> handle_welcome(const inbound::Welcome& welcome);
  awaitable<std::optional<LinkOutcome>> send_heartbeat();
  awaitable<std::optional<LinkOutcome>> push_frame(const DeviceFrame& frame);
  awaitable<std::optional<LinkOutcome>> send_replies();
  awaitable<LinkOutcome> flush_and_close(std::optional<DeviceFrame>& popped);
  awaitable<void> flush_one(const DeviceFrame& frame);
  awaitable<LinkOutcome> close_for_protocol_error();
  awaitable<LinkOutcome> close_behind(LinkOutcome failure, std::vector<turn::Event>& rest);

  void restart_heartbeats(std::chrono::milliseconds period);

  LinkSession& session_;
  DeviceLinkShared& link_;
  std::shared_ptr<WebSocketConnection> socket_;
  asio::any_io_executor ex_;
  OutboundReceiver outbound_;
  asio::steady_timer heartbeat_;
  asio::steady_timer welcome_deadline_;
  std::chrono::milliseconds heartbeat_period_{0};
  Clock::time_point next_heartbeat_;
  bool welcomed_ = false;
  std::optional<std::uint64_t> pending_period_seconds_;
  std::minstd_rand rotation_;
  // Started by the first invocation; stopped and awaited before the connection ends.
  std::shared_ptr<InvocationWork> invocations_;
};

class LinkSession {
 public:
  LinkSession(std::shared_ptr<DeviceLinkShared> link, std::uint64_t generation)
      : link_(std::move(link)), generation_(generation) {}

  awaitable<void> run();

  DeviceLinkShared& link() { return *link_; }
  const std::shared_ptr<DeviceLinkShared>& shared() const { return link_; }
  std::uint64_t generation() const { return generation_; }
  bool current() const { return link_->generation() == generation_; }
  std::uint64_t now_unix_millis() const {
    const auto& clock = link_->timings().clock;
    return clock ? clock() : read_unix_millis();
  }
  // One of the backend's whole seconds as this link state measures it: the initial heartbeat period
  // stands for 25 of them, so a shortened link state shortens the backend's periods alike.
  std::chrono::milliseconds link_seconds(std::uint64_t seconds) const {
    return std::chrono::milliseconds(link_->timings().heartbeat_period.count() *
                                     static_cast<std::int64_t>(seconds) /
                                     static_cast<std::int64_t>(kInitialHeartbeatSeconds));
  }
  // Changes the status only while this session's generation is current, so a superseded session never
  // overwrites the status of the one that replaced it.
  void update_status(const std::function<void(DeviceLinkStatus&)>& change) {
    (void)link_->update_status_for(generation_, change);
  }

 private:
  // Each returns false when the session ends.
  awaitable<bool> round();
  awaitable<std::variant<std::string, BackendCallError>> register_device(const LinkPrincipal& principal);
  void store_registration(const LinkPrincipal& principal, const std::string& device_id);
  awaitable<LinkOutcome> connect_and_run(const LinkPrincipal& principal, const std::string& device_id);
  awaitable<bool> apply(const LinkOutcome& outcome, const LinkPrincipal& principal);
  awaitable<bool> wait_reconnect_backoff(const std::string& message);
  bool registration_revoked(const LinkPrincipal& principal) const;

  std::shared_ptr<DeviceLinkShared> link_;
  const std::uint64_t generation_;
  std::uint32_t attempt_ = 0;
};

// --- the session -------------------------------------------------------------------------------------

awaitable<void> LinkSession::run() {
  for (;;) {
    const bool again = co_await round();
    if (!again) co_return;
  }
}

bool LinkSession::registration_revoked(const LinkPrincipal& principal) const {
  const auto key = registration_key(principal.backend_url, principal.user_id);
  const auto settings = link_->settings();
  auto found = settings.registrations.find(key);
  return found != settings.registrations.end() && found->second.revoked;
}

awaitable<bool> LinkSession::round() {
  if (!current()) co_return false;
  PrincipalCopy copy{clone_link_principal(*link_)};
  auto& principal = copy.principal;
  if (!principal) co_return false;
  if (registration_revoked(*principal)) {
    if (current()) set_link_revoked(*link_);
    co_return false;
  }

  auto device_id = link_->cached_device_id(generation_);
  if (!device_id) {
    update_status([](DeviceLinkStatus& s) { s.state = DeviceLinkState::registering; });
    auto registered = co_await register_device(*principal);
    if (auto* error = std::get_if<BackendCallError>(&registered)) {
      std::string message = describe_registration_failure(*error);
      if (std::holds_alternative<backend_call::Unauthorized>(*error)) {
        if (current()) set_link_unauthorized(*link_, std::move(message));
        co_return false;
      }
      if (std::holds_alternative<backend_call::NotOffered>(*error)) {
        update_status([&](DeviceLinkStatus& s) {
          s.state = DeviceLinkState::unsupported;
          s.last_error = std::move(message);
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
  auto registered =
      co_await asio::co_spawn(link_->network_executor(), std::move(request), asio::use_awaitable);
  co_return registered;
}

void LinkSession::store_registration(const LinkPrincipal& principal, const std::string& device_id) {
  const auto key = registration_key(principal.backend_url, principal.user_id);
  const auto name = link_->descriptor().name;
  auto saved = link_->change_settings([&](DeviceLinkSettings& settings) {
    settings.registrations[key] = DeviceRegistration{device_id, name, false};
  });
  if (!saved) log_line(saved.error().text);
  link_->cache_registration(generation_, device_id);
}

awaitable<LinkOutcome> LinkSession::connect_and_run(const LinkPrincipal& principal,
                                                    const std::string& device_id) {
  auto url = link_socket_url(principal.origin, device_id);
  if (!url) co_return LinkOutcome::failed(url.error().text);
  std::string authorization = "Bearer " + principal.access_token;
  if (!platform::is_valid_header_value(authorization))
    co_return LinkOutcome::failed(std::string(kTokenUnusableText));

  platform::WebSocketOpenRequest request;
  request.url = std::move(*url);
  request.headers.push_back({"authorization", std::move(authorization), true});
  request.open_limit = kLinkRequestLimit;

  if (!current()) co_return LinkOutcome::stopped();
  using namespace asio::experimental::awaitable_operators;
  auto open = platform::open_websocket(std::move(request));
  auto superseded = link_->wait_generation_change(generation_);
  auto opened = co_await (std::move(superseded) || std::move(open));
  if (opened.index() == 0) co_return LinkOutcome::stopped();
  auto result = std::get<1>(std::move(opened));
  if (auto* failure = std::get_if<platform::WebSocketOpenFailure>(&result)) {
    switch (failure->kind) {
      case platform::WebSocketOpenFailure::Kind::refused:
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
  LinkConnection connection(*this, std::move(socket), co_await asio::this_coro::executor);
  LinkOutcome outcome;
  try {
    outcome = co_await connection.run();
  } catch (...) {
    link_->release_outbound(generation_);
    throw;
  }
  // A newer generation's channel stays attached; only this session's own is let go.
  link_->release_outbound(generation_);
  co_return outcome;
}

awaitable<bool> LinkSession::apply(const LinkOutcome& outcome, const LinkPrincipal& principal) {
  switch (outcome.kind) {
    case LinkOutcome::Kind::stopped:
      co_return false;
    case LinkOutcome::Kind::rejected:
      if (outcome.http_status == 401) {
        if (current()) {
          set_link_unauthorized(
              *link_, describe_registration_failure(BackendCallError(backend_call::Unauthorized{})));
        }
      } else {
        mark_registration_revoked(*link_, principal);
        if (current()) set_link_revoked(*link_);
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
      if (current()) set_link_offline(*link_, std::string(kBackendRestartText), 0, std::nullopt);
      co_return true;
    case kCloseSuperseded:
      if (current()) set_link_superseded(*link_);
      co_return false;
    case kCloseRevoked:
      mark_registration_revoked(*link_, principal);
      if (current()) set_link_revoked(*link_);
      co_return false;
    default:
      break;
  }
  attempt_ = saturating_increment(attempt_);
  std::string_view message = kLinkClosedText;
  if (outcome.close_code == kCloseNoHeartbeat) message = kNoHeartbeatText;
  if (outcome.close_code == kCloseProtocolError) message = kFrameRejectedText;
  const std::string text(message);
  auto awaited = co_await wait_reconnect_backoff(text);
  co_return awaited;
}

awaitable<bool> LinkSession::wait_reconnect_backoff(const std::string& message) {
  const auto& timings = link_->timings();
  const std::uint64_t seed = timings.backoff_seed ? *timings.backoff_seed : backoff_seed(read_unix_nanos());
  const std::uint64_t delay_millis = reconnect_delay_millis(attempt_, seed);
  const auto scaled = std::chrono::milliseconds(
      static_cast<std::int64_t>(static_cast<double>(delay_millis) * timings.backoff_scale));
  const std::uint64_t next_attempt_at = now_unix_millis() + static_cast<std::uint64_t>(scaled.count());
  if (!current()) co_return false;
  set_link_offline(*link_, message, attempt_, next_attempt_at);

  asio::steady_timer delay(co_await asio::this_coro::executor, scaled);
  using namespace asio::experimental::awaitable_operators;
  auto waited = co_await (link_->wait_generation_change(generation_) ||
                          delay.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (waited.index() == 0) co_return false;
  co_return current();
}

// --- the connection ----------------------------------------------------------------------------------

LinkConnection::LinkConnection(LinkSession& session, std::shared_ptr<WebSocketConnection> socket,
                               asio::any_io_executor ex)
    : session_(session),
      link_(session.link()),
      socket_(std::move(socket)),
      ex_(ex),
      heartbeat_(ex),
      welcome_deadline_(ex),
      rotation_(static_cast<std::uint32_t>(Clock::now().time_since_epoch().count())) {}

void LinkConnection::restart_heartbeats(std::chrono::milliseconds period) {
  // A periodic tick whose first one is due at once and taken at once: the next is one period away.
  heartbeat_period_ = period;
  next_heartbeat_ = Clock::now() + period;
  heartbeat_.expires_at(next_heartbeat_);
}

awaitable<LinkOutcome> LinkConnection::run() {
  std::optional<LinkOutcome> outcome;
  std::exception_ptr failure;
  try {
    outcome = co_await run_open();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await stop_invocations();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*outcome);
}

awaitable<void> LinkConnection::stop_invocations() {
  auto work = std::exchange(invocations_, nullptr);
  if (!work) co_return;
  work->stop();
  // A cancellation that ended the connection must not cut this wait short: the task may still be
  // saving, and the session waits for it before it links again or ends.
  co_await asio::this_coro::reset_cancellation_state();
  auto [ec] = co_await work->async_wait_finished(asio::as_tuple(asio::use_awaitable));
  if (ec) log_line("stopped waiting for an invocation being answered: " + ec.message());
}

awaitable<LinkOutcome> LinkConnection::run_open() {
  outbound::Hello hello;
  hello.protocol = 1;
  hello.installation_id = link_.installation_id();
  hello.device = link_.descriptor();
  hello.capabilities = build_capabilities(link_);
  auto text = encode_device_frame(hello);
  if (!text) co_return LinkOutcome::failed(text.error().text);
  auto sent = co_await socket_->send_text(std::move(*text));
  if (!sent) {
    std::vector<turn::Event> none;
    auto outcome =
        co_await close_behind(LinkOutcome::write_failure("could not send hello: " + sent.error().text), none);
    co_return outcome;
  }

  outbound_ = link_.open_outbound(session_.generation());
  restart_heartbeats(link_.timings().heartbeat_period);
  welcome_deadline_.expires_after(link_.timings().welcome_deadline);

  while (true) {
    auto events = co_await next_turn();
    if (events.empty()) {
      // Every wait was cancelled from outside: the session itself is being torn down.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return LinkOutcome::stopped();
    }
    std::optional<DeviceFrame> popped;
    for (auto& event : events) {
      if (auto* outbound = std::get_if<turn::Outbound>(&event); outbound && outbound->frame) {
        popped = outbound->frame;
      }
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
      auto outcome = co_await handle(events[i], popped);
      if (!outcome) continue;
      if (outcome->write_failed) {
        std::vector<turn::Event> rest(
            std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(i) + 1),
            std::make_move_iterator(events.end()));
        auto settled = co_await close_behind(std::move(*outcome), rest);
        co_return settled;
      }
      co_return std::move(*outcome);
    }
  }
}

awaitable<turn::Event> LinkConnection::watch_generation() {
  try {
    co_await link_.wait_generation_change(session_.generation());
    co_return turn::GenerationChanged{};
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) co_return turn::Cancelled{};
    co_return turn::BranchFailed{e.what()};
  }
}

awaitable<turn::Event> LinkConnection::watch_timer(asio::steady_timer& timer, turn::Event when_due) {
  try {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return turn::Cancelled{};
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) co_return turn::Cancelled{};
    co_return turn::BranchFailed{e.what()};
  }
  co_return when_due;
}

awaitable<turn::Event> LinkConnection::watch_outbound() {
  try {
    auto frame = co_await outbound_.receive();
    turn::Outbound received;
    received.frame = std::move(frame);
    co_return received;
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) co_return turn::Cancelled{};
    co_return turn::BranchFailed{e.what()};
  }
}

awaitable<turn::Event> LinkConnection::watch_socket() {
  try {
    WebSocketMessage message = co_await socket_->next_message();
    co_return message;
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) co_return turn::Cancelled{};
    co_return turn::BranchFailed{e.what()};
  }
}

awaitable<turn::Event> LinkConnection::watch_replies() {
  try {
    auto work = invocations_;
    co_await work->async_wait_answer(asio::use_awaitable);
    co_return turn::RepliesReady{};
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) co_return turn::Cancelled{};
    co_return turn::BranchFailed{e.what()};
  }
}

// Waits for the first of the connection's waits and returns what completed, in completion order: a wait
// that finished while the others were being cancelled still delivers its message or frame, so nothing
// taken from the socket or the outbound channel is lost. The order in which the waits start rotates at
// random, so that no source of work can starve the others when several are ready at once.
awaitable<std::vector<turn::Event>> LinkConnection::next_turn() {
  using Op = decltype(asio::co_spawn(ex_, std::declval<awaitable<turn::Event>>(), asio::deferred));
  std::vector<Op> ops;
  ops.push_back(asio::co_spawn(ex_, watch_generation(), asio::deferred));
  if (!welcomed_) {
    ops.push_back(
        asio::co_spawn(ex_, watch_timer(welcome_deadline_, turn::WelcomeExpired{}), asio::deferred));
  } else {
    ops.push_back(asio::co_spawn(ex_, watch_outbound(), asio::deferred));
    ops.push_back(asio::co_spawn(ex_, watch_timer(heartbeat_, turn::HeartbeatDue{}), asio::deferred));
  }
  ops.push_back(asio::co_spawn(ex_, watch_socket(), asio::deferred));
  if (invocations_) ops.push_back(asio::co_spawn(ex_, watch_replies(), asio::deferred));
  std::rotate(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(rotation_() % ops.size()), ops.end());

  auto [order, exceptions, results] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  std::vector<turn::Event> events;
  for (std::size_t index : order) {
    if (exceptions[index]) {
      // A wait cancelled before it began ends with the cancellation instead of its own result.
      try {
        std::rethrow_exception(exceptions[index]);
      } catch (const boost::system::system_error& e) {
        if (!is_cancellation(e)) events.push_back(turn::BranchFailed{e.what()});
      } catch (...) {
        events.push_back(turn::BranchFailed{describe_current_exception()});
      }
      continue;
    }
    if (!std::holds_alternative<turn::Cancelled>(results[index])) events.push_back(std::move(results[index]));
  }
  co_return events;
}

awaitable<std::optional<LinkOutcome>> LinkConnection::handle(turn::Event& event,
                                                             std::optional<DeviceFrame>& popped) {
  if (std::holds_alternative<turn::GenerationChanged>(event)) {
    auto awaited = co_await flush_and_close(popped);
    co_return awaited;
  }
  if (std::holds_alternative<turn::WelcomeExpired>(event)) {
    (void)co_await socket_->close(std::nullopt, "");
    co_return LinkOutcome::failed(std::string(kNoWelcomeText));
  }
  if (std::holds_alternative<turn::HeartbeatDue>(event)) {
    // Missed ticks follow one another, each a period after the one before.
    next_heartbeat_ += heartbeat_period_;
    heartbeat_.expires_at(next_heartbeat_);
    auto awaited = co_await send_heartbeat();
    co_return awaited;
  }
  if (std::holds_alternative<turn::RepliesReady>(event)) {
    auto awaited = co_await send_replies();
    co_return awaited;
  }
  if (auto* outbound = std::get_if<turn::Outbound>(&event)) {
    popped.reset();
    if (!outbound->frame) {
      // The restart that superseded this session drops the sender first: that ends the session the
      // same way as the generation change it announces next.
      if (!session_.current()) {
        auto awaited = co_await flush_and_close(popped);
        co_return awaited;
      }
      co_return LinkOutcome::failed(std::string(kChannelClosedText));
    }
    auto awaited = co_await push_frame(*outbound->frame);
    co_return awaited;
  }
  if (auto* message = std::get_if<WebSocketMessage>(&event)) {
    auto awaited = co_await handle_message(*message);
    co_return awaited;
  }
  if (auto* failed = std::get_if<turn::BranchFailed>(&event)) co_return LinkOutcome::failed(failed->text);
  co_return std::nullopt;
}

awaitable<std::optional<LinkOutcome>> LinkConnection::handle_message(const WebSocketMessage& message) {
  switch (message.kind) {
    case WebSocketMessage::Kind::ended:
      co_return LinkOutcome::closed(std::nullopt);
    case WebSocketMessage::Kind::error:
      co_return LinkOutcome::failed("link read failed: " + message.data);
    case WebSocketMessage::Kind::close:
      co_return LinkOutcome::closed(message.close_code);
    case WebSocketMessage::Kind::binary: {
      auto awaited = co_await close_for_protocol_error();
      co_return awaited;
    }
    case WebSocketMessage::Kind::text:
      break;
  }
  auto frame = decode_cloud_frame(message.data);
  if (!frame) {
    log_line(frame.error().text);
    auto awaited = co_await close_for_protocol_error();
    co_return awaited;
  }
  auto outcome = co_await handle_frame(*frame);
  if (outcome) co_return outcome;
  if (pending_period_seconds_) {
    restart_heartbeats(session_.link_seconds(*pending_period_seconds_));
    pending_period_seconds_.reset();
  }
  co_return std::nullopt;
}

awaitable<LinkOutcome> LinkConnection::close_for_protocol_error() {
  // The link ends here whether or not the backend takes the close.
  ignore_result(co_await socket_->close(kCloseProtocolError, std::string(kReasonProtocolError)));
  co_return LinkOutcome::closed(kCloseProtocolError);
}

// A write failed: the outcome is the backend's close when the reader holds one (in this turn's events,
// or arriving within a moment), and the write's own failure otherwise. Messages read on the way are
// dropped, except acknowledgements, which still take their events out of the replay queue.
awaitable<LinkOutcome> LinkConnection::close_behind(LinkOutcome failure, std::vector<turn::Event>& rest) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<WebSocketMessage> message;
  for (auto& event : rest) {
    if (auto* taken = std::get_if<WebSocketMessage>(&event)) message = std::move(*taken);
  }
  asio::steady_timer limit(ex_, kCloseBehindWriteLimit);
  while (true) {
    if (!message) {
      auto next = co_await (socket_->next_message() || limit.async_wait(asio::use_awaitable));
      if (next.index() == 1) co_return failure;
      message = std::move(std::get<0>(next));
    }
    switch (message->kind) {
      case WebSocketMessage::Kind::close:
        co_return LinkOutcome::closed(message->close_code);
      case WebSocketMessage::Kind::ended:
        co_return LinkOutcome::closed(std::nullopt);
      case WebSocketMessage::Kind::error:
        co_return failure;
      case WebSocketMessage::Kind::text:
        if (auto frame = decode_cloud_frame(message->data)) {
          if (auto* ack = std::get_if<inbound::EventAck>(&*frame)) acknowledge(link_, *ack);
        }
        break;
      case WebSocketMessage::Kind::binary:
        break;
    }
    message.reset();
  }
}

awaitable<std::optional<LinkOutcome>> LinkConnection::handle_frame(const CloudFrame& frame) {
  if (auto* welcome = std::get_if<inbound::Welcome>(&frame)) {
    auto awaited = co_await handle_welcome(*welcome);
    co_return awaited;
  }
  if (auto* invoke = std::get_if<inbound::Invoke>(&frame)) {
    if (!welcomed_) co_return LinkOutcome::failed(std::string(kInvokeBeforeWelcomeText));
    if (!session_.current()) co_return LinkOutcome::stopped();
    if (!invocations_) {
      invocations_ = std::make_shared<InvocationWork>();
      asio::co_spawn(ex_, run_invocation_task(session_.shared(), invocations_), asio::detached);
    }
    const std::uint64_t arrived_at = session_.now_unix_millis();
    invocations_->add(InvocationWork::Waiting{*invoke, arrived_at});
    co_return std::nullopt;
  }
  if (auto* revoked = std::get_if<inbound::Revoked>(&frame)) {
    // A revocation takes effect through its close code or a refused upgrade; this frame only tells why.
    log_line("this device was revoked: " + revoked->reason);
    co_return std::nullopt;
  }
  if (auto* ack = std::get_if<inbound::EventAck>(&frame)) acknowledge(link_, *ack);
  co_return std::nullopt;
}

awaitable<std::optional<LinkOutcome>> LinkConnection::handle_welcome(const inbound::Welcome& welcome) {
  if (welcomed_) co_return LinkOutcome::failed(std::string(kSecondWelcomeText));
  co_await link_.principal_lock().async_lock(asio::use_awaitable);
  bool same_account = false;
  {
    const auto principal = clone_link_principal(link_);
    same_account = principal && principal->user_id == welcome.user_id;
  }
  link_.principal_lock().unlock();
  if (!same_account) {
    (void)co_await socket_->close(std::nullopt, "");
    co_return LinkOutcome::failed(std::string(kOtherAccountText));
  }

  welcomed_ = true;
  pending_period_seconds_ = heartbeat_period_seconds(welcome.heartbeat_seconds, welcome.stale_after_seconds);
  const std::uint64_t now = session_.now_unix_millis();
  const bool terminals = link_.terminals_enabled();
  session_.update_status([&](DeviceLinkStatus& s) {
    s.state = DeviceLinkState::online;
    s.device_id = welcome.device_id;
    s.user_id = welcome.user_id;
    s.connected_at = now;
    s.last_heartbeat_at = now;
    s.next_attempt_at.reset();
    s.attempt = 0;
    s.last_error.reset();
    s.terminals = terminals;
  });
  // The frames go through this session's own outbound channel, so a frame queued for a binding that
  // has since been replaced never reaches this link.
  replay_queued_events(link_, [this](DeviceFrame frame) {
    return link_.send_to_link(std::move(frame), session_.generation());
  });
  co_return std::nullopt;
}

awaitable<std::optional<LinkOutcome>> LinkConnection::send_heartbeat() {
  auto text = encode_device_frame(outbound::Heartbeat{session_.now_unix_millis()});
  if (!text) co_return LinkOutcome::failed(text.error().text);
  auto sent = co_await socket_->send_text(std::move(*text));
  if (!sent) co_return LinkOutcome::write_failure("heartbeat failed: " + sent.error().text);
  const std::uint64_t at = session_.now_unix_millis();
  session_.update_status([at](DeviceLinkStatus& s) { s.last_heartbeat_at = at; });
  co_return std::nullopt;
}

awaitable<std::optional<LinkOutcome>> LinkConnection::push_frame(const DeviceFrame& frame) {
  auto text = encode_device_frame(frame);
  if (!text) co_return LinkOutcome::failed(text.error().text);
  auto sent = co_await socket_->send_text(std::move(*text));
  if (!sent) co_return LinkOutcome::write_failure("could not push a frame: " + sent.error().text);
  co_return std::nullopt;
}

awaitable<std::optional<LinkOutcome>> LinkConnection::send_replies() {
  auto work = invocations_;
  for (;;) {
    auto reply = work->take_answer();
    if (!reply) co_return std::nullopt;
    if (!*reply) co_return LinkOutcome::failed(reply->error().text);
    auto sent = co_await socket_->send_text(std::move(**reply));
    if (!sent) co_return LinkOutcome::write_failure("could not reply: " + sent.error().text);
  }
}

// A frame that cannot be encoded or sent is skipped: the link is closing, and the rest still matter.
awaitable<void> LinkConnection::flush_one(const DeviceFrame& frame) {
  auto text = encode_device_frame(frame);
  if (text) (void)co_await socket_->send_text(std::move(*text));
}

awaitable<LinkOutcome> LinkConnection::flush_and_close(std::optional<DeviceFrame>& popped) {
  // The restart already detached this channel, so no frame can enter it any more: what is queued is
  // all there is, and the backend gets it before it learns that this device moves on.
  if (popped) co_await flush_one(*popped);
  popped.reset();
  while (auto frame = outbound_.try_receive()) co_await flush_one(*frame);
  outbound_ = OutboundReceiver();
  // The session is over whether or not the backend takes the close.
  ignore_result(co_await socket_->close(kCloseNormal, std::string(kReasonTransition)));
  co_return LinkOutcome::stopped();
}

// `link` belongs to the caller's frame, which waits for this one to end.
awaitable<void> run_on_strand(const std::shared_ptr<DeviceLinkShared>& link, std::uint64_t generation) {
  LinkSession session(link, generation);
  co_await session.run();
}

}  // namespace

awaitable<void> run_device_link_session(std::shared_ptr<DeviceLinkShared> link, std::uint64_t generation) {
  try {
    // The session's waits race one another; a strand keeps their completions from running in parallel.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto session = run_on_strand(link, generation);
    co_await asio::co_spawn(strand, std::move(session), asio::use_awaitable);
  } catch (...) {
    log_line("the link session ended unexpectedly: " + describe_current_exception());
  }
}

void mark_registration_revoked(DeviceLinkShared& link, const LinkPrincipal& principal) {
  const auto key = registration_key(principal.backend_url, principal.user_id);
  const auto settings = link.settings();
  if (settings.registrations.contains(key)) {
    auto saved = link.change_settings([&](DeviceLinkSettings& changed) {
      auto found = changed.registrations.find(key);
      if (found != changed.registrations.end()) found->second.revoked = true;
    });
    if (!saved) log_line(saved.error().text);
  }
  link.forget_cached_device_id();
}

}  // namespace zentravo::device_link

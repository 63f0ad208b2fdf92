#include "shell/oauth_loopback.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <string>
#include <system_error>
#include <variant>

#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "platform/os/sys.hpp"
#include "platform/os/tcp_listener.hpp"
#include "platform/os/thread_name.hpp"
#include "shell/shutdown.hpp"

namespace zentravo::shell {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kCallbackPath = "/auth/callback";
// The most of a request that is looked at: its first line has to fit.
constexpr std::size_t kRequestBytes = 8192;
// How long a client that has its answer gets to close its side before the connection is dropped.
constexpr auto kCloseLimit = 1s;
// A failed accept (out of descriptors, say) is retried after this, so the loop does not spin on it.
constexpr auto kAcceptRetry = 50ms;

constexpr std::string_view kSignedInPage =
    R"(<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Zentravo</title><style>)"
    R"(body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;)"
    R"(background:#14161D;color:#fff;font:15px system-ui,sans-serif}main{text-align:center})"
    R"(p{color:rgba(255,255,255,.6)}</style></head><body><main><h1>Signed in</h1>)"
    R"(<p>You can close this tab and return to Zentravo.</p></main>)"
    R"(<script>setTimeout(function(){window.close()},800)</script></body></html>)";
constexpr std::string_view kNotFoundPage = "<!doctype html><html><body>Not found</body></html>";
static_assert(kSignedInPage.size() == 466);
static_assert(kNotFoundPage.size() == 50);

std::string html_response(std::string_view status, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// Text from bytes that may not be UTF-8: each ill-formed sequence (a bad byte, or the longest start of a
// sequence that breaks off) becomes one U+FFFD. The scalar decoder reads each bad byte on its own, which
// would turn a cut-off sequence into several replacement characters.
std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Sequence sequence = utf8_sequence_at(bytes, i);
    if (sequence.valid) {
      out.append(bytes.substr(i, sequence.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += sequence.length;
  }
  return out;
}

// The second word of the first line, "/" when there is none.
std::string request_target(std::string_view text) {
  const auto feed = text.find('\n');
  std::string_view line = text.substr(0, feed);
  if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  std::size_t words = 0;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t at = 0; at <= line.size();) {
    const Utf8Scalar scalar = at < line.size() ? decode_utf8_at(line, at) : Utf8Scalar{U' ', 1, true};
    const bool space = scalar.valid && is_white_space(scalar.value);
    if (!space && !in_word) {
      in_word = true;
      start = at;
    } else if (space && in_word) {
      in_word = false;
      if (++words == 2) return std::string(line.substr(start, at - start));
    }
    at += scalar.length;
  }
  return "/";
}

// The method and the protocol version do not matter, and neither does anything after the path but a
// query.
bool is_callback_target(std::string_view target) {
  return target == kCallbackPath ||
         (target.starts_with(kCallbackPath) && target.substr(kCallbackPath.size()).starts_with('?'));
}

// The request's bytes up to and with its first line feed, as many as fit, or what came before the
// client ended its side or the time ran out. Nothing when nothing came or the connection failed: a
// request line that a reset cut short is not trusted with a sign-in. One deadline covers every read,
// so a client that trickles bytes holds the listener no longer than one that sends none.
asio::awaitable<std::optional<std::string>> read_request_line(tcp::socket& socket,
                                                              std::chrono::milliseconds limit) {
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(limit);
  std::string bytes(kRequestBytes, '\0');
  std::size_t used = 0;
  while (used < bytes.size()) {
    auto outcome =
        co_await (socket.async_read_some(asio::buffer(bytes.data() + used, bytes.size() - used), kUseTuple) ||
                  timer.async_wait(kUseTuple));
    if (outcome.index() == 1) break;
    auto [error, count] = std::get<0>(outcome);
    if (error == asio::error::eof) break;
    if (error) co_return std::nullopt;
    const bool line_ended = std::string_view(bytes.data() + used, count).find('\n') != std::string_view::npos;
    used += count;
    if (line_ended) break;
  }
  if (used == 0) co_return std::nullopt;
  bytes.resize(used);
  co_return bytes;
}

// Bytes of the request that were never read would make the close reset the connection, and a reset can
// destroy the answer before the browser has read it: so the answer's end is sent first and the client
// gets a moment to close its side.
asio::awaitable<void> close_after_client(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(kCloseLimit);
  std::array<char, 1024> scratch;
  for (;;) {
    auto outcome =
        co_await (socket.async_read_some(asio::buffer(scratch), kUseTuple) || timer.async_wait(kUseTuple));
    if (outcome.index() == 1) break;
    auto [error, count] = std::get<0>(outcome);
    if (error) break;
  }
  socket.close(ignored);
}

std::string failure_text(const std::error_code& code, const char* what) {
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    return os_error_text(code.value());
  return what;
}

}  // namespace

// The listener's socket and the loop that serves it; the thread "oauth-loopback" runs it.
class LoopbackState::Server {
 public:
  // Throws boost::system::system_error when the socket cannot be taken over.
  Server(platform::UniqueFd listener, std::weak_ptr<platform::App> app, std::uint16_t port,
         std::chrono::milliseconds request_limit)
      : acceptor_(io_), app_(std::move(app)), port_(port), request_limit_(request_limit) {
    acceptor_.assign(tcp::v4(), listener.get());
    ignore_result(listener.release(), "the acceptor owns the descriptor now");
    acceptor_.non_blocking(true);
  }

  // The thread's body: serves until `stop`.
  void run() {
    platform::name_current_thread("oauth-loopback");
    try {
      asio::co_spawn(io_, serve(), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
      io_.run();
    } catch (const std::exception& e) {
      log_problem("desktop", std::string("the OAuth loopback listener stopped: ") + e.what());
    } catch (...) {
      log_problem("desktop", "the OAuth loopback listener stopped");
    }
    std::lock_guard guard(progress_lock_);
    ended_ = true;
    progress_.notify_all();
  }

  // Any thread; also before `run` has begun.
  void stop() { io_.stop(); }

  bool wait_ended(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(progress_lock_);
    return progress_.wait_until(lock, deadline, [&] { return ended_; });
  }

 private:
  asio::awaitable<void> serve() {
    asio::steady_timer retry(io_);
    for (;;) {
      if (auto accepted = co_await accept_one()) {
        tcp::socket socket(io_);
        boost::system::error_code assigned;
        socket.assign(tcp::v4(), accepted->get(), assigned);
        if (assigned) continue;
        ignore_result(accepted->release(), "the socket owns the descriptor now");
        try {
          co_await answer(socket);
        } catch (const std::exception&) {
          // One connection's failure is that connection's end, never the listener's.
        }
        continue;
      }
      if (stopping_) co_return;
      retry.expires_after(kAcceptRetry);
      co_await retry.async_wait(kUseTuple);
    }
  }

  // The next connection; nothing when accepting failed or nobody was there after all.
  asio::awaitable<std::optional<platform::UniqueFd>> accept_one() {
    auto [waited] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, kUseTuple);
    if (waited) {
      stopping_ = waited == asio::error::operation_aborted;
      co_return std::nullopt;
    }
    // accept4 makes the connection close-on-exec, which Asio's own accept does not: an agent started
    // meanwhile must not inherit it.
    auto accepted = platform::sys::accept(acceptor_.native_handle(), platform::sys::Blocking::non_blocking);
    if (accepted) co_return std::move(*accepted);
    co_return std::nullopt;
  }

  asio::awaitable<void> answer(tcp::socket& socket) {
    auto request = co_await read_request_line(socket, request_limit_);
    if (!request) co_return;
    const std::string target = request_target(decode_lossy(*request));
    const bool callback = is_callback_target(target);
    const std::string reply =
        callback ? html_response("200 OK", kSignedInPage) : html_response("404 Not Found", kNotFoundPage);
    asio::steady_timer timer(socket.get_executor());
    timer.expires_after(request_limit_);
    // A failed write is no reason to keep the sign-in from the front end.
    co_await (asio::async_write(socket, asio::buffer(reply), kUseTuple) || timer.async_wait(kUseTuple));
    if (callback) announce(target);
    co_await close_after_client(socket);
  }

  void announce(const std::string& target) {
    std::string payload;
    JsonObjectWriter callback(payload);
    callback.string("url", "http://127.0.0.1:" + std::to_string(port_) + target);
    callback.close();
    try {
      if (auto app = app_.lock()) app->emit_json(kOAuthCallbackEvent, payload);
    } catch (const std::exception&) {
      // A front end that cannot take the event misses this sign-in; the listener goes on.
    }
  }

  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::weak_ptr<platform::App> app_;
  std::uint16_t port_;
  std::chrono::milliseconds request_limit_;
  bool stopping_ = false;  // the listener's thread only
  std::mutex progress_lock_;
  std::condition_variable progress_;
  bool ended_ = false;
};

LoopbackState::LoopbackState(LoopbackOptions options) : options_(std::move(options)) {}

LoopbackState::~LoopbackState() {
  request_stop();
  if (!thread_.joinable()) return;
  // The listener's own thread can drop the last reference while it announces a sign-in; it ends by
  // itself once the stop above has reached its loop.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

Result<std::uint16_t> LoopbackState::start(std::weak_ptr<platform::App> app) {
  platform::UniqueFd listener;
  std::uint16_t port = 0;
  {
    std::lock_guard guard(port_lock_);
    if (port_) return *port_;
    auto bound = platform::bind_loopback_listener();
    if (!bound) return fail("bind 127.0.0.1: " + bound.error().text);
    auto local = platform::local_port(bound->get());
    if (!local) return fail("local_addr: " + local.error().text);
    port_ = *local;
    port = *local;
    listener = std::move(*bound);
  }
  std::optional<std::string> failure;
  {
    std::lock_guard guard(thread_lock_);
    try {
      auto server =
          std::make_shared<Server>(std::move(listener), std::move(app), port, options_.request_limit);
      auto body = [server] { server->run(); };
      thread_ = options_.start_thread ? options_.start_thread(body) : std::jthread(body);
      server_ = std::move(server);
    } catch (const boost::system::system_error& e) {
      failure = failure_text(std::error_code(e.code()), e.what());
    } catch (const std::system_error& e) {
      failure = failure_text(e.code(), e.what());
    }
  }
  if (failure) {
    // Kept, the port would be answered to every later call with nothing listening behind it.
    std::lock_guard guard(port_lock_);
    if (port_ == port) port_.reset();
    return fail("spawn: " + *failure);
  }
  return port;
}

std::optional<std::uint16_t> LoopbackState::port() const {
  std::lock_guard guard(port_lock_);
  return port_;
}

void LoopbackState::request_stop() {
  std::lock_guard guard(thread_lock_);
  if (server_) server_->stop();
}

bool LoopbackState::join_until(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<Server> server;
  {
    std::lock_guard guard(thread_lock_);
    server = server_;
  }
  if (server && !server->wait_ended(deadline)) return false;
  std::lock_guard guard(thread_lock_);
  if (thread_.joinable()) thread_.join();
  return true;
}

void oauth_loopback_start(platform::Invocation& call, LoopbackState& state) {
  auto port = state.start(call.app);
  if (!port) return call.resolver.reject(port.error().text);
  call.resolver.resolve_json(std::to_string(*port));
}

void add_oauth_loopback_stop(const std::shared_ptr<LoopbackState>& state, ShutdownPlan& plan) {
  plan.add(StopPhase::signal, "stop the OAuth loopback listener", [state](ShutdownDeadline) {
    state->request_stop();
    return true;
  });
  plan.add(StopPhase::join, "join the OAuth loopback listener",
           [state](ShutdownDeadline deadline) { return state->join_until(deadline); });
}

}  // namespace zentravo::shell

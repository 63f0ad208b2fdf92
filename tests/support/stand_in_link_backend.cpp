/*
 * Runs an HTTP and WebSocket server on one Asio thread that answers from scripts set by test code
 * and records what arrives. A connection passes from an accept loop through an optional TLS
 * handshake to the HTTP loop, which either answers from the route table or hands the stream to the
 * upgrade path. An accepted upgrade becomes a peer with two coroutines, one reading frames and one
 * carrying out queued steps. Scripts and records are shared with the test's threads under one
 * mutex, and user callbacks run after it is released. Shutdown stops the context and joins the
 * thread before members are destroyed.
 */
#include "support/stand_in_link_backend.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <thread>

namespace zentravo::testing {

struct StandInLinkBackend::Impl {
  using tcp = boost::asio::ip::tcp;
  template <class T>
  using Awaitable = boost::asio::awaitable<T>;
  // Makes a failed operation return its error code in the result tuple instead of throwing, so the
  // coroutines can test `ec` and end with `co_return`.
  static constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  // A template so that plain TCP and TLS streams share this code; the non-template base lets
  // `peers_` hold both kinds.
  template <class Stream>
  class Peer final : public LinkPeer, public std::enable_shared_from_this<Peer<Stream>> {
   public:
    Peer(Stream stream, RecordedRequest upgrade, Impl& owner)
        : LinkPeer(std::move(upgrade)), ws(std::move(stream)), owner_(owner) {}

    boost::beast::websocket::stream<Stream> ws;

    Awaitable<void> read_loop() {
      // Keeps the peer alive while this coroutine is suspended.
      auto self = this->shared_from_this();
      for (;;) {
        // A new buffer per message: a shared one would carry the bytes of the previous message
        // into the next `data`.
        boost::beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, kAsTuple);
        (void)n;
        LinkFrame frame;
        if (!ec) {
          frame.kind = ws.got_text() ? LinkFrame::Kind::text : LinkFrame::Kind::binary;
          frame.data = boost::beast::buffers_to_string(buffer.data());
        } else if (ec == boost::beast::websocket::error::closed) {
          frame.kind = LinkFrame::Kind::close;
          frame.data = std::string(ws.reason().reason.data(), ws.reason().reason.size());
          if (ws.reason().code != boost::beast::websocket::close_code::none)
            frame.close_code = static_cast<std::uint16_t>(ws.reason().code);
        }
        // Recorded before the script runs, so a script that looks at `frames()` finds this frame
        // there. An error of either sort marks the record as the last one.
        record(frame, static_cast<bool>(ec));
        if (auto script = owner_.frame_script(); script && frame.kind != LinkFrame::Kind::ended)
          script(*this, frame);
        if (ec) co_return;
      }
    }

   protected:
    // May be called from any thread. Posting moves the work to the context's thread, which is why
    // `steps_` and `running_` need no lock, and one caller's steps keep their order.
    void enqueue(Step step) override {
      boost::asio::post(owner_.context_, [self = this->shared_from_this(), step = std::move(step)]() mutable {
        self->steps_.push_back(std::move(step));
        // The running coroutine checks the queue again after each step and will find this one. A
        // second coroutine could overlap two writes on one stream, which Beast forbids.
        if (self->running_) return;
        self->running_ = true;
        boost::asio::co_spawn(self->owner_.context_, self->run_steps(), boost::asio::detached);
      });
    }

   private:
    // Carries out steps until the queue is empty. Results of writes and closes are discarded, so a
    // step on a connection that is already over fails quietly and the next one is taken.
    Awaitable<void> run_steps() {
      auto self = this->shared_from_this();
      while (!steps_.empty()) {
        // The local copy owns the bytes that the write below refers to, so it has to live until
        // that write completes.
        Step step = std::move(steps_.front());
        steps_.pop_front();
        // The pause counts from when the step is taken, not when it was queued: steps with pauses
        // of 100 ms and 50 ms run at least 100 ms and 150 ms after the first was taken.
        if (step.after.count() > 0) {
          boost::asio::steady_timer pause(owner_.context_, step.after);
          co_await pause.async_wait(kAsTuple);
        }
        switch (step.kind) {
          case Step::Kind::text:
          case Step::Kind::binary: {
            // Sets the type of the next message, so it must come before the write.
            ws.text(step.kind == Step::Kind::text);
            co_await ws.async_write(boost::asio::buffer(step.data), kAsTuple);
            break;
          }
          case Step::Kind::close: {
            // Left as it is, this sends an empty payload, so a reason given without a code is not
            // sent. With a code, the reason must fit in 123 bytes: a control frame carries at most
            // 125, and the code takes two.
            boost::beast::websocket::close_reason reason;
            if (step.code) {
              reason.code = *step.code;
              reason.reason = step.data;
            }
            co_await ws.async_close(reason, kAsTuple);
            break;
          }
          case Step::Kind::drop:
            // Skips the WebSocket closing handshake and the TLS shutdown. The pending read then
            // fails, and `read_loop` records `ended`.
            boost::beast::get_lowest_layer(ws).close();
            break;
        }
      }
      // Nothing suspends between the empty check and this line, so a step cannot be queued in
      // between and left waiting.
      running_ = false;
    }

    Impl& owner_;
    std::deque<Step> steps_;  // on the backend's thread
    bool running_ = false;
  };

  // Returns a copy so the script runs without `lock_` held; it may then call backend methods that
  // take the same non-recursive mutex.
  FrameScript frame_script() {
    std::lock_guard guard(lock_);
    return on_frame_;
  }

  // Called from the constructor before the thread starts, so `acceptors_` needs no lock. Errors
  // throw, and they do so before an accept loop is spawned. The result is the port really bound,
  // which matters when 0 was asked for.
  std::uint16_t listen_on(const tcp::endpoint& endpoint) {
    tcp::acceptor& acceptor = acceptors_.emplace_back(context_);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    if (endpoint.address().is_v6()) acceptor.set_option(boost::asio::ip::v6_only(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    boost::asio::co_spawn(context_, accept_loop(acceptor), boost::asio::detached);
    return acceptor.local_endpoint().port();
  }

  Awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
      if (ec) co_return;
      // Each connection gets its own coroutine, so one that is held open or paused does not delay
      // the others.
      boost::asio::co_spawn(context_, serve_socket(std::move(socket)), boost::asio::detached);
    }
  }

  Awaitable<void> serve_socket(tcp::socket socket) {
    boost::beast::tcp_stream stream(std::move(socket));
    if (!tls_) {
      co_await serve_http(std::move(stream));
      co_return;
    }
    boost::beast::ssl_stream<boost::beast::tcp_stream> secure(std::move(stream), *tls_);
    auto [ec] = co_await secure.async_handshake(boost::asio::ssl::stream_base::server, kAsTuple);
    // A failed handshake leaves no trace in `requests_`, since no request was read.
    if (ec) co_return;
    co_await serve_http(std::move(secure));
  }

  template <class Stream>
  Awaitable<void> serve_http(Stream stream) {
    namespace http = boost::beast::http;
    // Kept across requests: a read may already have taken in the start of the next request on the
    // same connection.
    boost::beast::flat_buffer buffer;
    for (;;) {
      // A parser handles one message, so each request needs a new one.
      http::request_parser<http::string_body> parser;
      // 16 << 20 is 16,777,216 bytes. A larger body makes the read fail, and the connection ends
      // with the request neither recorded nor answered.
      parser.body_limit(std::size_t{16} << 20);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAsTuple);
      (void)n;
      if (ec) co_return;
      auto request = parser.release();
      RecordedRequest recorded;
      recorded.method = std::string(request.method_string());
      recorded.target = std::string(request.target());
      // "/api/devices?x=1" gives "/api/devices"; with no "?", `find` returns `npos` and the whole
      // target is kept.
      recorded.path = recorded.target.substr(0, recorded.target.find('?'));
      for (const auto& field : request)
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      recorded.body = request.body();
      {
        // Recorded before it is answered, so a client that has its reply can rely on finding the
        // request in `requests()`. Upgrade requests are recorded here too.
        std::lock_guard guard(lock_);
        requests_.push_back(recorded);
      }
      // An upgrade to another path goes through the routes like an ordinary request.
      if (boost::beast::websocket::is_upgrade(request) && recorded.path == "/api/devices/ws") {
        co_await upgrade(std::move(stream), std::move(request), std::move(recorded));
        co_return;
      }
      const HttpAnswer answer = answer_for(recorded);
      if (answer.never) {
        // Waiting keeps this frame, and with it the socket, alive. Stopping the context ends the
        // wait early.
        boost::asio::steady_timer forever(context_, std::chrono::hours(24));
        co_await forever.async_wait(kAsTuple);
        co_return;
      }
      if (!answer.pieces.empty()) {
        co_await write_pieces(stream, answer, request.version());
        co_return;
      }
      http::response<http::string_body> response{static_cast<http::status>(answer.status), request.version()};
      if (!answer.body.empty()) response.set(http::field::content_type, answer.content_type);
      // `set` replaces a field of the same name, so a Content-Type given here overrides the one
      // above, and the last of two equal names stays.
      for (const auto& [name, value] : answer.headers) response.set(name, value);
      response.body() = answer.body;
      response.keep_alive(request.keep_alive());
      // Derives Content-Length from the body, so it must follow the body's assignment.
      response.prepare_payload();
      auto [write_ec, written] = co_await http::async_write(stream, response, kAsTuple);
      (void)written;
      if (write_ec || !request.keep_alive()) co_return;
    }
  }

  // Writes the header and then each piece on its own, so the client can see them arrive
  // separately. The caller returns afterwards, which closes the connection as the header
  // announced.
  template <class Stream>
  Awaitable<void> write_pieces(Stream& stream, const HttpAnswer& answer, unsigned version) {
    namespace http = boost::beast::http;
    http::response<http::empty_body> head{static_cast<http::status>(answer.status), version};
    head.set(http::field::content_type, answer.content_type);
    head.chunked(true);
    head.keep_alive(false);
    http::response_serializer<http::empty_body> serializer{head};
    auto [ec, n] = co_await http::async_write_header(stream, serializer, kAsTuple);
    (void)n;
    if (ec) co_return;
    for (std::size_t i = 0; i < answer.pieces.size(); ++i) {
      // No pause before the first piece: three pieces with a 50 ms pause wait 100 ms in total.
      if (i > 0 && answer.piece_pause.count() > 0) {
        boost::asio::steady_timer pause(context_, answer.piece_pause);
        co_await pause.async_wait(kAsTuple);
      }
      // Pieces must not be empty: a chunk of size zero marks the end of the body.
      auto [piece_ec, written] = co_await boost::asio::async_write(
          stream, http::make_chunk(boost::asio::buffer(answer.pieces[i])), kAsTuple);
      (void)written;
      if (piece_ec) co_return;
    }
    co_await boost::asio::async_write(stream, http::make_chunk_last(), kAsTuple);
  }

  template <class Stream>
  Awaitable<void> upgrade(Stream stream, boost::beast::http::request<boost::beast::http::string_body> request,
                          RecordedRequest recorded) {
    namespace http = boost::beast::http;
    UpgradeAnswer answer;
    UpgradeDecider decide;
    {
      std::lock_guard guard(lock_);
      // Queued answers come first and bypass the decider. With two queued, the third upgrade goes
      // to the decider if one is set, otherwise to the default.
      if (!upgrades_.empty()) {
        answer = upgrades_.front();
        upgrades_.pop_front();
      } else {
        answer = default_upgrade_;
        decide = decide_upgrade_;
      }
    }
    if (decide) answer = decide(recorded);
    if (answer.kind == UpgradeAnswer::Kind::silent) {
      boost::asio::steady_timer forever(context_, std::chrono::hours(24));
      co_await forever.async_wait(kAsTuple);
      co_return;
    }
    if (answer.kind == UpgradeAnswer::Kind::refuse) {
      http::response<http::string_body> response{static_cast<http::status>(answer.status), request.version()};
      response.set(http::field::content_type, "text/plain");
      response.body() = "refused";
      response.keep_alive(false);
      response.prepare_payload();
      co_await http::async_write(stream, response, kAsTuple);
      co_return;
    }
    // Must be owned by a `shared_ptr` before any loop starts, because the coroutines call
    // `shared_from_this`.
    auto peer = std::make_shared<Peer<Stream>>(std::move(stream), std::move(recorded), *this);
    // Passes the request already read, so Beast does not wait for another. If the handshake fails,
    // the peer never enters `peers_` and is not counted as a link.
    auto [ec] = co_await peer->ws.async_accept(request, kAsTuple);
    if (ec) co_return;
    LinkScript on_open;
    {
      std::lock_guard guard(lock_);
      peers_.push_back(peer);
      on_open = on_open_;
    }
    // Waiters wake before `on_open` runs, so `wait_link` may return a peer whose opening script
    // has not run yet.
    changed_.notify_all();
    if (on_open) on_open(*peer);
    co_await peer->read_loop();
  }

  HttpAnswer answer_for(const RecordedRequest& request) {
    Handler handler;
    {
      std::lock_guard guard(lock_);
      for (const Route& route : routes_) {
        if (route.method != request.method) continue;
        const bool any_rest = route.path.size() >= 2 && route.path.ends_with("/*");
        const bool matches = any_rest ? request.path.starts_with(route.path.substr(0, route.path.size() - 1))
                                      : request.path == route.path;
        // No break here: the scan goes on so that a later route replaces an earlier match.
        if (matches) handler = route.handler;
      }
    }
    if (!handler) return HttpAnswer{404, R"({"error":"not found"})"};
    return handler(request);
  }

  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };

  Options options_;
  // Filled in only when `options_.tls` is set.
  TestCertificates certificates_;
  std::optional<boost::asio::ssl::context> tls_;  // outlives every connection, which the context owns
  // Destroyed after everything below: the coroutines it still holds own sockets of its own.
  boost::asio::io_context context_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Route> routes_;  // the last matching route wins
  std::deque<UpgradeAnswer> upgrades_;
  UpgradeAnswer default_upgrade_;
  UpgradeDecider decide_upgrade_;
  LinkScript on_open_;
  FrameScript on_frame_;
  std::vector<RecordedRequest> requests_;
  // Only grows, even when links end, so indexes and the raw pointers from `wait_link` stay valid
  // while the backend lives.
  std::vector<std::shared_ptr<LinkPeer>> peers_;
  std::deque<tcp::acceptor> acceptors_;  // a deque: the accept loops hold references to its elements
  // Set before the thread starts and not changed afterwards, so it is read without the lock.
  std::uint16_t port_ = 0;
  std::thread thread_;

  explicit Impl(Options options) : options_(std::move(options)) {
    if (options_.tls) {
      certificates_ = make_test_certificates({options_.host_name});
      tls_.emplace(boost::asio::ssl::context::tls_server);
      tls_->use_certificate_chain(boost::asio::buffer(certificates_.server_certificate_pem));
      tls_->use_private_key(boost::asio::buffer(certificates_.server_key_pem),
                            boost::asio::ssl::context::pem);
    }
    port_ = listen_on(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), options_.port));
    if (options_.ipv6_loopback_too) {
      try {
        // Uses the port the first listener obtained, so both addresses share one number.
        listen_on(tcp::endpoint(boost::asio::ip::make_address("::1"), port_));
      } catch (const boost::system::system_error&) {
        // No IPv6 loopback here (or the port is taken there): 127.0.0.1 alone serves.
      }
    }
    // Started last: a failed bind above throws while there is no thread to join. The accept loop
    // already spawned gives `run()` work, so it does not return at once.
    thread_ = std::thread([this] { context_.run(); });
  }
  ~Impl() {
    // The accept loops keep the context busy, so without this `join` would wait forever. Suspended
    // coroutines are not resumed; they are destroyed with the context.
    context_.stop();
    thread_.join();
  }
};

StandInLinkBackend::StandInLinkBackend(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

StandInLinkBackend::~StandInLinkBackend() = default;

std::uint16_t StandInLinkBackend::port() const {
  return impl_->port_;
}

std::string StandInLinkBackend::origin() const {
  const Options& options = impl_->options_;
  return options.tls ? "https://" + options.host_name + ":" + std::to_string(impl_->port_)
                     : "http://127.0.0.1:" + std::to_string(impl_->port_);
}

std::string StandInLinkBackend::link_url(const std::string& query) const {
  const bool tls = impl_->options_.tls;
  return (tls ? "wss" : "ws") + origin().substr(tls ? 5 : 4) + "/api/devices/ws" + query;
}

const std::string& StandInLinkBackend::root_pem() const {
  return impl_->certificates_.root_pem;
}

platform::NetworkOverrides StandInLinkBackend::network_overrides() const {
  platform::NetworkOverrides overrides;
  overrides.extra_root_pem = impl_->certificates_.root_pem;
  overrides.loopback_ports.emplace(impl_->options_.host_name, impl_->port_);
  return overrides;
}

// Can be called while the server runs; the route counts from the next lookup and overrides earlier
// ones that match the same request.
void StandInLinkBackend::route(std::string method, std::string path, Handler handler) {
  std::lock_guard guard(impl_->lock_);
  impl_->routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

void StandInLinkBackend::route(std::string method, std::string path, HttpAnswer answer) {
  route(std::move(method), std::move(path), [answer](const RecordedRequest&) { return answer; });
}

void StandInLinkBackend::answer_upgrades(std::vector<UpgradeAnswer> answers) {
  std::lock_guard guard(impl_->lock_);
  // Appends to answers still waiting instead of replacing them.
  impl_->upgrades_.insert(impl_->upgrades_.end(), answers.begin(), answers.end());
}

void StandInLinkBackend::default_upgrade(UpgradeAnswer answer) {
  std::lock_guard guard(impl_->lock_);
  impl_->default_upgrade_ = answer;
}

void StandInLinkBackend::decide_upgrades(UpgradeDecider decide) {
  std::lock_guard guard(impl_->lock_);
  // An empty function brings the default answer back into use.
  impl_->decide_upgrade_ = std::move(decide);
}

void StandInLinkBackend::on_link(LinkScript on_open, FrameScript on_frame) {
  std::lock_guard guard(impl_->lock_);
  // Replaces both scripts, so leaving out `on_frame` clears the earlier one. Open links use the
  // new frame script from their next frame, but `on_open` runs just for links accepted later.
  impl_->on_open_ = std::move(on_open);
  impl_->on_frame_ = std::move(on_frame);
}

std::vector<RecordedRequest> StandInLinkBackend::requests() const {
  std::lock_guard guard(impl_->lock_);
  return impl_->requests_;
}

std::vector<RecordedRequest> StandInLinkBackend::requests_to(std::string_view method,
                                                             std::string_view path) const {
  std::vector<RecordedRequest> found;
  // `requests()` takes the lock and returns a copy, so this function must not hold the lock
  // itself.
  for (auto& request : requests())
    if (request.method == method && request.path == path) found.push_back(request);
  return found;
}

std::size_t StandInLinkBackend::link_count() const {
  std::lock_guard guard(impl_->lock_);
  // Counts links that have ended as well as open ones.
  return impl_->peers_.size();
}

LinkPeer* StandInLinkBackend::wait_link(std::size_t index, std::chrono::milliseconds limit) {
  std::unique_lock guard(impl_->lock_);
  // Returns at once if the link already exists, and null when the limit passes first.
  if (!impl_->changed_.wait_for(guard, limit, [&] { return impl_->peers_.size() > index; })) return nullptr;
  return impl_->peers_[index].get();
}

}  // namespace zentravo::testing

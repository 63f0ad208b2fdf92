#pragma once
// A stand-in for the backend's device-link services on 127.0.0.1, for tests of the WebSocket client and
// of the link session. It runs on its own thread (one Asio context, Beast for HTTP and WebSocket) and
// serves plain HTTP, or TLS with a root and a server certificate made at start (`Options::tls`).
//
// HTTP: every request is recorded (method, target, path, headers, body; see `requests()`), then answered
// by the route scripted for its method and path (`route`); a path ending in "/*" matches any rest, as
// "PATCH /api/devices/*". Unscripted requests get 404. `HttpAnswer::never_answer()` holds the request.
//
// The link: GET /api/devices/ws with an upgrade is answered by the next scripted `UpgradeAnswer`
// (`answer_upgrades`, then the default, which accepts): accept (101), refuse with a status, or keep the
// connection open and never answer. `decide_upgrades` replaces the default with an answer per request.
// Each accepted connection is a `LinkPeer`: it records every frame it
// receives (text, binary, the close with its code and reason, or the end of the stream) and carries out
// the steps a test gives it, in order, on the backend's thread: send text or binary, close with or without
// a code, drop the TCP connection, each optionally after a pause (`after`). `on_link` scripts run on the
// backend's thread for each new connection and each received frame; they must not block (they give steps).
//
//   StandInLinkBackend backend;
//   backend.route("POST", "/api/devices", {200, R"({"deviceId":"dev-1"})"});
//   backend.on_link({}, [](LinkPeer& peer, const LinkFrame& frame) {
//     if (frame.is_text_containing("\"hello\"")) peer.send_text(welcome_text("dev-1", "user-1"));
//   });
//   ... run the code under test against backend.origin() ...
//   LinkPeer* peer = backend.wait_link(0);
//   auto hello = peer->wait_frame(0);
//
// Peers are owned by the backend and live as long as it does. With TLS, `network_overrides()` gives the
// client side what it needs: the test root, and the backend's host name mapped to its port.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/network_overrides.hpp"
#include "support/test_certificates.hpp"

namespace zentravo::testing {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::string path;                                          // without the query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first header of that name (any case), if any.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(a) == std::tolower(b);
          }))
        return value;
    }
    return std::nullopt;
  }
};

struct HttpAnswer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, after the content type
  bool never = false;                                        // hold the connection open and never answer

  static HttpAnswer never_answer() {
    HttpAnswer answer;
    answer.never = true;
    return answer;
  }
  // When not empty, the body instead: these pieces in chunked transfer coding (so no size is announced),
  // each after the first following a pause of `piece_pause`, and the connection closed after the last.
  std::vector<std::string> pieces;
  std::chrono::milliseconds piece_pause{0};
};

struct UpgradeAnswer {
  enum class Kind { accept, refuse, silent } kind = Kind::accept;
  unsigned status = 101;
  static UpgradeAnswer accept() { return {}; }
  static UpgradeAnswer refuse(unsigned status) { return {Kind::refuse, status}; }
  // Accepts the TCP connection, reads the upgrade request and never answers.
  static UpgradeAnswer silent() { return {Kind::silent, 0}; }
};

struct LinkFrame {
  // ended: the connection ended without a close frame from the other side (or after the backend's own
  // drop); it is always the last record.
  enum class Kind { text, binary, close, ended } kind = Kind::ended;
  std::string data;                         // text/binary: the payload; close: the reason
  std::optional<std::uint16_t> close_code;  // close: none when the close frame had no payload

  bool is_text_containing(std::string_view part) const {
    return kind == Kind::text && data.find(part) != std::string::npos;
  }
  // A text frame as JSON (a discarded value when it is not JSON).
  nlohmann::json json() const { return nlohmann::json::parse(data, nullptr, false); }
};

// The text of a "welcome" frame.
inline std::string welcome_text(const std::string& device_id, const std::string& user_id,
                                std::uint64_t heartbeat_seconds = 25, std::uint64_t stale_after_seconds = 75,
                                std::uint64_t server_time = 1700000000000) {
  nlohmann::json frame = {{"type", "welcome"},
                          {"deviceId", device_id},
                          {"userId", user_id},
                          {"serverTime", server_time},
                          {"heartbeatSeconds", heartbeat_seconds},
                          {"staleAfterSeconds", stale_after_seconds}};
  return frame.dump();
}

class LinkPeer {
 public:
  virtual ~LinkPeer() = default;

  void send_text(std::string text, std::chrono::milliseconds after = {}) {
    enqueue({Step::Kind::text, std::move(text), std::nullopt, after});
  }
  void send_binary(std::string data, std::chrono::milliseconds after = {}) {
    enqueue({Step::Kind::binary, std::move(data), std::nullopt, after});
  }
  // With no code, a close frame with an empty payload. Completes the closing handshake when the other
  // side answers.
  void close(std::optional<std::uint16_t> code, std::string reason = "",
             std::chrono::milliseconds after = {}) {
    enqueue({Step::Kind::close, std::move(reason), code, after});
  }
  // Closes the TCP connection without a close frame.
  void drop(std::chrono::milliseconds after = {}) { enqueue({Step::Kind::drop, {}, std::nullopt, after}); }

  const RecordedRequest& upgrade_request() const { return upgrade_; }

  std::vector<LinkFrame> frames() const {
    std::lock_guard guard(lock_);
    return frames_;
  }
  // The frame received at `index` (0 is the first), once it arrived within `limit`.
  std::optional<LinkFrame> wait_frame(std::size_t index,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, limit, [&] { return frames_.size() > index; })) return std::nullopt;
    return frames_[index];
  }
  // The first frame at or after `from` that `match` accepts, once it arrived within `limit`.
  std::optional<LinkFrame> wait_frame_where(const std::function<bool(const LinkFrame&)>& match,
                                            std::size_t from = 0,
                                            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock guard(lock_);
    std::optional<LinkFrame> found;
    changed_.wait_for(guard, limit, [&] {
      for (std::size_t i = from; i < frames_.size(); ++i) {
        if (match(frames_[i])) {
          found = frames_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool ended() const {
    std::lock_guard guard(lock_);
    return ended_;
  }
  // True once the connection is over (closed or dropped by either side) within `limit`.
  bool wait_ended(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return ended_; });
  }

 protected:
  struct Step {
    enum class Kind { text, binary, close, drop } kind;
    std::string data;
    std::optional<std::uint16_t> code;
    std::chrono::milliseconds after;
  };
  explicit LinkPeer(RecordedRequest upgrade) : upgrade_(std::move(upgrade)) {}
  virtual void enqueue(Step step) = 0;

  void record(LinkFrame frame, bool last) {
    {
      std::lock_guard guard(lock_);
      frames_.push_back(std::move(frame));
      ended_ = ended_ || last;
    }
    changed_.notify_all();
  }

 private:
  RecordedRequest upgrade_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<LinkFrame> frames_;
  bool ended_ = false;
};

class StandInLinkBackend {
 public:
  struct Options {
    bool tls = false;
    std::string host_name = "link.test";  // the name the TLS certificate is made for
    std::uint16_t port = 0;               // 0: a free port
    // Also listen on ::1 at the same port, where the machine has it, for clients that reach "localhost"
    // there first.
    bool ipv6_loopback_too = false;
  };
  using Handler = std::function<HttpAnswer(const RecordedRequest&)>;
  using UpgradeDecider = std::function<UpgradeAnswer(const RecordedRequest&)>;
  using LinkScript = std::function<void(LinkPeer&)>;
  using FrameScript = std::function<void(LinkPeer&, const LinkFrame&)>;

  StandInLinkBackend() : StandInLinkBackend(Options{}) {}
  // Throws when the port cannot be bound on 127.0.0.1.
  explicit StandInLinkBackend(Options options);
  StandInLinkBackend(const StandInLinkBackend&) = delete;
  StandInLinkBackend& operator=(const StandInLinkBackend&) = delete;
  ~StandInLinkBackend();

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT", or with TLS "https://HOST:PORT" (reach it through `network_overrides()`).
  std::string origin() const;
  std::string link_url(const std::string& query = "") const;
  const std::string& root_pem() const;
  platform::NetworkOverrides network_overrides() const;

  void route(std::string method, std::string path, Handler handler);
  void route(std::string method, std::string path, HttpAnswer answer);
  // The answers to the next upgrade requests, in order; later ones get the default.
  void answer_upgrades(std::vector<UpgradeAnswer> answers);
  void default_upgrade(UpgradeAnswer answer);
  // Answers each upgrade request that no scripted answer is left for (runs on the backend's thread).
  void decide_upgrades(UpgradeDecider decide);
  void on_link(LinkScript on_open, FrameScript on_frame = {});

  std::vector<RecordedRequest> requests() const;
  // The requests with this method and path (exact).
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
  std::size_t link_count() const;
  // The accepted connection at `index` (0 is the first), once it exists within `limit`.
  LinkPeer* wait_link(std::size_t index, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  // The server itself (Asio, Beast, TLS) lives in stand_in_link_backend.cpp, compiled once for every test
  // that uses it: its templates are the heaviest code the tests build.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentravo::testing

#pragma once
// The OAuth loopback listener. A browser sign-in ends by redirecting to
// "http://127.0.0.1:{port}/auth/callback"; behind that port a small fixed responder answers with a
// signed-in page and hands the full callback URL to the front end as the app event "oauth://callback".
// The listener is bound on the first `oauth_loopback_start` and serves, one connection at a time on its
// own thread "oauth-loopback", until the desktop stops.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "common/result.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/ipc.hpp"

namespace zentravo::shell {

class ShutdownPlan;

inline constexpr std::string_view kOAuthCallbackEvent = "oauth://callback";

struct LoopbackOptions {
  // How long a client has to send its request line. A client that stays silent holds the listener
  // for this long; the next one waits behind it.
  std::chrono::milliseconds request_limit{5000};
  // Test seam: starts the listener thread with its body, as `std::jthread` does (and throws
  // `std::system_error` like it when no thread can be made).
  std::function<std::jthread(std::function<void()>)> start_thread;
};

// The listener's state, one of the desktop's states: at most one listener per process. The port is stored
// from the first successful start and answered from then on; a start that fails leaves no port, so the next
// call tries again.
class LoopbackState {
 public:
  explicit LoopbackState(LoopbackOptions options = {});
  // Stops the listener and joins its thread.
  ~LoopbackState();
  LoopbackState(const LoopbackState&) = delete;
  LoopbackState& operator=(const LoopbackState&) = delete;

  // The listener's port, binding 127.0.0.1 with a port the system picks and starting the thread on
  // the first call. Events go to `app` while it lives. Errors: "bind 127.0.0.1: {e}",
  // "local_addr: {e}", "spawn: {e}". Main thread.
  Result<std::uint16_t> start(std::weak_ptr<platform::App> app);
  // The stored port, if a start succeeded. Any thread.
  std::optional<std::uint16_t> port() const;

  // The listener stops serving: a connection it is answering is dropped. Any thread.
  void request_stop();
  // Joins the thread once it has left its loop; false, leaving it running, when `deadline` comes first.
  // Any thread but the listener's own.
  bool join_until(std::chrono::steady_clock::time_point deadline);

 private:
  class Server;

  LoopbackOptions options_;
  mutable std::mutex port_lock_;
  std::optional<std::uint16_t> port_;
  // The running listener and its thread. Taken only after `port_lock_` is released: starting the thread
  // happens outside the port's lock.
  std::mutex thread_lock_;
  std::shared_ptr<Server> server_;
  std::jthread thread_;
};

// The `oauth_loopback_start` command on the desktop's listener `state`: answers the port as a JSON
// number. Main thread.
void oauth_loopback_start(platform::Invocation& call, LoopbackState& state);

// Adds the listener's stop to the desktop's shutdown: signal, then join. Setup; main thread.
void add_oauth_loopback_stop(const std::shared_ptr<LoopbackState>& state, ShutdownPlan& plan);

}  // namespace zentravo::shell

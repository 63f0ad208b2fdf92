#pragma once
// The running application as commands and setup see it: its configuration, the front end that receives
// app events, and the task runtime with its pools. The states the commands share are not kept
// here: their owner hands them to whoever uses them, and lets go of them before this object goes.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/desktop/app_context.hpp"
#include "platform/desktop/ipc.hpp"

namespace zentravo::platform {

class App {
 public:
  explicit App(std::shared_ptr<const AppContext> context);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppContext& context() const { return *context_; }

  // App events reach every attached front end. Any thread; never call with a runtime lock held.
  void emit(std::string_view event, const Json& payload);
  void emit_json(std::string_view event, const std::string& payload_json);
  void set_frontend(std::shared_ptr<Frontend> frontend);
  std::weak_ptr<Frontend> frontend() const;

  // The asynchronous runtime: task commands run here. Started once; stopped on exit.
  boost::asio::io_context& runtime() { return runtime_; }
  // The pool for blocking bodies (terminal commands, stores).
  boost::asio::thread_pool& blocking_pool() { return blocking_pool_; }
  // The pool for calls that wait on the network (the page's fetches, session checks, the device link's
  // calls), apart from the blocking pool so that servers that never answer cannot take the threads terminal
  // commands and stores need. Its threads are bounded: calls beyond them queue.
  boost::asio::thread_pool& network_pool() { return network_pool_; }
  // The pool for update checks and downloads. An update server that never answers holds a thread for the
  // whole time limit, also for a check the page no longer waits for: on the network pool those calls
  // would take the threads the page's own requests to its backend wait for.
  boost::asio::thread_pool& update_pool() { return update_pool_; }
  // Raised once the desktop stops: an update check still waiting on its server gives up at once.
  std::stop_token update_checks_stop() const { return update_checks_stop_.get_token(); }
  void cancel_update_checks() { update_checks_stop_.request_stop(); }
  // The terminal-event endpoint's checks, on threads of their own: a hook's event is taken whatever the
  // other pools are busy with.
  boost::asio::thread_pool& endpoint_pool() { return endpoint_pool_; }
  void start_runtime(unsigned threads);
  // Cancels the runtime, waits for its threads and the pools without a bound, and joins them.
  // Idempotent. The thread that started the runtime.
  void stop_runtime();

  // The same stop in bounded steps, for a shutdown that must end even when a task never returns. A step
  // that reports false left its threads running and unjoined: the process must then end without
  // destroying this object. Each is idempotent; the thread that started the runtime.
  using Deadline = std::chrono::steady_clock::time_point;
  // What is already queued on the runtime still runs (a stop that an owner posted takes effect); after it,
  // nothing queued or suspended (timers, accepts) runs any more. Handlers already running go on.
  void cancel_runtime_work();
  // Whether every runtime thread has left its loop by `deadline`.
  bool wait_runtime_tasks(Deadline deadline);
  // Joins the runtime threads once all have left their loop; false, without waiting, while one has not.
  bool join_runtime_threads();
  // Lets a pool run what it was given and joins its threads, unless `deadline` comes first.
  bool finish_blocking_pool(Deadline deadline);
  bool finish_network_pool(Deadline deadline);
  bool finish_update_pool(Deadline deadline);
  bool finish_endpoint_pool(Deadline deadline);

 private:
  std::shared_ptr<const AppContext> context_;
  mutable std::mutex frontend_lock_;
  std::shared_ptr<Frontend> frontend_;
  boost::asio::io_context runtime_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::jthread> runtime_threads_;
  // A pool's join in progress: its joiner thread joins it, so that waiting for the pool can give up at a
  // deadline, and says when it is done.
  struct PoolJoin {
    bool finished = false;
    std::jthread joiner;
  };
  bool finish_pool(boost::asio::thread_pool& pool, PoolJoin& join, Deadline deadline);

  boost::asio::thread_pool blocking_pool_{8};
  boost::asio::thread_pool network_pool_{8};
  boost::asio::thread_pool update_pool_{2};
  std::stop_source update_checks_stop_;
  // The checks take the runtime's operation lock, so more threads would only wait for one another.
  boost::asio::thread_pool endpoint_pool_{2};
  // Guards the stop's progress below; runtime threads and the pools' joiners announce their end on it.
  std::mutex stop_lock_;
  std::condition_variable stop_progress_;
  std::size_t runtime_threads_ended_ = 0;
  bool runtime_joined_ = false;
  PoolJoin blocking_join_;
  PoolJoin network_join_;
  PoolJoin update_join_;
  PoolJoin endpoint_join_;
  std::atomic<bool> stopped_{false};
};

}  // namespace zentravo::platform

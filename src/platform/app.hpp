#pragma once
// The running application as commands and setup see it: its configuration, its managed states, the
// front end that receives app events, and the task runtime with its blocking pool.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/app_context.hpp"
#include "platform/ipc.hpp"

namespace zentravo::platform {

class App {
 public:
  explicit App(std::shared_ptr<const AppContext> context);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppContext& context() const { return *context_; }

  // Managed state, one value per type. Any thread.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard guard(states_lock_);
    states_[std::type_index(typeid(T))] = std::move(state);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard guard(states_lock_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // App events reach every attached front end. Any thread; never call with a runtime lock held.
  void emit(std::string_view event, const Json& payload);
  void emit_json(std::string_view event, const std::string& payload_json);
  void set_frontend(std::shared_ptr<Frontend> frontend);
  std::weak_ptr<Frontend> frontend() const;

  // The asynchronous runtime: task commands run here. Started once; stopped on exit.
  boost::asio::io_context& runtime() { return runtime_; }
  // The pool for blocking bodies (terminal commands).
  boost::asio::thread_pool& blocking_pool() { return blocking_pool_; }
  void start_runtime(unsigned threads);
  // Lets queued work end and joins the runtime's threads. Idempotent.
  void stop_runtime();

 private:
  std::shared_ptr<const AppContext> context_;
  mutable std::mutex states_lock_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  mutable std::mutex frontend_lock_;
  std::shared_ptr<Frontend> frontend_;
  boost::asio::io_context runtime_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> runtime_threads_;
  boost::asio::thread_pool blocking_pool_{8};
  std::atomic<bool> stopped_{false};
};

}  // namespace zentravo::platform

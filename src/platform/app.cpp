/*
 * Hands app events to the current front end and runs the runtime's threads from their start to a
 * single stop. An event is serialized before the front end is looked up.
 */
#include "platform/app.hpp"

#include <boost/asio/executor_work_guard.hpp>

namespace zentravo::platform {

App::App(std::shared_ptr<const AppContext> context) : context_(std::move(context)) {}

App::~App() { stop_runtime(); }

void App::emit(std::string_view event, const Json& payload) {
  // Invalid UTF-8 in a payload is replaced rather than thrown: emitters run on every kind of thread.
  emit_json(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void App::emit_json(std::string_view event, const std::string& payload_json) {
  std::shared_ptr<Frontend> target;
  {
    std::lock_guard guard(frontend_lock_);
    target = frontend_;
  }
  // Called after the lock is released, so a front end may call back into this object; the copied
  // pointer keeps it alive if another replaces it meanwhile.
  if (target) target->emit_event(std::string(event), payload_json);
}

void App::set_frontend(std::shared_ptr<Frontend> frontend) {
  std::lock_guard guard(frontend_lock_);
  frontend_ = std::move(frontend);
}

std::weak_ptr<Frontend> App::frontend() const {
  std::lock_guard guard(frontend_lock_);
  return frontend_;
}

void App::start_runtime(unsigned threads) {
  if (!runtime_threads_.empty()) return;
  // Must exist before the threads start: without it, run() returns as soon as no work is left.
  work_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      runtime_.get_executor());
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    runtime_threads_.emplace_back([this] { runtime_.run(); });
  }
}

void App::stop_runtime() {
  // Only the first call stops anything, so the destructor may follow an explicit stop.
  if (stopped_.exchange(true)) return;
  work_.reset();
  // Handlers still queued do not run; the joins wait for those already running.
  runtime_.stop();
  for (auto& t : runtime_threads_) {
    if (t.joinable()) t.join();
  }
  blocking_pool_.stop();
  blocking_pool_.join();
}

}  // namespace zentravo::platform

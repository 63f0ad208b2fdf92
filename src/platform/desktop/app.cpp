#include "platform/desktop/app.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "common/json_writer.hpp"

namespace zentravo::platform {

App::App(std::shared_ptr<const AppContext> context) : context_(std::move(context)) {}

App::~App() {
  stop_runtime();
}

void App::emit(std::string_view event, const Json& payload) {
  // Invalid UTF-8 in a payload is replaced rather than thrown: emitters run on every kind of thread.
  emit_json(event, write_json(payload));
}

void App::emit_json(std::string_view event, const std::string& payload_json) {
  std::shared_ptr<Frontend> target;
  {
    std::lock_guard guard(frontend_lock_);
    target = frontend_;
  }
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

namespace {

// Waits on `progress` until `done` holds or `deadline` passes; the largest deadline means no bound.
template <class Done>
bool wait_until(std::condition_variable& progress, std::unique_lock<std::mutex>& lock, App::Deadline deadline,
                Done done) {
  if (deadline == App::Deadline::max()) {
    progress.wait(lock, done);
    return true;
  }
  return progress.wait_until(lock, deadline, done);
}

}  // namespace

void App::start_runtime(unsigned threads) {
  std::lock_guard guard(stop_lock_);
  if (!runtime_threads_.empty() || runtime_joined_) return;
  work_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      runtime_.get_executor());
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    runtime_threads_.emplace_back([this] {
      runtime_.run();
      std::lock_guard ended(stop_lock_);
      ++runtime_threads_ended_;
      stop_progress_.notify_all();
    });
  }
}

void App::cancel_runtime_work() {
  std::lock_guard guard(stop_lock_);
  work_.reset();
  boost::asio::post(runtime_, [this] { runtime_.stop(); });
}

bool App::wait_runtime_tasks(Deadline deadline) {
  std::unique_lock lock(stop_lock_);
  const bool ended = wait_until(stop_progress_, lock, deadline,
                                [this] { return runtime_threads_ended_ == runtime_threads_.size(); });
  // Past the deadline, queued work no longer gets its turn: each thread ends with the handler it runs.
  if (!ended) runtime_.stop();
  return ended;
}

bool App::join_runtime_threads() {
  {
    std::lock_guard guard(stop_lock_);
    if (runtime_joined_) return true;
    if (runtime_threads_ended_ != runtime_threads_.size()) return false;
    runtime_joined_ = true;
  }
  // Every thread has left its loop, so these joins return at once; the lock is not held because each
  // thread takes it on its way out.
  for (auto& t : runtime_threads_) t.join();
  return true;
}

bool App::finish_pool(boost::asio::thread_pool& pool, PoolJoin& join, Deadline deadline) {
  std::unique_lock lock(stop_lock_);
  if (!join.finished && !join.joiner.joinable()) {
    join.joiner = std::jthread([this, &pool, &join] {
      pool.join();
      std::lock_guard finished(stop_lock_);
      join.finished = true;
      stop_progress_.notify_all();
    });
  }
  if (!wait_until(stop_progress_, lock, deadline, [&join] { return join.finished; })) return false;
  lock.unlock();
  if (join.joiner.joinable()) join.joiner.join();
  return true;
}

bool App::finish_update_pool(Deadline deadline) {
  return finish_pool(update_pool_, update_join_, deadline);
}

bool App::finish_blocking_pool(Deadline deadline) {
  return finish_pool(blocking_pool_, blocking_join_, deadline);
}

bool App::finish_network_pool(Deadline deadline) {
  return finish_pool(network_pool_, network_join_, deadline);
}

bool App::finish_endpoint_pool(Deadline deadline) {
  return finish_pool(endpoint_pool_, endpoint_join_, deadline);
}

void App::stop_runtime() {
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard guard(stop_lock_);
    work_.reset();
    runtime_.stop();
  }
  wait_runtime_tasks(Deadline::max());
  join_runtime_threads();
  // Network calls finish first: what they hand on goes to the other pools.
  cancel_update_checks();
  update_pool_.stop();
  finish_update_pool(Deadline::max());
  network_pool_.stop();
  finish_network_pool(Deadline::max());
  blocking_pool_.stop();
  finish_blocking_pool(Deadline::max());
  endpoint_pool_.stop();
  finish_endpoint_pool(Deadline::max());
}

}  // namespace zentravo::platform

#pragma once
// A link state on a small runtime of its own, with a window stand-in that records every app event.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "device_link/link_state.hpp"
#include "platform/desktop/app.hpp"

namespace zentravo::device_link::testing {

class StatusEvents final : public platform::Frontend {
 public:
  // Reading the status from inside the event is what a window does; it must not find the lock held. The
  // link's threads emit while the test thread points this at another link, so the pointer has a lock of
  // its own, never held while the status is read.
  void reread(std::shared_ptr<DeviceLinkShared> link) {
    std::lock_guard guard(reread_lock_);
    reread_ = std::move(link);
  }

  void emit_event(const std::string& name, const std::string& payload) override {
    if (auto link = reread_link()) (void)link->status_board().status();
    // Kept as text and read only when taken: the endpoint emits under its lock, and a megabyte parsed
    // there by this stand-in would hold a hook's exchange past its deadline in an instrumented build.
    std::lock_guard guard(lock_);
    events_.emplace_back(name, payload);
  }
  void send_channel(std::uint64_t, std::uint64_t, const std::string&) override {}
  std::vector<std::pair<std::string, nlohmann::json>> take() {
    std::vector<std::pair<std::string, std::string>> taken;
    {
      std::lock_guard guard(lock_);
      taken = std::exchange(events_, {});
    }
    std::vector<std::pair<std::string, nlohmann::json>> parsed;
    parsed.reserve(taken.size());
    for (auto& [name, payload] : taken) parsed.emplace_back(std::move(name), nlohmann::json::parse(payload));
    return parsed;
  }

 private:
  std::shared_ptr<DeviceLinkShared> reread_link() {
    std::lock_guard guard(reread_lock_);
    return reread_;
  }

  std::mutex reread_lock_;
  std::shared_ptr<DeviceLinkShared> reread_;
  std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> events_;
};

template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return check();
}

class LinkRuntime {
 public:
  LinkRuntime() {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io.run(); });
    app->set_frontend(events);
  }
  // Every link it made is let go first, as the desktop does when it quits: a session waiting for its
  // generation to change holds its link, so neither would ever be freed. Then the threads stop, before the
  // window stand-in lets go of the link: until then a session may still be emitting its status.
  ~LinkRuntime() {
    for (const auto& made : links_) {
      if (auto link = made.lock()) restart_device_link(*link, std::nullopt);
    }
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
    pool.join();
    events->reread(nullptr);
  }

  // A config that runs link tasks here; its status events reach `events`.
  DeviceLinkConfig config() {
    DeviceLinkConfig c;
    c.app = app;
    c.executor = io.get_executor();
    c.blocking = pool.get_executor();
    c.installation_id = "install-1";
    c.device.name = "host (Zentravo)";
    c.device.app_version = "1.2.3";
    return c;
  }

  std::shared_ptr<DeviceLinkShared> make(DeviceLinkConfig c) {
    auto link = std::make_shared<DeviceLinkShared>(std::move(c));
    links_.push_back(link);
    events->reread(link);
    return link;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the task never ended");
    return future.get();
  }

  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  std::shared_ptr<platform::App> app =
      std::make_shared<platform::App>(std::make_shared<platform::AppContext>());
  std::shared_ptr<StatusEvents> events = std::make_shared<StatusEvents>();

 private:
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<std::weak_ptr<DeviceLinkShared>> links_;
};

}  // namespace zentravo::device_link::testing

#pragma once
// Coroutines that wait for a condition another thread makes true. Asio 1.81 offers neither a watch
// channel nor an unbounded channel, so the link's generation signal and outbound channel park their
// waiters here.
//
// A wait checks its condition under the list's lock and parks only when it is false; `wake_all`, called
// after the condition became true, completes every parked wait. Each completion runs on its waiter's own
// executor, never inline in the waker. A wait can be cancelled (for example by losing a race with `||`):
// it then completes with `operation_aborted`, which `use_awaitable` turns into an exception.
//
// Thread affinity: any thread.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace zentravo::device_link {

class WaiterList {
 public:
  using Completion = std::function<void(boost::system::error_code)>;

  // Completes at once when `ready()` holds, else when a later `wake_all` finds it parked. `ready` runs
  // under the list's lock; it may read state that its owner changes before calling `wake_all`.
  template <class Ready, class Token>
  auto async_wait(Ready ready, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [core = core_, ready = std::move(ready)](auto handler) mutable {
          using Handler = std::decay_t<decltype(handler)>;
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto held = std::make_shared<Handler>(std::move(handler));
          Completion complete = [held](boost::system::error_code ec) {
            auto ex = boost::asio::get_associated_executor(*held);
            boost::asio::post(ex, [held, ec]() mutable { std::move (*held)(ec); });
          };
          std::unique_lock guard(core->lock);
          if (ready()) {
            guard.unlock();
            complete({});
            return;
          }
          const std::uint64_t id = core->next_id++;
          core->parked.emplace(id, std::move(complete));
          guard.unlock();
          if (slot.is_connected()) {
            slot.assign([core, id](boost::asio::cancellation_type) {
              core->finish(id, boost::asio::error::operation_aborted);
            });
          }
        },
        token);
  }

  // Completes every parked wait. Call it after making the awaited condition true.
  void wake_all() {
    std::vector<Completion> woken;
    {
      std::lock_guard guard(core_->lock);
      for (auto& [id, complete] : core_->parked) woken.push_back(std::move(complete));
      core_->parked.clear();
    }
    for (auto& complete : woken) complete({});
  }

  // Runs `change` under the list's lock, so that a concurrent wait sees it before or after, never half.
  template <class Change>
  auto locked(Change&& change) {
    std::lock_guard guard(core_->lock);
    return change();
  }

 private:
  struct Core {
    std::mutex lock;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Completion> parked;
    // A wait that already completed is no longer parked, so a late cancellation finds nothing.
    void finish(std::uint64_t id, boost::system::error_code ec) {
      Completion complete;
      {
        std::lock_guard guard(lock);
        auto it = parked.find(id);
        if (it == parked.end()) return;
        complete = std::move(it->second);
        parked.erase(it);
      }
      complete(ec);
    }
  };
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace zentravo::device_link

#pragma once
// A lock whose waiters hold no thread: a waiting task is resumed on its own executor once the lock is
// free. Lock order with the runtime's other locks is the caller's duty.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zentravo {

class AsyncMutex {
 public:
  // Completes with the lock held; the caller must call `unlock` exactly once afterwards.
  template <class Token>
  auto async_lock(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          using Handler = std::decay_t<decltype(handler)>;
          auto held = std::make_shared<Handler>(std::move(handler));
          std::function<void()> resume = [held] {
            auto ex = boost::asio::get_associated_executor(*held);
            boost::asio::post(ex, std::move(*held));
          };
          {
            std::lock_guard g(lock_);
            if (locked_) {
              waiters_.push_back(std::move(resume));
              return;
            }
            locked_ = true;
          }
          resume();
        },
        token);
  }

  void unlock() {
    std::function<void()> next;
    {
      std::lock_guard g(lock_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();  // ownership passes straight to the next waiter
  }

  bool try_lock() {
    std::lock_guard g(lock_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

 private:
  std::mutex lock_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace zentravo

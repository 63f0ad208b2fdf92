#pragma once
// A one-shot channel: one value from one sender to one receiver. Either side can tell when the other is
// gone, so an answer to a question whose waiter has already given up fails instead of vanishing.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zentravo {

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender;

namespace detail {
template <class T>
struct OneShotState {
  std::mutex lock;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::function<void()> wake;  // called once, outside the lock, when a value arrives or the sender goes
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // False when the receiver is gone or a value was already sent; the value is then dropped.
  bool send(T value) {
    if (!state_) return false;
    std::function<void()> wake;
    {
      std::lock_guard g(state_->lock);
      if (state_->receiver_gone || state_->value || state_->sender_gone) return false;
      state_->value = std::move(value);
      wake = std::exchange(state_->wake, nullptr);
    }
    if (wake) wake();
    return true;
  }
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard g(state_->lock);
    return !state_->receiver_gone;
  }

 private:
  void close() {
    if (!state_) return;
    std::function<void()> wake;
    {
      std::lock_guard g(state_->lock);
      state_->sender_gone = true;
      wake = std::exchange(state_->wake, nullptr);
    }
    if (wake) wake();
    state_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { close(); }

  // The value, once sent. Empty while pending and after the sender went without one.
  std::optional<T> try_take() {
    if (!state_) return std::nullopt;
    std::lock_guard g(state_->lock);
    return std::exchange(state_->value, std::nullopt);
  }
  // True once a value is there or the sender is gone.
  bool ready() const {
    if (!state_) return true;
    std::lock_guard g(state_->lock);
    return state_->value.has_value() || state_->sender_gone;
  }
  // Calls `wake` (from the sending thread, or at once) when the channel becomes ready.
  void on_ready(std::function<void()> wake) {
    if (!state_) {
      wake();
      return;
    }
    {
      std::lock_guard g(state_->lock);
      if (!state_->value && !state_->sender_gone) {
        state_->wake = std::move(wake);
        return;
      }
    }
    wake();
  }
  void close() {
    if (!state_) return;
    {
      std::lock_guard g(state_->lock);
      state_->receiver_gone = true;
      state_->wake = nullptr;
    }
    state_.reset();
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace zentravo

#pragma once
// The invocations of one link connection and the task that answers them, one at a time in the order
// they came.
//
// Thread affinity: the connection's strand for the loop's side; the answering task runs on the same
// executor. The waits are cancellable.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/result.hpp"
#include "device_link/frames.hpp"
#include "device_link/waiters.hpp"

namespace zentravo::device_link {

class DeviceLinkShared;

// The invocations of one connection, handed between its loop and the task that answers them. The task
// holds only this and the link, so nothing it touches goes away with the connection; the connection
// still stops it and waits for its end before it closes. Its state changes only through these plain
// functions: a coroutine that captured its own parameter by reference would reach a copy that is gone.
class InvocationWork {
 public:
  struct Waiting {
    inbound::Invoke invoke;
    std::uint64_t arrived_at = 0;
  };

  // The connection's loop.
  void add(Waiting waiting) {
    to_task_.locked([&] { waiting_.push_back(std::move(waiting)); });
    to_task_.wake_all();
  }
  void stop() {
    to_task_.locked([&] { stopping_ = true; });
    to_task_.wake_all();
  }
  std::optional<Result<std::string>> take_answer() {
    return to_loop_.locked([&]() -> std::optional<Result<std::string>> {
      if (answered_.empty()) return std::nullopt;
      auto first = std::move(answered_.front());
      answered_.pop_front();
      return first;
    });
  }
  template <class Token>
  auto async_wait_answer(Token&& token) {
    return to_loop_.async_wait([this] { return !answered_.empty(); }, std::forward<Token>(token));
  }
  template <class Token>
  auto async_wait_finished(Token&& token) {
    return to_loop_.async_wait([this] { return finished_; }, std::forward<Token>(token));
  }

  // The answering task. None: stop, and what still waits is dropped, as there is no link left to answer on.
  template <class Token>
  auto async_wait_work(Token&& token) {
    return to_task_.async_wait([this] { return stopping_ || !waiting_.empty(); }, std::forward<Token>(token));
  }
  std::optional<Waiting> take_waiting() {
    return to_task_.locked([&]() -> std::optional<Waiting> {
      if (stopping_ || waiting_.empty()) return std::nullopt;
      auto first = std::move(waiting_.front());
      waiting_.pop_front();
      return first;
    });
  }
  void answer(Result<std::string> reply) {
    to_loop_.locked([&] { answered_.push_back(std::move(reply)); });
    to_loop_.wake_all();
  }
  void finish() {
    to_loop_.locked([&] { finished_ = true; });
    to_loop_.wake_all();
  }

 private:
  // Two lists, since a wake completes every wait parked on its list whatever that wait is for.
  WaiterList to_task_;
  WaiterList to_loop_;
  std::deque<Waiting> waiting_;               // guarded by to_task_'s lock
  bool stopping_ = false;                     // guarded by to_task_'s lock
  std::deque<Result<std::string>> answered_;  // guarded by to_loop_'s lock
  bool finished_ = false;                     // guarded by to_loop_'s lock
};

// Runs the answering task to its end; nothing it does can fail the connection that started it.
boost::asio::awaitable<void> run_invocation_task(std::shared_ptr<DeviceLinkShared> link,
                                                 std::shared_ptr<InvocationWork> work);

}  // namespace zentravo::device_link

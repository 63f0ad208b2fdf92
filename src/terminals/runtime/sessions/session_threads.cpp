#include "terminals/runtime/sessions/session_threads.hpp"

#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace zentravo::terminals {
namespace {

constexpr auto kDestructionWait = std::chrono::seconds(5);

}  // namespace

SessionThreads::~SessionThreads() {
  if (join_all(kDestructionWait) == 0) return;
  std::lock_guard guard(state_->lock);
  for (const auto& entry : state_->entries) entry->thread.detach();
  state_->entries.clear();
}

void SessionThreads::start(std::function<void()> body) {
  std::vector<std::shared_ptr<Entry>> finished;
  {
    std::lock_guard guard(state_->lock);
    if (state_->closed) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
    for (auto it = state_->entries.begin(); it != state_->entries.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = state_->entries.erase(it);
      } else {
        ++it;
      }
    }
    auto entry = std::make_shared<Entry>();
    // The entry is listed before its thread runs and the thread is stored under the lock, so the body's
    // end (which takes the lock) always finds it complete.
    entry->thread = std::thread([state = state_, entry, body = std::move(body)]() mutable {
      body();
      body = nullptr;  // what the body captured (the runtime, the session) is let go before the end is told
      {
        std::lock_guard end(state->lock);
        entry->done = true;
      }
      state->ended.notify_all();
    });
    state_->entries.push_back(std::move(entry));
  }
  // Ended threads are joined outside the lock; they only have to return.
  for (const auto& entry : finished) entry->thread.join();
}

std::size_t SessionThreads::join_all(std::chrono::milliseconds limit) {
  const auto self = std::this_thread::get_id();
  std::list<std::shared_ptr<Entry>> entries;
  {
    std::unique_lock guard(state_->lock);
    state_->ended.wait_for(guard, limit, [&] {
      for (const auto& entry : state_->entries) {
        if (!entry->done && entry->thread.get_id() != self) return false;
      }
      return true;
    });
    entries.swap(state_->entries);
    // What is still running keeps its place, so a later call can still join it.
    for (auto it = entries.begin(); it != entries.end();) {
      if (!(*it)->done && (*it)->thread.get_id() != self) {
        state_->entries.push_back(std::move(*it));
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& entry : entries) {
    // A thread never joins itself: the pool's owner may be released by the thread's own last reference.
    if (entry->thread.get_id() == self) {
      entry->thread.detach();
    } else {
      entry->thread.join();
    }
  }
  std::lock_guard guard(state_->lock);
  return state_->entries.size();
}

void SessionThreads::close() {
  std::lock_guard guard(state_->lock);
  state_->closed = true;
}

std::size_t SessionThreads::running() const {
  std::lock_guard guard(state_->lock);
  std::size_t count = 0;
  for (const auto& entry : state_->entries) count += entry->done ? 0 : 1;
  return count;
}

}  // namespace zentravo::terminals

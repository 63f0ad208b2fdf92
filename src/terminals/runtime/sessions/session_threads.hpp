#pragma once
// The threads of the live sessions (each session's output pump and exit watcher), kept so that none
// outlives the desktop unnoticed. A thread that has ended is joined the next time one starts, or by
// `stop`.
//
// A session thread may hold the last reference to the runtime that owns this pool, so the pool never
// joins the calling thread: a thread found to be the caller is let go instead. That is why these are
// std::thread, the one exception to owning every thread by a jthread: a jthread released on its own
// thread would join itself.
//
// Thread affinity: any thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "terminals/runtime/lock_ranks.hpp"

namespace zentravo::terminals {

class SessionThreads {
 public:
  SessionThreads() = default;
  SessionThreads(const SessionThreads&) = delete;
  SessionThreads& operator=(const SessionThreads&) = delete;
  ~SessionThreads();

  // Runs `body` on a new thread of this pool. Throws std::system_error when no thread can start, and
  // refuses (with the same error) once `stop` has begun.
  void start(std::function<void()> body);

  // Waits up to `limit` for every thread to end, then joins those that ended; the number still running.
  // Those (a session whose process could not be stopped blocks in its read or its wait) stay listed for
  // a later call, and are let go when the pool is destroyed, so that a shutdown never hangs on them.
  std::size_t join_all(std::chrono::milliseconds limit);

  // No further thread starts.
  void close();

  std::size_t running() const;

 private:
  struct Entry {
    std::thread thread;
    bool done = false;  // the body has returned and released what it held
  };
  // Shared with the threads, so that one let go by `join_all` never touches freed memory.
  struct State {
    OwnerMutex lock{"session threads"};
    std::condition_variable_any ended;
    std::list<std::shared_ptr<Entry>> entries;
    bool closed = false;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zentravo::terminals

#include "terminals/runtime/sessions/session_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

namespace zentravo::terminals::session_threads_test {
namespace {

using namespace std::chrono_literals;

TEST(SessionThreads, JoinAllJoinsWhatEndedAndKeepsABlockedThreadForALaterCall) {
  SessionThreads threads;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran = 0;
  threads.start([&] { ++ran; });
  threads.start([&, released] {
    released.wait();
    ++ran;
  });

  EXPECT_EQ(threads.join_all(100ms), 1u);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(threads.running(), 1u);

  release.set_value();
  EXPECT_EQ(threads.join_all(5s), 0u);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(threads.running(), 0u);
}

TEST(SessionThreads, AClosedPoolStartsNothing) {
  SessionThreads threads;
  threads.close();
  bool ran = false;
  EXPECT_THROW(threads.start([&] { ran = true; }), std::system_error);
  EXPECT_EQ(threads.join_all(0ms), 0u);
  EXPECT_FALSE(ran);
}

// The last reference to the pool's owner may go with a thread's body; the pool is then destroyed on that
// thread, which must not join itself (that would end the process).
TEST(SessionThreads, AThreadThatReleasesThePoolDoesNotJoinItself) {
  auto threads = std::make_shared<SessionThreads>();
  std::weak_ptr<SessionThreads> watched = threads;
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  threads->start([owner = threads, started] { started.wait(); });
  threads.reset();
  go.set_value();

  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!watched.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watched.expired());
  std::this_thread::sleep_for(50ms);  // the let-go thread finishes its end without the pool
}

}  // namespace
}  // namespace zentravo::terminals::session_threads_test

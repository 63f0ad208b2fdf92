#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>

#include "common/async_mutex.hpp"
#include "common/oneshot.hpp"

namespace zentravo {
namespace {

TEST(OneShot, DeliversOnceAndTellsWhenEitherSideIsGone) {
  {
    auto [tx, rx] = make_oneshot<int>();
    bool woke = false;
    rx.on_ready([&] { woke = true; });
    EXPECT_TRUE(tx.receiver_alive());
    EXPECT_TRUE(tx.send(7));
    EXPECT_TRUE(woke);
    EXPECT_FALSE(tx.send(8));  // one value only
    EXPECT_EQ(rx.try_take(), 7);
  }
  {
    // The waiter gave up: an answer must fail rather than vanish.
    auto [tx, rx] = make_oneshot<int>();
    rx.close();
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_FALSE(tx.send(1));
  }
  {
    // The sender went without a value: the waiter wakes with nothing.
    auto [tx, rx] = make_oneshot<int>();
    bool woke = false;
    rx.on_ready([&] { woke = true; });
    { auto dropped = std::move(tx); }
    EXPECT_TRUE(woke);
    EXPECT_TRUE(rx.ready());
    EXPECT_EQ(rx.try_take(), std::nullopt);
  }
}

TEST(AsyncMutex, WaitersHoldNoThreadAndGetTheLockInOrder) {
  boost::asio::io_context io;  // one thread: a blocking wait here would deadlock the test
  AsyncMutex mutex;
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) {
    mutex.async_lock(boost::asio::bind_executor(io, [&, i] {
      order.push_back(i);
      // Hand the lock on from a later turn of the loop, so waiters really queue up.
      boost::asio::post(io, [&] { mutex.unlock(); });
    }));
  }
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock());
}

}  // namespace
}  // namespace zentravo

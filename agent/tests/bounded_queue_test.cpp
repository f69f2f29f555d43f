#include "apps/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <unistd.h>

#include <cstdlib>

#include "session_harness.hpp"

namespace ostrel {
namespace {

using testing::eventually;
using testing::TestRuntime;
namespace asio = boost::asio;

TEST(BoundedQueue, TryPushStopsAtCapacityAndKeepsTheRefusedItem) {
  TestRuntime rt(1);
  auto q = make_queue<std::string>(rt.executor(), 2);
  EXPECT_EQ(q.sender.try_push(std::string("a")), TryPush::Ok);
  EXPECT_EQ(q.sender.try_push(std::string("b")), TryPush::Ok);
  std::string third = "c";
  EXPECT_EQ(q.sender.try_push(third), TryPush::Full);
  EXPECT_EQ(third, "c");  // the caller still has it

  EXPECT_EQ(q.receiver.try_pop(), "a");
  EXPECT_EQ(q.sender.try_push(third), TryPush::Ok);

  q.receiver.reset();
  std::string late = "d";
  EXPECT_EQ(q.sender.try_push(late), TryPush::Closed);
  EXPECT_EQ(late, "d");
}

TEST(BoundedQueue, ReceiverDrainsAfterTheLastSenderGoes) {
  TestRuntime rt(1);
  auto q = make_queue<int>(rt.executor(), 4);
  Sender<int> second = q.sender;
  ASSERT_EQ(q.sender.try_push(1), TryPush::Ok);
  q.sender.reset();
  EXPECT_FALSE(q.receiver.finished());  // a copy still sends
  ASSERT_EQ(second.try_push(2), TryPush::Ok);
  second.reset();

  EXPECT_FALSE(q.receiver.finished());  // items left
  EXPECT_EQ(q.receiver.try_pop(), 1);
  EXPECT_EQ(q.receiver.try_pop(), 2);
  EXPECT_TRUE(q.receiver.finished());
  EXPECT_EQ(q.receiver.try_pop(), std::nullopt);
}

TEST(BoundedQueue, WaitingPushGoesInOncePopMakesRoom) {
  TestRuntime rt(2);
  auto q = make_queue<int>(rt.executor(), 1);
  ASSERT_EQ(q.sender.try_push(1), TryPush::Ok);

  auto result = std::make_shared<std::atomic<int>>(0);  // 0 waiting, 1 in, 2 refused
  asio::co_spawn(
      rt.executor(),
      [](Sender<int> s, std::shared_ptr<std::atomic<int>> r) -> asio::awaitable<void> {
        *r = (co_await s.push(2)) ? 1 : 2;
      }(q.sender, result),
      asio::detached);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(*result, 0);

  EXPECT_EQ(q.receiver.try_pop(), 1);
  ASSERT_TRUE(eventually([&] { return *result != 0; }));
  EXPECT_EQ(*result, 1);
  EXPECT_EQ(q.receiver.try_pop(), 2);
}

TEST(BoundedQueue, EveryWaitingSenderIsRefusedWhenTheReceiverGoes) {
  TestRuntime rt(2);
  auto q = make_queue<int>(rt.executor(), 1);
  ASSERT_EQ(q.sender.try_push(0), TryPush::Ok);

  auto refused = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        rt.executor(),
        [](Sender<int> s, std::shared_ptr<std::atomic<int>> r) -> asio::awaitable<void> {
          if (!co_await s.push(1)) ++*r;
        }(q.sender, refused),
        asio::detached);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  q.receiver.reset();
  EXPECT_TRUE(eventually([&] { return *refused == 3; }));
}

TEST(BoundedQueue, TwoQueuesOnOneBellWakeOneWaiter) {
  TestRuntime rt(2);
  auto bell = std::make_shared<Bell>(rt.executor());
  auto first = make_queue<int>(rt.executor(), 4, bell);
  auto second = make_queue<int>(rt.executor(), 4, bell);

  auto woke = std::make_shared<std::atomic<int>>(0);
  asio::co_spawn(
      rt.executor(),
      [](Receiver<int> a, Receiver<int> b,
         std::shared_ptr<std::atomic<int>> w) -> asio::awaitable<void> {
        for (;;) {
          if (auto x = a.try_pop()) *w = *x;
          if (auto y = b.try_pop()) *w = *y;
          if (*w != 0 || (a.finished() && b.finished())) co_return;
          co_await a.wait();
        }
      }(std::move(first.receiver), std::move(second.receiver), woke),
      asio::detached);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(second.sender.try_push(7), TryPush::Ok);
  EXPECT_TRUE(eventually([&] { return *woke == 7; }));
}

// A connection's writer waits on the bell its queues share, on the
// connection's strand, while the task that feeds it is still queued there when
// the runtime is torn down. The strand then destroys that task inline, its
// sender rings the bell, the bell's channel hands the writer's wait to the
// shut-down strand, which destroys the writer inline as well, and the
// writer's receiver rings the same bell while its channel is still at work.
void tear_down_while_a_ring_ends_the_waiter() {
  asio::io_context ctx;
  // The bell's services before the strand's: the strand is shut down first,
  // while bells still ring.
  auto bell = std::make_shared<Bell>(ctx.get_executor());
  auto strand = asio::make_strand(ctx);
  auto q = make_queue<int>(strand, 4, std::move(bell));
  asio::co_spawn(
      strand,
      [](Receiver<int> r) -> asio::awaitable<void> {
        while (!r.finished()) {
          static_cast<void>(r.try_pop());
          co_await r.wait();
        }
      }(std::move(q.receiver)),
      asio::detached);
  ctx.poll();  // the writer now waits on the bell
  asio::co_spawn(
      strand,
      [](Sender<int> s) -> asio::awaitable<void> { co_await s.push(1); }(std::move(q.sender)),
      asio::detached);
}

TEST(BoundedQueueDeathTest, TeardownThatEndsAWaiterInsideARingFinishes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(30);  // a deadlock ends the child rather than the test run
        tear_down_while_a_ring_ends_the_waiter();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ostrel

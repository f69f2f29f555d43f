#include "system/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Thread, HasTheAskedStackAndName) {
  std::size_t stack = 0;
  char name[16] = {};
  auto t = Thread::start("agent", AGENT_THREAD_STACK, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_GE(stack, AGENT_THREAD_STACK);
  EXPECT_STREQ(name, "agent");
}

TEST(BlockingPool, GrowsOnDemandUpToItsLimit) {
  BlockingPool pool(3);
  std::latch all_running(3);
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      all_running.arrive_and_wait();  // only returns when three jobs run at once
      ++done;
    }));
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.submit([&] { ++done; }));
  for (int i = 0; i < 500 && done < 8; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(done, 8);
  EXPECT_EQ(pool.thread_count(), 3u);
}

TEST(BlockingPool, ShutdownWaitsForRunningJobsAndDropsWaitingOnes) {
  BlockingPool pool(1);
  std::promise<void> started;
  std::atomic<bool> release{false};
  std::atomic<bool> first_done{false}, second_ran{false};
  pool.submit([&] {
    started.set_value();
    while (!release) std::this_thread::sleep_for(1ms);
    first_done = true;
  });
  pool.submit([&] { second_ran = true; });
  started.get_future().wait();
  std::thread stopper([&] { pool.shutdown(); });
  std::this_thread::sleep_for(20ms);
  release = true;
  stopper.join();
  EXPECT_TRUE(first_done);
  EXPECT_FALSE(second_ran);
  EXPECT_FALSE(pool.submit([] {}));
}

TEST(Runtime, BlockingJobsRunOnThePoolAndReturnTheirResult) {
  auto rt = Runtime::start(2);
  ASSERT_TRUE(rt);
  std::promise<std::pair<int, bool>> got;
  asio::co_spawn((*rt)->executor(),
                 [&]() -> asio::awaitable<void> {
                   const auto task_thread = std::this_thread::get_id();
                   std::thread::id job_thread;
                   const int v = co_await run_blocking((*rt)->blocking(), [&] {
                     job_thread = std::this_thread::get_id();
                     return 42;
                   });
                   co_await run_blocking((*rt)->blocking(), [] {});
                   got.set_value({v, job_thread != task_thread});
                 },
                 asio::detached);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), std::make_pair(42, true));
}

TEST(Runtime, ShutdownDropsUnfinishedTasks) {
  auto rt = Runtime::start(1);
  ASSERT_TRUE(rt);
  auto alive = std::make_shared<int>(1);
  asio::co_spawn((*rt)->executor(),
                 [alive]() -> asio::awaitable<void> {
                   asio::steady_timer t(co_await asio::this_coro::executor, 1h);
                   co_await t.async_wait(asio::use_awaitable);
                 },
                 asio::detached);
  std::weak_ptr<int> watch = alive;
  alive.reset();
  std::this_thread::sleep_for(10ms);
  const auto t0 = std::chrono::steady_clock::now();
  (*rt)->shutdown();
  rt->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(watch.expired());
  EXPECT_GE(cpu_count(), 1u);
}

}  // namespace
}  // namespace ostrel

#include "system/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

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
  // The waiting job's captures go when it is dropped (or after it ran): the first job is
  // released only once shutdown has dropped the second, whatever the threads' timing.
  std::promise<void> second_gone;
  auto on_gone = std::shared_ptr<void>(nullptr, [&](void*) { second_gone.set_value(); });
  pool.submit([&, on_gone] { second_ran = true; });
  on_gone.reset();
  started.get_future().wait();
  std::thread stopper([&] { pool.shutdown(); });
  EXPECT_EQ(second_gone.get_future().wait_for(10s), std::future_status::ready)
      << "shutdown kept the waiting job";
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

// How a task that awaited a blocking job ended.
struct AwaitEnd {
  bool ended = false;
  bool job_was_over = false;  // when the task went on
  std::optional<boost::system::error_code> error;
  std::optional<int> value;
};

void spawn_awaiting_task(asio::io_context& ctx, BlockingPool& pool, bool with_result,
                         std::function<void()> body, asio::cancellation_slot slot,
                         const std::atomic<bool>& job_over, AwaitEnd& end) {
  asio::co_spawn(
      ctx,
      [&pool, &end, with_result, body = std::move(body)]() -> asio::awaitable<void> {
        if (with_result) {
          end.value = co_await run_blocking(pool, [&] {
            body();
            return 42;
          });
        } else {
          co_await run_blocking(pool, [&] { body(); });
        }
      },
      asio::bind_cancellation_slot(slot, [&](const std::exception_ptr& e) {
        end.ended = true;
        end.job_was_over = job_over.load();
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const boost::system::system_error& error) {
          end.error = error.code();
        }
      }));
}

// A job cannot be stopped and may use what its task owns: a task cancelled
// while its job runs goes on only once the job is over, and is told it was
// cancelled instead of being handed a result that is not there.
TEST(Runtime, CancelledWaitForABlockingJobEndsOnlyWithTheJob) {
  for (const bool with_result : {true, false}) {
    SCOPED_TRACE(with_result ? "job with a result" : "job without one");
    // The pool goes first, as in the runtime: its thread may still hold the last share of
    // the wait (whose channel belongs to `ctx`) after the task has gone on.
    asio::io_context ctx;
    BlockingPool pool(1);
    asio::cancellation_signal cancel;
    std::latch started(1), release(1);
    std::atomic<bool> job_over{false};
    AwaitEnd end;
    spawn_awaiting_task(
        ctx, pool, with_result,
        [&] {
          started.count_down();
          release.wait();
          job_over = true;
        },
        cancel.slot(), job_over, end);
    ctx.poll();
    started.wait();

    cancel.emit(asio::cancellation_type::terminal);
    ctx.poll();
    EXPECT_FALSE(end.ended) << "the task went on while its job still ran";

    release.count_down();
    ctx.run();
    EXPECT_TRUE(end.ended);
    EXPECT_TRUE(end.job_was_over);
    EXPECT_EQ(end.error, std::optional(boost::system::error_code(asio::error::operation_aborted)));
    EXPECT_EQ(end.value, std::nullopt);
  }
}

TEST(Runtime, BlockingJobThatThePoolDropsEndsItsWait) {
  BlockingPool pool(1);
  pool.shutdown();
  asio::io_context ctx;
  asio::cancellation_signal unused;
  std::atomic<bool> ran{false};
  AwaitEnd end;
  spawn_awaiting_task(
      ctx, pool, true, [&] { ran = true; }, unused.slot(), ran, end);
  ctx.poll();
  EXPECT_TRUE(end.ended) << "the task waits for a job that never runs";
  EXPECT_FALSE(ran);
  EXPECT_EQ(end.error, std::optional(boost::system::error_code(asio::error::operation_aborted)));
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

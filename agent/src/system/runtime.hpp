#pragma once
// The agent's task runtime: Boost.Asio worker threads (one per CPU) for the
// tasks and a pool of threads for blocking work (files, programs).

#include "system/crash.hpp"
#include "system/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace ostrel {

inline constexpr std::size_t AGENT_THREAD_STACK = std::size_t{16} * 1024 * 1024;
inline constexpr std::size_t WORKER_THREAD_STACK = std::size_t{8} * 1024 * 1024;
inline constexpr std::size_t MAX_BLOCKING_THREADS = 512;

// A joinable OS thread with a chosen stack size and name.
class Thread {
 public:
  static Result<Thread> start(const std::string& name, std::size_t stack_bytes,
                              std::function<void()> body);
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&&) = delete;
  Thread(const Thread&) = delete;
  ~Thread();  // joins when still joinable
  void join();

 private:
  Thread() = default;
  pthread_t id_{};
  bool joinable_ = false;
};

// Threads for blocking jobs, made on demand up to a limit. Shutting down drops
// jobs that have not started and waits for those that run.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = MAX_BLOCKING_THREADS,
                        std::size_t stack_bytes = WORKER_THREAD_STACK);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False once the pool is shut down (the job is dropped).
  bool submit(std::function<void()> job);
  void shutdown();
  std::size_t thread_count() const;

 private:
  void work();

  const std::size_t max_threads_;
  const std::size_t stack_bytes_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<Thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The multi-threaded runtime: spawned tasks run on the workers' executor;
// blocking jobs go to the pool.
class Runtime {
 public:
  static Result<std::unique_ptr<Runtime>> start(std::size_t workers);
  ~Runtime();  // shutdown()

  boost::asio::any_io_executor executor() { return tasks_.get_executor(); }
  BlockingPool& blocking() { return pool_; }

  // Unfinished tasks are dropped; blocking jobs that run are waited for.
  void shutdown();

 private:
  Runtime() = default;
  boost::asio::io_context tasks_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<Thread> workers_;
  BlockingPool pool_;
  bool down_ = false;
};

// The number of CPUs this process may run on (at least 1).
std::size_t cpu_count();

// Runs `job` on the pool and resumes the awaiting task with its result on the
// task's own executor. The pool thread only fills the result and rings a
// channel; the task's side of the wait stays with Asio.
template <typename F>
auto run_blocking(BlockingPool& pool, F job) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Done = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto done = std::make_shared<Done>(co_await boost::asio::this_coro::executor, 1);
  if constexpr (std::is_void_v<R>) {
    pool.submit([done, f = std::move(job)]() mutable {
      f();
      done->try_send(boost::system::error_code{});
    });
    co_await done->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  } else {
    auto result = std::make_shared<std::optional<R>>();
    pool.submit([done, result, f = std::move(job)]() mutable {
      result->emplace(f());
      done->try_send(boost::system::error_code{});
    });
    co_await done->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return std::move(**result);
  }
}

// As above on `pool`; without a pool (parts run alone in tests) the job runs
// in place.
template <typename F>
auto run_blocking(BlockingPool* pool, F job) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  if (pool == nullptr) co_return job();
  co_return co_await run_blocking(*pool, std::move(job));
}

// Spawns a task that runs on its own; an exception escaping it is a crash,
// reported where the task was spawned.
inline void spawn_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                       std::source_location where = std::source_location::current()) {
  boost::asio::co_spawn(ex, std::move(task), report_crash(where));
}

}  // namespace ostrel

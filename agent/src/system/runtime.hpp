#pragma once
// The agent's task runtime: Boost.Asio worker threads (one per CPU) for the
// tasks and a pool of threads for blocking work (files, programs).

#include "system/crash.hpp"
#include "system/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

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
#include <variant>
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

namespace detail {

// What a blocking job leaves for the task that awaits it: a ring once the job
// is over, and its result when it ran.
template <typename R>
struct BlockingCall {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  explicit BlockingCall(const boost::asio::any_io_executor& ex) : done(ex, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  std::optional<Value> result;
};

[[noreturn]] inline void throw_blocking_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted, "run_blocking");
}

}  // namespace detail

// Runs `job` on the pool and resumes the awaiting task with its result on the
// task's own executor. The pool thread only fills the result and rings a
// channel; the task's side of the wait stays with Asio.
//
// A job cannot be stopped and may use what the awaiting task owns, so the task
// resumes only once the job has ended and its captures are gone, also when the
// task is cancelled meanwhile; a cancelled task then gets operation_aborted
// instead of the result, as from a cancelled Asio operation. A task already
// cancelled does not start the job, and a job the pool drops (shut down) ends
// the wait with operation_aborted as well.
template <typename F>
auto run_blocking(BlockingPool& pool, F job) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Call = detail::BlockingCall<R>;
  // Sees cancellations asked for later as well.
  const boost::asio::cancellation_state cancel =
      co_await boost::asio::this_coro::cancellation_state;
  const auto cancelled = [&cancel] {
    return cancel.cancelled() != boost::asio::cancellation_type::none;
  };
  if (cancelled()) detail::throw_blocking_cancelled();
  auto call = std::make_shared<Call>(co_await boost::asio::this_coro::executor);
  {
    // Rings when its last copy goes: after the job has run and been
    // destroyed, or when the pool drops it unrun.
    std::shared_ptr<Call> finish(
        call.get(), [call](Call*) { call->done.try_send(boost::system::error_code{}); });
    pool.submit([finish, f = std::move(job)]() mutable {
      if constexpr (std::is_void_v<R>) {
        f();
        finish->result.emplace();
      } else {
        finish->result.emplace(f());
      }
    });
  }
  // Without a cancellation slot the wait lasts until the job is over.
  co_await call->done.async_receive(boost::asio::bind_cancellation_slot(
      boost::asio::cancellation_slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (!call->result || cancelled()) detail::throw_blocking_cancelled();
  if constexpr (std::is_void_v<R>) {
    co_return;
  } else {
    co_return std::move(*call->result);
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

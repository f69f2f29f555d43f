#include "system/runtime.hpp"

#include <sched.h>

#include <cerrno>
#include <thread>

namespace ostrel {

// ---- Thread

namespace {
void* thread_entry(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}
}  // namespace

Result<Thread> Thread::start(const std::string& name, std::size_t stack_bytes,
                             std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return lab::fail(Error::from_errno(rc));
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  // Named by the thread itself before its body runs: named from here, the
  // body could already be running under the creator's name.
  auto arg = std::make_unique<std::function<void()>>(
      [short_name = name.substr(0, 15), body = std::move(body)] {
        // Linux allows 15 characters; a longer name is simply not set.
        pthread_setname_np(pthread_self(), short_name.c_str());
        body();
      });
  Thread t;
  if (rc == 0) rc = pthread_create(&t.id_, &attr, thread_entry, arg.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return lab::fail(Error::from_errno(rc));
  static_cast<void>(arg.release());  // the thread owns it now
  t.joinable_ = true;
  return t;
}

Thread::Thread(Thread&& other) noexcept
    : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}

Thread::~Thread() { join(); }

void Thread::join() {
  if (joinable_) {
    pthread_join(id_, nullptr);
    joinable_ = false;
  }
}

// ---- BlockingPool

BlockingPool::BlockingPool(std::size_t max_threads, std::size_t stack_bytes)
    : max_threads_(max_threads), stack_bytes_(stack_bytes) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size() || threads_.size() >= max_threads_) {
    wake_.notify_one();
    return true;
  }
  auto t = Thread::start("blocking", stack_bytes_, [this] { work(); });
  if (t) {
    threads_.push_back(std::move(*t));
  } else if (threads_.empty()) {
    // No thread at all to run it; better to say so than to hang.
    jobs_.pop_back();
    return false;
  }
  return true;
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

void BlockingPool::shutdown() {
  std::vector<Thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  dropped.clear();
  for (auto& t : threads) t.join();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

// ---- Runtime

std::size_t cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

Result<std::unique_ptr<Runtime>> Runtime::start(std::size_t workers) {
  std::unique_ptr<Runtime> rt(new Runtime());
  rt->guard_.emplace(rt->tasks_.get_executor());
  for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
    auto t =
        Thread::start("runtime-worker", WORKER_THREAD_STACK, [ctx = &rt->tasks_] { ctx->run(); });
    if (!t) return lab::fail(std::move(t).error());  // the destructor stops the others
    rt->workers_.push_back(std::move(*t));
  }
  return rt;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (down_) return;
  down_ = true;
  guard_.reset();
  tasks_.stop();
  for (auto& w : workers_) w.join();
  pool_.shutdown();
  // Handlers still queued (unfinished tasks) are destroyed with tasks_.
}

}  // namespace ostrel

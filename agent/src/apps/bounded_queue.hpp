#pragma once
// Bounded queues between the agent's tasks.
//
// A queue has any number of senders and one receiver. When the last sender
// goes, the receiver still takes what is queued and then sees the end; when
// the receiver goes, every later push fails and what was queued is dropped.
// Producers choose per call whether to wait while the queue is full (`push`)
// or to give up at once (`try_push`), so "never wait" is visible at the call.
//
// Waiting uses a Bell, a one-slot doorbell on the task runtime. Whatever a
// waiter may care about rings it, and a waiter always looks at the queue again
// after waking: a spurious ring costs one loop and a ring cannot get lost.
// Two queues may share one receiving bell, so one task can wait on both.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel {

namespace detail {

// Notes the runtime's shutdown. The tasks still waiting are then destroyed,
// not resumed, and Asio's channels have already let go of their waiters, so a
// ring from a destructor must not reach them any more.
class BellShutdown : public boost::asio::execution_context::service {
 public:
  using key_type = BellShutdown;
  static inline boost::asio::execution_context::id id;

  explicit BellShutdown(boost::asio::execution_context& context) : service(context) {}
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

 private:
  void shutdown() override { stopping_.store(true, std::memory_order_release); }
  std::atomic<bool> stopping_{false};
};

struct BellLine {
  explicit BellLine(const boost::asio::any_io_executor& ex)
      : channel(ex, 1),
        // Made after the channel's own service, so it is shut down before it.
        shutdown(&boost::asio::use_service<BellShutdown>(
            boost::asio::query(ex, boost::asio::execution::context))) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  BellShutdown* shutdown;

  void ring() {
    if (!shutdown->stopping()) channel.try_send(boost::system::error_code{});
  }
};

// A ring hands a waiting task to its executor while the channel's lock is
// held. An executor that is shut down (a strand at teardown) destroys the task
// there and then, and whatever that task's destructors ring would take a
// channel's lock again on this thread. So one ring at a time per thread: rings
// made meanwhile wait here, holding their channel, until the lock is free.
struct RingsOnThisThread {
  bool ringing = false;
  std::deque<std::shared_ptr<BellLine>> later;
};

inline RingsOnThisThread& rings_on_this_thread() {
  thread_local RingsOnThisThread rings;
  return rings;
}

// `line` is held for the whole ring: what the ring ends may drop the bell.
inline void ring_bell(std::shared_ptr<BellLine> line) {
  auto& rings = rings_on_this_thread();
  if (rings.ringing) {
    rings.later.push_back(std::move(line));
    return;
  }
  rings.ringing = true;
  line->ring();
  while (!rings.later.empty()) {
    // Taken off the list first: the last owner of a channel may go here,
    // which itself may ring.
    line = std::move(rings.later.front());
    rings.later.pop_front();
    line->ring();
  }
  rings.ringing = false;
}

}  // namespace detail

class Bell {
 public:
  explicit Bell(const boost::asio::any_io_executor& ex)
      : line_(std::make_shared<detail::BellLine>(ex)) {}
  Bell(const Bell&) = delete;
  Bell& operator=(const Bell&) = delete;

  // Never waits; a ring already pending absorbs this one. Safe from any
  // destructor, also one that runs inside another ring.
  void ring() { detail::ring_bell(line_); }

  boost::asio::awaitable<void> wait() {
    co_await line_->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  std::shared_ptr<detail::BellLine> line_;
};

enum class TryPush { Ok, Full, Closed };

namespace detail {

template <typename T>
class QueueCore {
 public:
  QueueCore(const boost::asio::any_io_executor& ex, std::size_t capacity,
            std::shared_ptr<Bell> receive_bell)
      : capacity_(capacity),
        receive_bell_(receive_bell ? std::move(receive_bell) : std::make_shared<Bell>(ex)),
        space_bell_(std::make_shared<Bell>(ex)) {}

  TryPush try_push(T& item) {
    bool room_left;
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_ || senders_ == 0) return TryPush::Closed;
      if (items_.size() >= capacity_) return TryPush::Full;
      items_.push_back(std::move(item));
      room_left = items_.size() < capacity_;
    }
    // Rung outside the lock: a ring may end a task, whose ends then come back here.
    if (room_left) space_bell_->ring();  // another waiting sender may fit too
    receive_bell_->ring();
    return TryPush::Ok;
  }

  boost::asio::awaitable<bool> push(T item) {
    for (;;) {
      switch (try_push(item)) {
        case TryPush::Ok: co_return true;
        case TryPush::Closed:
          space_bell_->ring();  // pass the news on to the next waiting sender
          co_return false;
        case TryPush::Full: break;
      }
      co_await space_bell_->wait();
    }
  }

  std::optional<T> try_pop() {
    std::optional<T> out;
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_ || items_.empty()) return out;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    space_bell_->ring();
    return out;
  }

  // Nothing queued and nothing more can come.
  bool finished() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_ || (senders_ == 0 && items_.empty());
  }

  boost::asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      if (auto item = try_pop()) co_return item;
      if (finished()) co_return std::nullopt;
      co_await receive_bell_->wait();
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    bool last;
    {
      std::lock_guard lock(mutex_);
      last = --senders_ == 0;
    }
    if (last) receive_bell_->ring();
  }

  // The receiver is gone: drop what is queued and refuse everything after.
  void drop_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      dropped.swap(items_);
    }
    space_bell_->ring();
    receive_bell_->ring();
  }

  const std::shared_ptr<Bell>& receive_bell() const { return receive_bell_; }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::size_t capacity_;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
  std::shared_ptr<Bell> receive_bell_;
  std::shared_ptr<Bell> space_bell_;
};

}  // namespace detail

// One sending end; copies are further senders of the same queue.
template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {
    if (core_) core_->add_sender();
  }
  Sender(const Sender& other) : Sender(other.core_) {}
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Puts the item in without waiting. On failure the item is left as it was.
  TryPush try_push(T& item) { return core_ ? core_->try_push(item) : TryPush::Closed; }
  TryPush try_push(T&& item) { return try_push(item); }

  // Waits while the queue is full; false when the receiver is gone.
  boost::asio::awaitable<bool> push(T item) {
    if (!core_) co_return false;
    co_return co_await core_->push(std::move(item));
  }

  // Gives up this sending end now (as its destruction would).
  void reset() {
    if (core_) core_->drop_sender();
    core_.reset();
  }

  bool valid() const { return core_ != nullptr; }

 private:
  std::shared_ptr<detail::QueueCore<T>> core_;
};

// The one receiving end.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  std::optional<T> try_pop() { return core_ ? core_->try_pop() : std::nullopt; }
  // Waits for the next item; none once the queue is finished.
  boost::asio::awaitable<std::optional<T>> pop() {
    if (!core_) co_return std::nullopt;
    co_return co_await core_->pop();
  }
  bool finished() const { return !core_ || core_->finished(); }
  // Waits until something may have changed: an item, or the end. Wakes may
  // be spurious; look again after each.
  boost::asio::awaitable<void> wait() {
    if (core_) co_await core_->receive_bell()->wait();
  }
  std::size_t size() const { return core_ ? core_->size() : 0; }

  // Ends the queue from outside, as this end's destruction would, without
  // owning it: for whoever must stop the task that holds the receiver.
  std::function<void()> shutter() const {
    return [core = core_] {
      if (core) core->drop_receiver();
    };
  }

  // Gives up the receiving end now: the queue refuses further items.
  void reset() {
    if (core_) core_->drop_receiver();
    core_.reset();
  }

 private:
  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <typename T>
struct QueueEnds {
  Sender<T> sender;
  Receiver<T> receiver;
};

// A queue of `capacity` items. Queues given the same `receive_bell` wake the
// same waiter, which then looks at each of them.
template <typename T>
QueueEnds<T> make_queue(boost::asio::any_io_executor ex, std::size_t capacity,
                        std::shared_ptr<Bell> receive_bell = nullptr) {
  auto core = std::make_shared<detail::QueueCore<T>>(ex, capacity, std::move(receive_bell));
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace ostrel

#pragma once
// The student app's one piece of shared state, and the records the page
// renders. Every field has its own lock, held only to copy or change that one
// value: never across an emit, a send, a window call or the start of a program.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/session_messages.hpp"

namespace pupilo {

// What the windows and the page show: the agent's last status and whether the
// link is up with at least one status received on it.
struct SessionView {
  lab::proto::SessionStatus status;
  bool connected = false;
};

struct TeacherMessage {
  std::string id;
  std::string text;
  std::uint64_t at = 0;  // ms since the Unix epoch, as the agent sent it
  bool operator==(const TeacherMessage&) const = default;
};

struct ReceivedFile {
  std::string id;    // "{share id}-{position in the share}"
  std::string name;  // the name as saved, valid UTF-8
  std::uint64_t size = 0;
  std::string from;
  std::uint64_t at = 0;        // when the share completed
  bool opens = false;          // may be opened from the app
  std::filesystem::path path;  // never sent to the page
  bool operator==(const ReceivedFile&) const = default;
};

// The latest picture of the teacher's screen.
struct Slide {
  std::uint32_t number = 0;
  std::string jpeg;
};

// The value the KWin lock guard wrote into the script it loaded last, and when
// that value last came back through the app's service: how the guard tells its
// own script from another one. Any script in KWin may send the app anything, so
// other values are dropped: they can neither stand for the guard's script nor
// hide its reports.
class LockGuardReports {
 public:
  using Clock = std::chrono::steady_clock;
  // A script carrying `token` is about to be loaded: nothing came back from it yet.
  void expect(std::string token);
  // A report arrived at `at`; it counts only when it carries the expected value.
  void received(std::string_view token, Clock::time_point at);
  // When `token` last came back, while it is the expected value.
  std::optional<Clock::time_point> last(std::string_view token) const;

 private:
  mutable std::mutex mutex_;
  std::string token_;
  std::optional<Clock::time_point> at_;
};

inline constexpr std::size_t INBOX_LIMIT = 20;
inline constexpr std::size_t RECEIVED_LIMIT = 50;
inline constexpr std::size_t LINK_QUEUE_CAPACITY = 16;

// One value under its own lock.
template <typename T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `f` on the value under the lock; `f` must only copy or change it.
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <typename F>
  auto with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The link queue: complete encoded frames from every producer (commands, tray,
// front-app reporter, picture thread) to the link task. Producers never wait:
// a full queue refuses the frame at once.
class LinkQueue {
 public:
  explicit LinkQueue(std::size_t capacity = LINK_QUEUE_CAPACITY) : capacity_(capacity) {}

  // Takes the frame unless the queue is full.
  bool try_send(std::string frame);
  std::optional<std::string> try_receive();
  // Drops every waiting frame; returns how many.
  std::size_t drain();
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

  // The consumer's wake-up, called (outside the lock) after every accepted
  // frame. The link task sets it while it runs and clears it when it ends.
  void set_notifier(std::function<void()> notifier);

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<std::string> frames_;
  std::function<void()> notifier_;
};

struct AppState {
  explicit AppState(std::size_t link_capacity = LINK_QUEUE_CAPACITY) : link(link_capacity) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  LinkQueue link;
  Locked<SessionView> view_state;
  Locked<std::vector<TeacherMessage>> inbox;  // newest first, at most 20
  Locked<std::optional<std::string>> front_app;
  Locked<std::optional<Slide>> current_slide;
  Locked<std::vector<ReceivedFile>> received_list;  // newest share first, at most 50
  LockGuardReports lock_guard_reports;
  // The unique bus name of the KWin service's connection, which KWin's scripts
  // call; none while the service is down. A well-known name is whoever's asked
  // first, so the scripts never call the app by it.
  Locked<std::optional<std::string>> kwin_service_name;
  std::atomic<bool> tray_shown{false};
  // Held while the viewing notice and the tray follow a view: the tray icon is
  // made off the main thread and may appear after the first status.
  std::mutex tray_turn;
};

// A copy of the view, taken under its lock.
SessionView view_snapshot(const AppState& state);

}  // namespace pupilo

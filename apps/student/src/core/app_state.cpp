#include "core/app_state.hpp"

namespace pupilo {

void LockGuardReports::expect(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
  at_.reset();
}

void LockGuardReports::received(std::string_view token, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  if (!token_.empty() && token == token_) at_ = at;
}

std::optional<LockGuardReports::Clock::time_point> LockGuardReports::last(
    std::string_view token) const {
  std::lock_guard lock(mutex_);
  if (token_.empty() || token != token_) return std::nullopt;
  return at_;
}

bool LinkQueue::try_send(std::string frame) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    if (frames_.size() >= capacity_) return false;
    frames_.push_back(std::move(frame));
    notify = notifier_;
  }
  if (notify) notify();
  return true;
}

std::optional<std::string> LinkQueue::try_receive() {
  std::lock_guard lock(mutex_);
  if (frames_.empty()) return std::nullopt;
  std::string frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

std::size_t LinkQueue::drain() {
  std::lock_guard lock(mutex_);
  const std::size_t n = frames_.size();
  frames_.clear();
  return n;
}

std::size_t LinkQueue::size() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

void LinkQueue::set_notifier(std::function<void()> notifier) {
  std::lock_guard lock(mutex_);
  notifier_ = std::move(notifier);
}

SessionView view_snapshot(const AppState& state) { return state.view_state.get(); }

}  // namespace pupilo

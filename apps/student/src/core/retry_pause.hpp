#pragma once
// The pause before a thread that guards something starts again after a
// failure: it grows from `first` to `longest`, doubling, so a bus or a KWin
// that keeps failing is asked less and less often but never given up on.

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace pupilo {

class RetryPause {
 public:
  RetryPause(std::chrono::milliseconds first, std::chrono::milliseconds longest)
      : first_(std::max(first, std::chrono::milliseconds(1))),
        longest_(std::max(longest, first_)),
        next_(first_) {}

  // The pause to wait now; the next one is twice as long, up to `longest`.
  std::chrono::milliseconds take() {
    const auto now = next_;
    next_ = std::min(next_ * 2, longest_);
    return now;
  }
  // After a run that lasted: the next failure waits `first` again.
  void reset() { next_ = first_; }
  std::chrono::milliseconds longest() const { return longest_; }

 private:
  std::chrono::milliseconds first_, longest_, next_;
};

// Sleeps `pause` in short steps, ending early once `running` says no.
inline void sleep_while_running(std::chrono::milliseconds pause,
                                const std::function<bool()>& running) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (running()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
}

}  // namespace pupilo

#pragma once
// A UI port that records what the logic asks of the shell, in order.

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ui_port.hpp"

namespace pupilo::test {

struct EmittedEvent {
  std::string name;
  std::string payload;
};

class FakeUi : public UiPort {
 public:
  lab::Result<void> emit(std::string_view event, const std::string& json_payload) override;
  void show_lock_windows(bool locked, std::optional<lab::proto::PresentMode> presenting) override;
  void show_present_window(std::optional<lab::proto::PresentMode> presenting) override;
  void show_power_window(const SessionView& view) override;
  void show_viewing_notice(bool wanted) override;
  void refresh_tray(const SessionView& view) override;
  void open_window(std::string_view label, std::string_view title, double width,
                   double height) override;
  void close_window(std::string_view label) override;
  // At once, unless `queue_off_main` is set and the caller is not the thread that made this
  // port (the test's "main thread"): then queued until `run_main_queue`.
  void run_on_main(std::function<void()> fn) override;
  void set_capture(std::optional<lab::proto::ThumbSettings> settings) override;

  // Every call, as a short text ("lock(1,full_screen)", "open(message)",
  // "emit(lab://view)"...), in call order.
  std::vector<std::string> calls() const;
  std::vector<EmittedEvent> events() const;
  // The payloads of one event, in order.
  std::vector<std::string> payloads(std::string_view event) const;
  // The last view handed to the windows, if any.
  std::optional<SessionView> last_view() const;
  void clear();

  std::atomic<bool> queue_off_main{false};
  std::size_t main_queue_size() const;
  // Runs what was queued for the main thread, in order.
  void run_main_queue();
  // Called inside close_window before it is recorded.
  std::function<void(std::string_view label)> on_close;

  // Makes every emit fail, as a shell without web views would.
  std::atomic<bool> fail_emits{false};

 private:
  void record(std::string call);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<EmittedEvent> events_;
  std::optional<SessionView> last_view_;
  const std::thread::id main_ = std::this_thread::get_id();
  std::deque<std::function<void()>> main_queue_;
};

}  // namespace pupilo::test

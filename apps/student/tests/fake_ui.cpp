#include "fake_ui.hpp"

#include <fmt/core.h>

namespace pupilo::test {

namespace {
std::string mode_text(std::optional<lab::proto::PresentMode> mode) {
  if (!mode) return "none";
  return *mode == lab::proto::PresentMode::FullScreen ? "full_screen" : "window";
}
}  // namespace

void FakeUi::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

lab::Result<void> FakeUi::emit(std::string_view event, const std::string& json_payload) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("emit({})", event));
    events_.push_back({std::string(event), json_payload});
  }
  if (fail_emits) return lab::fail(std::string("no web view"));
  return {};
}

void FakeUi::show_lock_windows(bool locked, std::optional<lab::proto::PresentMode> presenting) {
  record(fmt::format("lock({},{})", locked ? 1 : 0, mode_text(presenting)));
}

void FakeUi::show_present_window(std::optional<lab::proto::PresentMode> presenting) {
  record(fmt::format("present({})", mode_text(presenting)));
}

void FakeUi::show_power_window(const SessionView& view) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("power({})", view.status.power ? 1 : 0));
  last_view_ = view;
}

void FakeUi::show_viewing_notice(bool wanted) {
  record(fmt::format("viewing({})", wanted ? 1 : 0));
}

void FakeUi::refresh_tray(const SessionView& view) {
  record(fmt::format("tray({})", view.connected ? 1 : 0));
}

void FakeUi::open_window(std::string_view label, std::string_view, double, double) {
  record(fmt::format("open({})", label));
}

void FakeUi::close_window(std::string_view label) {
  if (on_close) on_close(label);
  record(fmt::format("close({})", label));
}

void FakeUi::run_on_main(std::function<void()> fn) {
  if (queue_off_main && std::this_thread::get_id() != main_) {
    std::lock_guard lock(mutex_);
    main_queue_.push_back(std::move(fn));
    return;
  }
  fn();
}

std::size_t FakeUi::main_queue_size() const {
  std::lock_guard lock(mutex_);
  return main_queue_.size();
}

void FakeUi::run_main_queue() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (main_queue_.empty()) return;
      fn = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    fn();
  }
}

void FakeUi::set_capture(std::optional<lab::proto::ThumbSettings> settings) {
  if (settings) {
    record(fmt::format("capture({},{})", settings->every_ms, settings->width));
  } else {
    record("capture(stop)");
  }
}

std::vector<std::string> FakeUi::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<EmittedEvent> FakeUi::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> FakeUi::payloads(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : events_) {
    if (e.name == event) out.push_back(e.payload);
  }
  return out;
}

std::optional<SessionView> FakeUi::last_view() const {
  std::lock_guard lock(mutex_);
  return last_view_;
}

void FakeUi::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  events_.clear();
  last_view_.reset();
}

}  // namespace pupilo::test

#include "windows/lock_watch.hpp"

#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "windows/windows.hpp"

namespace pupilo {

namespace asio = boost::asio;

namespace {

// Whole seconds plus nanoseconds, as the log lines print them (one decimal).
float seconds_since(WatchClock::time_point since, WatchClock::time_point now) {
  const auto d = now - since;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9F;
}

// Some window answers `query` with `deviating`; a failed query counts as fine.
template <typename Query>
bool any_window(const std::vector<std::string>& windows, Query query, bool deviating) {
  for (const auto& label : windows) {
    if (auto answer = query(label); answer && *answer == deviating) return true;
  }
  return false;
}

}  // namespace

std::string_view deviation_name(LockDeviation deviation) {
  switch (deviation) {
    case LockDeviation::Minimized: return "minimized";
    case LockDeviation::Hidden: return "hidden";
    case LockDeviation::NotFullscreen: return "not fullscreen";
    case LockDeviation::KeyboardElsewhere: return "another window has the keyboard";
  }
  return "unknown";
}

void note_lock_deviation(DeviationMap& seen, LockDeviation deviation, bool deviating,
                         WatchClock::time_point now) {
  auto it = seen.find(deviation);
  if (it != seen.end()) {
    if (deviating) return;  // the first time stays
    const float secs = seconds_since(it->second, now);
    seen.erase(it);
    lab::log::info(WINDOWS_LOG_TARGET, "lock screen back: {} after {:.1f} s",
                   deviation_name(deviation), secs);
    return;
  }
  if (!deviating) return;
  seen.emplace(deviation, now);
  lab::log::warn(WINDOWS_LOG_TARGET, "{}: {}; putting it back", LOCK_SCREEN_LEFT,
                 deviation_name(deviation));
}

void lock_watch_pass(WindowHost& host, const SessionView& view, DeviationMap& seen,
                     WatchClock::time_point now) {
  if (!lock_wanted(view.status.locked, view.status.presenting)) {
    for (const auto& [deviation, since] : seen) {
      lab::log::info(WINDOWS_LOG_TARGET, "lock screen ended while {} ({:.1f} s)",
                     deviation_name(deviation), seconds_since(since, now));
    }
    seen.clear();
    return;
  }

  // The student may be reading the teacher's message: it keeps the keyboard.
  const std::string message_label = "message";
  const bool message_focused =
      host.has_window(message_label) && host.has_focus(message_label).value_or(false);

  const auto windows = lock_windows(host);
  const auto minimized = [&](const std::string& l) { return host.is_minimized(l); };
  const auto visible = [&](const std::string& l) { return host.is_visible(l); };
  const auto fullscreen = [&](const std::string& l) { return host.is_fullscreen(l); };
  // Empty list: every check finds nothing.
  note_lock_deviation(seen, LockDeviation::Minimized, any_window(windows, minimized, true), now);
  note_lock_deviation(seen, LockDeviation::Hidden, any_window(windows, visible, false), now);
  note_lock_deviation(seen, LockDeviation::NotFullscreen, any_window(windows, fullscreen, false),
                      now);

  // The keyboard is ours when any window of the app has it; a query that cannot answer
  // gives the benefit of the doubt rather than a false alarm.
  bool keyboard_elsewhere = true;
  for (const auto& label : host.window_labels()) {
    auto focus = host.has_focus(label);
    if (!focus || *focus) {
      keyboard_elsewhere = false;
      break;
    }
  }
  note_lock_deviation(seen, LockDeviation::KeyboardElsewhere, keyboard_elsewhere, now);

  // Repair with fresh answers; failures are silent and tried again next pass.
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto& label = windows[i];
    if (host.is_minimized(label).value_or(false)) host.unminimize(label);
    if (!host.is_visible(label).value_or(true)) host.show(label);
    if (!host.is_fullscreen(label).value_or(true)) host.set_fullscreen(label);
    host.set_always_on_top(label);
    if (i == 0 && !message_focused && !host.has_focus(label).value_or(true)) host.set_focus(label);
  }
}

asio::awaitable<void> watch_lock_screen(const AppState& state, WindowHost& host,
                                        LockWatchSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  DeviationMap seen;
  for (;;) {
    // A fresh sleep after each pass's work, so passes drift by the time the work takes.
    timer.expires_after(settings.every);
    co_await timer.async_wait(asio::use_awaitable);
    lock_watch_pass(host, view_snapshot(state), seen, settings.now());
  }
}

void spawn_lock_watch(const asio::any_io_executor& executor, const AppState& state,
                      WindowHost& host, LockWatchSettings settings) {
  asio::co_spawn(asio::make_strand(executor), watch_lock_screen(state, host, std::move(settings)),
                 [](const std::exception_ptr& failure) {
                   if (failure) std::rethrow_exception(failure);
                 });
}

}  // namespace pupilo

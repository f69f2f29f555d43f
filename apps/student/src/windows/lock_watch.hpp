#pragma once
// The lock-screen watch: while the PC is locked (or the teacher's screen is
// shown full screen), once a second it checks that the lock windows are
// restored, shown, full screen, on top and that the app has the keyboard,
// puts them back, and logs each escape and its end. The "lock screen left"
// warnings are what the agent's report counts.

#include <chrono>
#include <functional>
#include <map>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/app_state.hpp"
#include "windows/window_host.hpp"

namespace pupilo {

inline constexpr std::string_view LOCK_SCREEN_LEFT = "lock screen left";

// In the order they are checked and logged.
enum class LockDeviation { Minimized, Hidden, NotFullscreen, KeyboardElsewhere };

std::string_view deviation_name(LockDeviation deviation);

using WatchClock = std::chrono::steady_clock;
// When each current deviation was first seen; at most one entry per value.
using DeviationMap = std::map<LockDeviation, WatchClock::time_point>;

// Records the start (WARN) or the end (INFO) of one deviation.
void note_lock_deviation(DeviationMap& seen, LockDeviation deviation, bool deviating,
                         WatchClock::time_point now);

// One check of the watch against the view at `now`: notes the four
// deviations, then repairs the lock windows. Without a wanted lock it only
// closes the records of deviations still open.
void lock_watch_pass(WindowHost& host, const SessionView& view, DeviationMap& seen,
                     WatchClock::time_point now);

struct LockWatchSettings {
  std::chrono::milliseconds every{1000};
  std::function<WatchClock::time_point()> now = [] { return WatchClock::now(); };
};

// The watch task: a pass `every` after the previous one's work; never returns.
boost::asio::awaitable<void> watch_lock_screen(const AppState& state, WindowHost& host,
                                               LockWatchSettings settings = {});

// Starts the watch on its own strand of `executor`.
void spawn_lock_watch(const boost::asio::any_io_executor& executor, const AppState& state,
                      WindowHost& host, LockWatchSettings settings = {});

}  // namespace pupilo

#include "windows/lock_watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "fake_window_host.hpp"
#include "test_support.hpp"
#include "windows/windows.hpp"

namespace pupilo {
namespace {

using namespace std::chrono_literals;
using lab::proto::PresentMode;
using test::EnvGuard;
using test::FakeWindowHost;
using test::LogCapture;
using Strings = std::vector<std::string>;

class LockWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.monitor_list = std::vector<Monitor>{{0, 0, 1920, 1080, 1.0}, {1920, 0, 1920, 1080, 1.0}};
    show_lock_windows(host, true, std::nullopt);
    view.status.locked = true;
    host.calls.clear();
  }

  // One pass at `at` after the start.
  void pass(std::chrono::milliseconds at) { lock_watch_pass(host, view, seen, start + at); }
  std::vector<std::string> records() const {
    Strings out;
    for (auto& line : log.matching("lock screen")) out.push_back(line.substr(line.find("  ") + 2));
    return out;
  }

  EnvGuard env{{"PUPILO_WINDOWED", std::nullopt}};
  FakeWindowHost host;
  SessionView view;
  DeviationMap seen;
  const WatchClock::time_point start{};
  LogCapture log;
};

TEST_F(LockWatchTest, AllInShapeLogsNothingButKeepsThemOnTop) {
  pass(1s);
  pass(2s);
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(host.calls_of("on_top ").size(), 4U) << "every window, every pass";
  EXPECT_TRUE(host.calls_of("focus").empty());
}

TEST_F(LockWatchTest, MinimizedThenBack) {
  host.window("lock-1").minimized = true;
  pass(1000ms);
  EXPECT_EQ(records(),
            Strings{"WARN pupilo_lib::windows: lock screen left: minimized; putting it back"});
  EXPECT_EQ(host.calls_of("unminimize "), Strings{"unminimize lock-1"});
  EXPECT_FALSE(host.window("lock-1").minimized);

  pass(2000ms);
  EXPECT_EQ(records().back(), "INFO pupilo_lib::windows: lock screen back: minimized after 1.0 s");
  EXPECT_TRUE(seen.empty());
}

TEST_F(LockWatchTest, APersistentDeviationWarnsOnceAndIsRepairedEveryPass) {
  host.window("lock-0").fullscreen = false;
  host.window("lock-0").stubborn = true;  // the window manager refuses
  for (auto at : {1s, 2s, 3s}) pass(at);
  EXPECT_EQ(records(),
            Strings{"WARN pupilo_lib::windows: lock screen left: not fullscreen; putting it back"});
  EXPECT_EQ(host.calls_of("fullscreen lock-0").size(), 3U);
  EXPECT_EQ(seen.at(LockDeviation::NotFullscreen), start + 1s) << "the first time stays";
}

TEST_F(LockWatchTest, MinimizedAndHiddenAtOnceWarnInThatOrder) {
  host.window("lock-1").visible = false;
  host.window("lock-0").minimized = true;
  pass(1s);
  EXPECT_EQ(records(),
            (Strings{"WARN pupilo_lib::windows: lock screen left: minimized; putting it back",
                     "WARN pupilo_lib::windows: lock screen left: hidden; putting it back"}));
  // Noted first, repaired after, each with a fresh look.
  EXPECT_EQ(host.calls,
            (Strings{"unminimize lock-0", "on_top lock-0", "show lock-1", "on_top lock-1"}));
}

TEST_F(LockWatchTest, KeyboardElsewhereGivesTheFirstLockWindowTheFocusEachPass) {
  host.window("lock-0").focused = false;  // another app has the keyboard
  host.window("lock-0").stubborn = true;
  pass(1s);
  pass(2s);
  EXPECT_EQ(records(), Strings{"WARN pupilo_lib::windows: lock screen left: another window has the "
                               "keyboard; putting it back"});
  EXPECT_EQ(host.calls_of("focus "), (Strings{"focus lock-0", "focus lock-0"}));

  host.window("lock-0").stubborn = false;
  host.window("lock-1").focused = true;  // any window of the app will do
  pass(6500ms);
  EXPECT_EQ(
      records().back(),
      "INFO pupilo_lib::windows: lock screen back: another window has the keyboard after 5.5 s");
  // No deviation now, yet the first lock window still takes the keyboard back.
  EXPECT_EQ(host.calls_of("focus ").size(), 3U);
}

TEST_F(LockWatchTest, TheMessageWindowMayKeepTheKeyboard) {
  open_window(host, "message", "m", 460, 340);
  ASSERT_TRUE(host.window("message").focused);
  host.calls.clear();
  pass(1s);
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(host.calls_of("focus").empty());
}

TEST_F(LockWatchTest, FailedQueriesCountAsNoDeviationAndSkipTheirRepair) {
  for (auto& [label, w] : host.desktop) {
    w.answers = false;
    w.minimized = true;
    w.focused = false;
  }
  pass(1s);
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(host.calls, (Strings{"on_top lock-0", "on_top lock-1"}));
}

TEST_F(LockWatchTest, UnlockWhileADeviationIsRecorded) {
  host.window("lock-1").fullscreen = false;
  host.window("lock-1").stubborn = true;
  pass(1000ms);
  view.status.locked = false;
  pass(13300ms);
  EXPECT_EQ(records().back(),
            "INFO pupilo_lib::windows: lock screen ended while not fullscreen (12.3 s)");
  EXPECT_TRUE(log.matching("lock screen back").empty());
  EXPECT_TRUE(seen.empty());
  const auto calls = host.calls.size();
  pass(14s);
  EXPECT_EQ(records().size(), 2U) << "ended once";
  EXPECT_EQ(host.calls.size(), calls) << "nothing touched while unlocked";
}

TEST_F(LockWatchTest, PresentingFullScreenIsGuardedLikeALock) {
  view.status.locked = false;
  view.status.presenting = PresentMode::FullScreen;
  host.window("lock-0").visible = false;
  pass(1s);
  EXPECT_EQ(records(),
            Strings{"WARN pupilo_lib::windows: lock screen left: hidden; putting it back"});
  EXPECT_TRUE(host.window("lock-0").visible);
}

TEST_F(LockWatchTest, WithoutLockWindowsOnlyTheKeyboardCanDeviate) {
  // Say a window deviation was open when the windows vanished: it ends as "back".
  host.window("lock-0").minimized = true;
  host.window("lock-0").stubborn = true;
  pass(1s);
  show_lock_windows(host, false, std::nullopt);
  host.run_turn();
  pass(2s);
  EXPECT_EQ(records(),
            (Strings{"WARN pupilo_lib::windows: lock screen left: minimized; putting it back",
                     "INFO pupilo_lib::windows: lock screen back: minimized after 1.0 s",
                     "WARN pupilo_lib::windows: lock screen left: another window has the "
                     "keyboard; putting it back"}));
}

TEST(LockDeviationNote, ReportsStartAndEndOnce) {
  LogCapture log;
  DeviationMap seen;
  const WatchClock::time_point t0{};
  note_lock_deviation(seen, LockDeviation::Hidden, false, t0);
  note_lock_deviation(seen, LockDeviation::Hidden, true, t0 + 1s);
  note_lock_deviation(seen, LockDeviation::Hidden, true, t0 + 2s);
  note_lock_deviation(seen, LockDeviation::Hidden, false, t0 + 1s + 1049ms);
  EXPECT_EQ(log.matching("lock screen left: hidden").size(), 1U);
  EXPECT_EQ(log.matching("lock screen back: hidden after 1.0 s").size(), 1U);
}

// The task itself, with a short beat: a minimized lock window is put back without any
// outside help.
TEST(LockWatchTask, PutsTheLockWindowBackOnItsOwn) {
  EnvGuard env{{"PUPILO_WINDOWED", std::nullopt}};
  LogCapture log;
  FakeWindowHost host;
  show_lock_windows(host, true, std::nullopt);
  host.window("lock-0").minimized = true;
  AppState state;
  state.view_state.with([](SessionView& v) { v.status.locked = true; });

  boost::asio::io_context io;
  spawn_lock_watch(io.get_executor(), state, host, {5ms});
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (host.window("lock-0").minimized && std::chrono::steady_clock::now() < deadline) {
    io.run_for(5ms);
  }
  EXPECT_FALSE(host.window("lock-0").minimized);
  while (log.matching("lock screen back: minimized").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    io.run_for(5ms);
  }
  EXPECT_EQ(log.matching("lock screen left: minimized").size(), 1U);
  EXPECT_EQ(log.matching("lock screen back: minimized").size(), 1U);
  io.stop();
}

}  // namespace
}  // namespace pupilo

#include "windows/windows.hpp"

#include <gtest/gtest.h>

#include "fake_window_host.hpp"
#include "test_support.hpp"

namespace pupilo {
namespace {

using lab::proto::PowerNotice;
using lab::proto::PowerOp;
using lab::proto::PresentMode;
using test::EnvGuard;
using test::FakeWindowHost;
using test::LogCapture;
using Strings = std::vector<std::string>;

// Not windowed, whatever the environment running the tests says.
class WindowsTest : public ::testing::Test {
 protected:
  EnvGuard env{{"PUPILO_WINDOWED", std::nullopt}};
  FakeWindowHost host;
  LogCapture log;

  void three_monitors() {
    host.monitor_list = std::vector<Monitor>{
        {0, 0, 1920, 1080, 1.0},
        {1920, 0, 3840, 2160, 2.0},
        {-1280, 0, 1280, 1024, 1.0},
    };
  }
  void lock() { show_lock_windows(host, true, std::nullopt); }
  void unlock() { show_lock_windows(host, false, std::nullopt); }
};

TEST_F(WindowsTest, LockCoversEveryMonitorInItsOwnPixels) {
  three_monitors();
  lock();

  EXPECT_EQ(host.calls_of("create "), (Strings{"create lock-0", "create lock-1", "create lock-2"}));
  EXPECT_EQ(host.calls_of("refuse_close "),
            (Strings{"refuse_close lock-0", "refuse_close lock-1", "refuse_close lock-2"}));
  struct Want {
    const char* label;
    double x, y, w, h;
    bool focused;
  };
  // The scale-2 monitor at physical (1920, 0), 3840 x 2160 is (960, 0), 1920 x 1080 logical.
  const Want wants[] = {{"lock-0", 0, 0, 1920, 1080, true},
                        {"lock-1", 960, 0, 1920, 1080, false},
                        {"lock-2", -1280, 0, 1280, 1024, false}};
  for (const Want& w : wants) {
    const WindowProps& p = host.window(w.label).props;
    EXPECT_EQ(p.x, w.x) << w.label;
    EXPECT_EQ(p.y, w.y) << w.label;
    EXPECT_EQ(p.width, w.w) << w.label;
    EXPECT_EQ(p.height, w.h) << w.label;
    EXPECT_EQ(p.focused, w.focused) << w.label;
    EXPECT_EQ(p.title, "Lab Control Lock");
    EXPECT_TRUE(p.fullscreen && p.always_on_top && p.all_workspaces && p.skip_taskbar);
    EXPECT_FALSE(p.decorated || p.closable || p.minimizable || p.maximizable || p.resizable);
    EXPECT_FALSE(p.transparent);
  }
  EXPECT_TRUE(host.window("lock-0").focused);
  EXPECT_FALSE(host.window("lock-1").focused);

  const auto locked = log.matching("pupilo_lib::windows: locked");
  ASSERT_EQ(locked.size(), 1U);
  EXPECT_NE(locked[0].find("screens=3"), std::string::npos) << locked[0];
}

TEST_F(WindowsTest, RepeatedLockedStatusesChangeNothing) {
  three_monitors();
  lock();
  const auto calls = host.calls.size();
  const auto lines = log.lines().size();
  lock();
  show_lock_windows(host, true, PresentMode::FullScreen);
  EXPECT_EQ(host.calls.size(), calls);
  EXPECT_EQ(log.lines().size(), lines);

  // A monitor plugged in during the lock gets nothing until the next lock.
  host.monitor_list->push_back({3000, 0, 800, 600, 1.0});
  lock();
  EXPECT_EQ(host.windows_made, 3);
}

TEST_F(WindowsTest, NoMonitorsOrAFailedQueryGiveOneWindowWithoutGeometry) {
  for (bool query_fails : {false, true}) {
    FakeWindowHost h;
    LogCapture capture;
    if (query_fails) h.monitor_list.reset();
    show_lock_windows(h, true, std::nullopt);
    ASSERT_EQ(h.calls_of("create "), Strings{"create lock-0"}) << query_fails;
    const WindowProps& p = h.window("lock-0").props;
    EXPECT_FALSE(p.x || p.y || p.width || p.height);
    EXPECT_TRUE(p.fullscreen);
    EXPECT_TRUE(p.focused);
    EXPECT_EQ(capture.matching("screens=1").size(), 1U);
  }
}

TEST_F(WindowsTest, AFailedLockWindowIsLoggedAndTheOthersStillOpen) {
  three_monitors();
  host.failing_creates = {"lock-1"};
  lock();
  EXPECT_EQ(lock_windows(host), (Strings{"lock-0", "lock-2"}));
  EXPECT_EQ(
      log.matching("ERROR pupilo_lib::windows: lock screen could not open: no room for lock-1")
          .size(),
      1U);
  EXPECT_EQ(log.matching("screens=3").size(), 1U);
  EXPECT_EQ(host.calls_of("refuse_close "),
            (Strings{"refuse_close lock-0", "refuse_close lock-2"}));

  // The set is not repaired while any lock window stands...
  host.failing_creates.clear();
  lock();
  EXPECT_EQ(host.windows_made, 2);
}

TEST_F(WindowsTest, WhenEveryLockWindowFailedTheNextStatusTriesAgain) {
  host.failing_creates = {"lock-0"};
  lock();
  EXPECT_TRUE(lock_windows(host).empty());
  host.failing_creates.clear();
  lock();
  EXPECT_EQ(lock_windows(host), Strings{"lock-0"});
}

TEST_F(WindowsTest, UnlockDestroysTheSetAndSaysSoOnce) {
  unlock();
  EXPECT_TRUE(log.matching("unlocked").empty()) << "nothing to unlock";

  three_monitors();
  lock();
  unlock();
  host.run_turn();
  EXPECT_EQ(host.calls_of("destroy "),
            (Strings{"destroy lock-0", "destroy lock-1", "destroy lock-2"}));
  EXPECT_TRUE(host.desktop.empty());
  EXPECT_EQ(log.matching("INFO pupilo_lib::windows: unlocked").size(), 1U);
  unlock();
  EXPECT_EQ(log.matching("unlocked").size(), 1U);
}

TEST_F(WindowsTest, FullScreenPresentingKeepsTheLockWindowsUp) {
  three_monitors();
  lock();
  // Unlocked while the teacher's screen fills the lock windows: they stay.
  show_lock_windows(host, false, PresentMode::FullScreen);
  EXPECT_EQ(lock_windows(host).size(), 3U);

  // Presenting moves into a window: the lock windows go before the present window comes.
  SessionView view;
  view.status.presenting = PresentMode::Window;
  show_lock_windows(host, false, view.status.presenting);
  show_present_window(host, view.status.presenting);
  EXPECT_TRUE(lock_windows(host).empty());
  const auto lines = log.lines();
  auto at = [&](std::string_view text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
           lines.begin();
  };
  EXPECT_LT(at("unlocked"), at("teacher's screen shown in a window"));
  EXPECT_EQ(host.calls.back(), "refuse_close present");
  const WindowProps& p = host.window("present").props;
  EXPECT_EQ(p.title, "Teacher's screen · Pelgra Lab");
  EXPECT_EQ(std::tuple(*p.width, *p.height, *p.min_width, *p.min_height),
            std::tuple(1120.0, 680.0, 480.0, 300.0));
  EXPECT_TRUE(p.center && p.decorated && p.resizable && p.closable && !p.always_on_top);

  // No longer presenting: the window goes; repeating changes nothing.
  show_present_window(host, std::nullopt);
  show_present_window(host, std::nullopt);
  EXPECT_EQ(host.calls_of("destroy present").size(), 1U);
}

TEST_F(WindowsTest, PowerWindowOnlyWhileNothingElseShowsTheCountdown) {
  struct Case {
    bool locked;
    std::optional<PresentMode> presenting;
    bool power;
    bool wanted;
  };
  const Case cases[] = {
      {false, std::nullopt, true, true},   {false, PresentMode::Window, true, true},
      {true, std::nullopt, true, false},   {false, PresentMode::FullScreen, true, false},
      {false, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    FakeWindowHost h;
    SessionView view;
    view.status.locked = c.locked;
    view.status.presenting = c.presenting;
    if (c.power) view.status.power = PowerNotice{PowerOp::Shutdown, 1000};
    show_power_window(h, view);
    EXPECT_EQ(h.has_window("power"), c.wanted) << c.locked << " " << c.power;
  }

  // Locked with a notice, then unlocked with it still set: the window comes then.
  const auto shown_before = log.matching("power warning shown").size();
  SessionView view;
  view.status.locked = true;
  view.status.power = PowerNotice{PowerOp::Restart, 5000};
  show_power_window(host, view);
  EXPECT_FALSE(host.has_window("power"));
  view.status.locked = false;
  show_power_window(host, view);
  ASSERT_TRUE(host.has_window("power"));
  EXPECT_EQ(host.calls_of("refuse_close "), Strings{"refuse_close power"});
  EXPECT_EQ(log.matching("power warning shown").size(), shown_before + 1);
  const WindowProps& p = host.window("power").props;
  EXPECT_EQ(std::pair(*p.width, *p.height), std::pair(440.0, 230.0));
  EXPECT_TRUE(p.always_on_top && p.all_workspaces && p.decorated && p.center);
  EXPECT_FALSE(p.closable || p.resizable || p.minimizable || p.skip_taskbar);

  // A changed notice does not re-make it; its end destroys it.
  view.status.power->at = 9000;
  show_power_window(host, view);
  EXPECT_EQ(host.windows_made, 1);
  view.status.power.reset();
  show_power_window(host, view);
  EXPECT_FALSE(host.has_window("power"));
}

TEST_F(WindowsTest, ViewingNoticeSitsTopCentreOfThePrimaryMonitor) {
  struct Case {
    std::optional<Monitor> primary;
    bool fails;
    std::optional<double> x, y;
  };
  const Case cases[] = {
      {Monitor{0, 0, 1920, 1080, 1.0}, false, 740.0, 6.0},
      {Monitor{1920, 200, 3840, 2160, 2.0}, false, 960.0 + 740.0, 106.0},
      {std::nullopt, false, std::nullopt, std::nullopt},
      {Monitor{0, 0, 1920, 1080, 1.0}, true, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeWindowHost h;
    h.primary = c.primary;
    h.primary_fails = c.fails;
    show_viewing_notice(h, true);
    const WindowProps& p = h.window("viewing").props;
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
    EXPECT_EQ(p.top_gap, 6.0) << "kept at the top also where the desktop ignores x and y";
    EXPECT_EQ(std::pair(*p.width, *p.height), std::pair(440.0, 52.0));
    EXPECT_TRUE(p.transparent && p.always_on_top && p.skip_taskbar);
    EXPECT_FALSE(p.focused || p.focusable || p.decorated || p.center);
    EXPECT_FALSE(h.window("viewing").focused);
  }

  const auto shown_before = log.matching("teacher is viewing this screen").size();
  show_viewing_notice(host, true);
  show_viewing_notice(host, true);
  EXPECT_EQ(host.windows_made, 1);
  EXPECT_EQ(log.matching("INFO pupilo_lib::windows: teacher is viewing this screen").size(),
            shown_before + 1);
  show_viewing_notice(host, false);
  EXPECT_FALSE(host.has_window("viewing"));
}

TEST_F(WindowsTest, StatusWindowFailuresAreLoggedAndRetriedByTheNextStatus) {
  host.failing_creates = {"present", "power", "viewing"};
  SessionView view;
  view.status.power = PowerNotice{PowerOp::LogOut, 1};
  show_present_window(host, PresentMode::Window);
  show_power_window(host, view);
  show_viewing_notice(host, true);
  EXPECT_EQ(log.matching("ERROR").size(), 3U);
  EXPECT_EQ(log.matching("teacher's screen window could not open: no room for present").size(), 1U);
  EXPECT_EQ(log.matching("power warning could not open: no room for power").size(), 1U);
  EXPECT_EQ(log.matching("viewing notice could not open: no room for viewing").size(), 1U);
  EXPECT_TRUE(host.calls_of("refuse_close").empty());

  host.failing_creates.clear();
  show_present_window(host, PresentMode::Window);
  EXPECT_TRUE(host.has_window("present"));
}

TEST_F(WindowsTest, OpenWindowRaisesAnExistingWindowInsteadOfMakingAnother) {
  const std::string title = "លើកដៃ · Raise Hand";
  open_window(host, "hand", title, 380, 330);
  ASSERT_TRUE(host.has_window("hand"));
  const WindowProps& p = host.window("hand").props;
  EXPECT_EQ(p.title, title);
  EXPECT_EQ(std::pair(*p.width, *p.height), std::pair(380.0, 330.0));
  EXPECT_TRUE(p.center && p.decorated && p.closable && p.always_on_top && p.focused);
  EXPECT_FALSE(p.resizable || p.minimizable || p.maximizable || p.all_workspaces || p.skip_taskbar);
  EXPECT_TRUE(host.calls_of("refuse_close").empty());

  host.window("hand").minimized = true;
  host.window("hand").focused = false;
  open_window(host, "hand", "another title", 10, 10);
  EXPECT_EQ(host.windows_made, 1);
  EXPECT_EQ(std::vector(host.calls.end() - 3, host.calls.end()),
            (Strings{"unminimize hand", "show hand", "focus hand"}));
  EXPECT_FALSE(host.window("hand").minimized);
  EXPECT_EQ(host.window("hand").props.title, title);

  // Closed by the student, then asked for again: a new window.
  host.user_closes("hand");
  open_window(host, "hand", title, 380, 330);
  EXPECT_EQ(host.windows_made, 2);

  host.failing_creates = {"files"};
  open_window(host, "files", "files", 480, 440);
  EXPECT_EQ(
      log.matching("ERROR pupilo_lib::windows: files window could not open: no room for files")
          .size(),
      1U);
  EXPECT_TRUE(log.matching("INFO").empty()) << "nothing logged on success";
}

TEST_F(WindowsTest, CloseIsRefusedOnStatusWindowsOnly) {
  lock();
  show_present_window(host, PresentMode::Window);
  SessionView view;
  view.status.power = PowerNotice{PowerOp::Shutdown, 1};
  show_power_window(host, view);
  show_viewing_notice(host, true);
  open_window(host, "message", "m", 460, 340);

  for (const char* label : {"lock-0", "present", "power", "viewing", "message"}) {
    close_window(host, label);
    host.user_closes(label);
  }
  host.run_turn();
  EXPECT_EQ(host.window_labels(), (Strings{"lock-0", "present", "power", "viewing"}));
  for (const char* label : {"lock-0", "present", "power", "viewing"}) {
    EXPECT_TRUE(host.window(label).refuses_close) << label;
  }
  close_window(host, "nothing-here");
}

TEST(WindowedMode, IsExactlyTheOneCharacterOne) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"1", true},  {"true", false}, {" 1", false},
      {"1 ", false},         {"0", false}, {"", false},     {"\xff", false},
  };
  for (const auto& [value, windowed] : cases) {
    EnvGuard env{{"PUPILO_WINDOWED", value}};
    EXPECT_EQ(windowed_mode(), windowed) << value.value_or("(unset)");
  }
}

TEST_F(WindowsTest, WindowedModeGivesOneOrdinaryClosableLockWindow) {
  env.set("PUPILO_WINDOWED", "1");
  three_monitors();
  lock();
  ASSERT_EQ(host.calls_of("create "), Strings{"create lock-0"});
  EXPECT_TRUE(host.calls_of("refuse_close").empty());
  const WindowProps& p = host.window("lock-0").props;
  EXPECT_EQ(std::pair(*p.width, *p.height), std::pair(960.0, 600.0));
  EXPECT_TRUE(p.center && p.decorated && p.closable && p.resizable && p.minimizable && p.focused);
  EXPECT_FALSE(p.fullscreen || p.always_on_top || p.all_workspaces || p.skip_taskbar || p.x);
  EXPECT_EQ(log.matching("screens=1").size(), 1U);

  close_window(host, "lock-0");
  EXPECT_TRUE(lock_windows(host).empty());
}

// Unlock and lock again before the main loop has torn the old windows down: the dying
// windows are taken back, so the screen never shows uncovered and no label is doubled.
TEST_F(WindowsTest, UnlockThenRelockInOneTurnKeepsTheLockWindows) {
  three_monitors();
  lock();
  host.run_turn();

  unlock();
  lock();
  host.run_turn();

  EXPECT_EQ(host.windows_made, 3);
  EXPECT_EQ(lock_windows(host), (Strings{"lock-0", "lock-1", "lock-2"}));
  EXPECT_EQ(host.desktop.size(), 3U);
  EXPECT_EQ(log.matching("unlocked").size(), 1U);
  EXPECT_EQ(log.matching("locked screens").size(), 2U);

  // A later unlock still removes them.
  unlock();
  host.run_turn();
  EXPECT_TRUE(host.desktop.empty());

  // With the turn run in between, the next lock draws new ones.
  lock();
  EXPECT_EQ(host.windows_made, 6);
}

TEST(WindowRegistry, ATakenBackWindowIgnoresItsOldDestruction) {
  WindowRegistry<> r;
  using C = WindowRegistry<>::Claim;
  EXPECT_EQ(r.claim("lock-0"), C::Fresh);
  EXPECT_EQ(r.claim("lock-0"), C::Taken);
  const auto first = r.release("lock-0");
  ASSERT_TRUE(first);
  EXPECT_FALSE(r.release("lock-0")) << "already dying";
  EXPECT_FALSE(r.live("lock-0"));
  EXPECT_TRUE(r.dying("lock-0"));
  EXPECT_TRUE(r.live_labels().empty());

  EXPECT_EQ(r.claim("lock-0"), C::Revived);
  const auto second = r.release("lock-0");
  ASSERT_TRUE(second);
  EXPECT_FALSE(r.finish("lock-0", *first)) << "a stale destruction must not kill the window";
  EXPECT_TRUE(r.dying("lock-0"));
  EXPECT_TRUE(r.finish("lock-0", *second));
  EXPECT_FALSE(r.dying("lock-0"));
  EXPECT_EQ(r.claim("lock-0"), C::Fresh);

  r.claim("message");
  r.forget("message");
  EXPECT_EQ(r.live_labels(), Strings{"lock-0"});
}

// The shell keeps its windows as the registry's values.
TEST(WindowRegistry, ValuesStayWithTheirLabel) {
  WindowRegistry<int> r;
  using C = WindowClaim;
  ASSERT_EQ(r.claim("power", 1), C::Fresh);
  auto ticket = r.release("power");
  ASSERT_TRUE(ticket);
  EXPECT_EQ(r.get("power"), 1) << "a dying window still exists";
  EXPECT_EQ(r.claim("power", 2), C::Revived);
  EXPECT_EQ(r.get("power"), 1) << "taken back as it is, not replaced";

  ticket = r.release("power");
  EXPECT_EQ(r.finish("power", *ticket), 1);
  ASSERT_EQ(r.claim("power", 3), C::Fresh);
  // The old window's own destruction arrives late: the new window keeps the label.
  r.forget_if("power", [](int v) { return v == 1; });
  EXPECT_TRUE(r.live("power"));
  EXPECT_EQ(r.get("power"), 3);

  EXPECT_EQ(r.take_all(), std::vector<int>{3});
  EXPECT_TRUE(r.empty());
}

}  // namespace
}  // namespace pupilo

// The student-app watchdog: its decisions as a table of ticks on an injected
// clock, and the task against fake loginctl and systemd-run.
#include "service/watchdog.hpp"

#include "pc_control_fixture.hpp"
#include "session_harness.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakePrograms;
using testing::LogCapture;

AppInfo app_of(std::uint32_t uid) {
  AppInfo info;
  info.uid = uid;
  return info;
}

TEST(WatchdogStep, TicksOfAStudentWhoseAppGoesMissing) {
  const ActiveUser anna{"anna", 1000};
  const ActiveUser ben{"ben", 1001};
  struct Tick {
    int at_s;  // since the first tick
    std::optional<ActiveUser> user;
    std::vector<std::uint32_t> apps;  // uids of the connected apps
    bool start;
  };
  const Tick ticks[] = {
      {0, std::nullopt, {}, false},  // nobody at the screen: never
      {5, anna, {1000}, false},      // her app is there
      {10, anna, {1001}, false},     // another user's app does not count: missing from 10
      {15, anna, {}, false},
      {20, anna, {}, false},  // 10 s missing
      {25, anna, {}, true},   // 15 s missing: start
      {30, anna, {}, false},  // missing still, but 30 s between starts
      {50, anna, {}, false},
      {55, anna, {}, true},  // 30 s after the first start
      {60, ben, {}, false},  // a new user keeps the earlier time, but retry pace holds
      {85, ben, {}, true},
      {90, ben, {1001}, false},  // his app came: the stretch ends
      {95, ben, {}, false},      // missing again from 95
      {110, ben, {}, false},     // 15 s missing, but only 25 s since the last start
      {115, ben, {}, true},
      {120, std::nullopt, {}, false},  // logged out: clears the stretch
      {125, ben, {}, false},
  };
  WatchdogState state;
  const auto t0 = Clock::now();
  for (const auto& t : ticks) {
    std::vector<AppInfo> apps;
    apps.reserve(t.apps.size());
    for (auto uid : t.apps) apps.push_back(app_of(uid));
    EXPECT_EQ(watchdog_step(state, t.user, apps, t0 + std::chrono::seconds(t.at_s)), t.start)
        << "at " << t.at_s << " s";
  }
}

TEST(WatchdogStep, FifteenWholeSecondsAtTheEdge) {
  WatchdogState state;
  const ActiveUser anna{"anna", 1000};
  const auto t0 = Clock::now();
  EXPECT_FALSE(watchdog_step(state, anna, {}, t0));
  EXPECT_FALSE(watchdog_step(state, anna, {}, t0 + 14999ms));
  EXPECT_TRUE(watchdog_step(state, anna, {}, t0 + 15000ms));
}

// The task with short periods: sessions from a fake loginctl, starts through
// a fake systemd-run that fails the first time.
TEST(WatchdogTask, StartsTheAppForTheFirstActiveUserAndRetries) {
  FakePrograms fakes;
  LogCapture log;
  const std::string listing = "3 1002 carl seat0\n2 1000 anna seat0\n";
  const auto loginctl =
      fakes.add("loginctl",
                "if [ \"$1\" = list-sessions ]; then printf '" + listing +
                    "'; exit 0; fi\n"
                    "printf 'Type=wayland\\nClass=user\\nRemote=no\\nActive=yes\\nDesktop=KDE\\n'");
  const auto systemd_run =
      fakes.add("systemd-run", "if [ ! -e '" + fakes.path("failed-once").string() +
                                   "' ]; then touch '" + fakes.path("failed-once").string() +
                                   "'; echo ' Failed to connect to bus ' >&2; exit 1; fi");

  testing::TestRuntime rt(2);
  BlockingPool pool(4);
  auto state = new_agent_state();
  WatchdogOptions options{loginctl.string(), systemd_run.string(), {10ms, 30ms, 60ms}};
  spawn_task(rt.executor(),
             watch_student_app(state, std::filesystem::path("/usr/bin/pupilo"), pool, options));

  ASSERT_TRUE(testing::eventually([&] { return fakes.calls("systemd-run").size() >= 2; }, 10s))
      << log.text();
  const auto calls = fakes.calls("systemd-run");
  EXPECT_EQ(calls[0],
            "--user --machine carl@.host --unit pelgra-pupilo --collect --quiet /usr/bin/pupilo");
  EXPECT_TRUE(log.has("could not start the student app: Failed to connect to bus user=carl"))
      << log.text();
  EXPECT_TRUE(log.wait_for("student app was not running; started it user=carl")) << log.text();
  rt.stop();
  pool.shutdown();
}

TEST(WatchdogTask, EndsAtOnceWithoutTheAppAndIsQuietWithNobodyLoggedIn) {
  FakePrograms fakes;
  LogCapture log;
  testing::TestRuntime rt(1);
  BlockingPool pool(2);
  auto state = new_agent_state();
  const auto systemd_run = fakes.add("systemd-run", "exit 0");
  const auto nobody = fakes.add("loginctl", "exit 0");

  std::atomic<bool> ended{false};
  boost::asio::co_spawn(rt.executor(),
                        watch_student_app(state, std::nullopt, pool,
                                          {nobody.string(), systemd_run.string(), {1ms, 1ms, 1ms}}),
                        [&](const std::exception_ptr&) { ended = true; });
  EXPECT_TRUE(testing::eventually([&] { return ended.load(); }));

  spawn_task(rt.executor(),
             watch_student_app(state, std::filesystem::path("/usr/bin/pupilo"), pool,
                               {nobody.string(), systemd_run.string(), {1ms, 1ms, 1ms}}));
  // Many ticks ask loginctl; none starts anything or logs.
  ASSERT_TRUE(testing::eventually([&] { return fakes.calls("loginctl").size() >= 20; }));
  EXPECT_TRUE(fakes.calls("systemd-run").empty());
  EXPECT_TRUE(log.lines_with("ostrel::watchdog").empty()) << log.text();
  rt.stop();
  pool.shutdown();
}

}  // namespace
}  // namespace ostrel

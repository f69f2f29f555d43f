#include "commands/power.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "pc_control_fixture.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::ControlFixture;
using testing::eventually;
using testing::LogCapture;
using testing::QueuedApp;
namespace to = proto::to_session;
using proto::PowerOp;

class PowerTest : public ::testing::Test, public ControlFixture {
 protected:
  lab::Result<void, std::string> power(PowerOp op) { return start_power(control, op); }
  std::vector<std::string> systemctl_calls() { return programs.calls("systemctl"); }
  std::optional<proto::PowerNotice> notice() { return state->lock()->status.power; }
  proto::StateReport report() {
    return std::get<proto::agent_msg::State>(build_state_report(control)).state;
  }
};

TEST_F(PowerTest, TurnedOffRefusesAndDoesNothing) {
  control.enable_power = false;
  QueuedApp app = add_app();
  auto r = power(PowerOp::Shutdown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Restart and shut down are turned off on this PC (enable_power in "
            "/etc/pelgra-lab/agent.toml).");
  EXPECT_EQ(notice(), std::nullopt);
  EXPECT_FALSE(control.pending_power);
  EXPECT_TRUE(app.messages().empty());
  EXPECT_TRUE(systemctl_calls().empty());
}

TEST_F(PowerTest, LogOutNeedsSomeoneSignedIn) {
  env = {{"USER", "root"}};
  auto r = power(PowerOp::LogOut);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "nobody is logged in");
  EXPECT_FALSE(run_power_action(control.sources.programs, PowerOp::LogOut, std::nullopt));
}

TEST_F(PowerTest, WithoutAppsTheProgramRunsAtOnce) {
  struct Case {
    PowerOp op;
    std::string program;
    std::string args;
  };
  env = {{"USER", "anna"}};
  for (const Case& c : {Case{PowerOp::Restart, "systemctl", "reboot"},
                        Case{PowerOp::Shutdown, "systemctl", "poweroff"},
                        Case{PowerOp::LogOut, "loginctl", "terminate-user anna"}}) {
    ASSERT_TRUE(power(c.op)) << c.args;
    EXPECT_TRUE(eventually([&] {
      auto calls = programs.calls(c.program);
      return !calls.empty() && calls.back() == c.args;
    })) << c.args;
    EXPECT_FALSE(control.pending_power);
  }
}

TEST_F(PowerTest, AProgramThatCannotStartFailsTheCommand) {
  control.sources.programs.systemctl = (files / "no-such-systemctl").string();
  auto r = power(PowerOp::Restart);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("could not run power action: ")) << r.error();
}

TEST_F(PowerTest, AFailedRunIsLoggedWithItsStatusAndErrors) {
  LogCapture log;
  control.sources.programs.systemctl =
      programs.add("systemctl", "echo 'Access denied' >&2; exit 3").string();
  ASSERT_TRUE(power(PowerOp::Shutdown)) << "the command only starts the program";
  ASSERT_TRUE(log.wait_for("power program failed"));
  const auto lines = log.lines_with("power program failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(lines[0].find("op=Shutdown"), std::string::npos);
  EXPECT_NE(lines[0].find("exit status 3"), std::string::npos);
  EXPECT_NE(lines[0].find("Access denied"), std::string::npos);
}

TEST_F(PowerTest, CountdownWarnsTheAppThenRuns) {
  LogCapture log;
  QueuedApp app = add_app(AppInfo{.user = "anna", .uid = 1000});
  control.power_warning = 30s;
  ASSERT_TRUE(power(PowerOp::Shutdown));
  auto statuses = app.only<to::Status>(app.messages());
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].status.power, (proto::PowerNotice{PowerOp::Shutdown, wall + 30'000}));
  EXPECT_TRUE(log.has("power action in a moment; the student is warned op=Shutdown secs=30"));

  EXPECT_EQ(report().power, (proto::PowerCountdown{PowerOp::Shutdown, 30'000}));
  mono += 12'345ms;
  EXPECT_EQ(report().power, (proto::PowerCountdown{PowerOp::Shutdown, 17'655}));
  mono += 20s;
  EXPECT_EQ(report().power, (proto::PowerCountdown{PowerOp::Shutdown, 0}))
      << "past the deadline while the task still runs";
  EXPECT_TRUE(systemctl_calls().empty());

  // A second power command replaces the first with a short one.
  control.power_warning = 20ms;
  ASSERT_TRUE(power(PowerOp::Restart));
  EXPECT_TRUE(log.has("power action cancelled op=Shutdown"));
  ASSERT_TRUE(eventually([&] { return systemctl_calls() == std::vector<std::string>{"reboot"}; }));
  // Once the task is done, the next report clears the countdown and the notice.
  ASSERT_TRUE(eventually([&] { return control.pending_power->task->finished(); }));
  EXPECT_TRUE(notice().has_value());
  EXPECT_EQ(report().power, std::nullopt);
  EXPECT_EQ(notice(), std::nullopt);
  EXPECT_FALSE(control.pending_power);
}

TEST_F(PowerTest, CancelStopsTheCountdown) {
  LogCapture log;
  QueuedApp app = add_app();
  control.power_warning = 150ms;
  ASSERT_TRUE(power(PowerOp::Shutdown));
  cancel_power(control);
  EXPECT_TRUE(log.has("power action cancelled op=Shutdown"));
  EXPECT_EQ(notice(), std::nullopt);
  EXPECT_FALSE(control.pending_power);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(systemctl_calls().empty());

  // Nothing pending: no line, and a stray notice is still cleared.
  state->set_power_notice(PowerOp::Restart);
  cancel_power(control);
  EXPECT_EQ(log.count("power action cancelled"), 1u);
  EXPECT_EQ(notice(), std::nullopt);
}

TEST_F(PowerTest, ACountdownWhoseProgramCannotStartClearsTheNotice) {
  LogCapture log;
  QueuedApp app = add_app();
  control.power_warning = 10ms;
  control.sources.programs.systemctl = (files / "missing").string();
  ASSERT_TRUE(power(PowerOp::Restart));
  ASSERT_TRUE(log.wait_for("power action failed: could not run power action: "));
  EXPECT_TRUE(eventually([&] { return !notice().has_value(); }));
}

TEST(Countdown, AbortDuringTheWaitNeverRunsTheBody) {
  std::atomic<int> runs{0};
  {
    CountdownTask t(10s, [&] { ++runs; });
    t.abort();
    EXPECT_TRUE(t.finished());
  }
  CountdownTask quick(1ms, [&] { ++runs; });
  EXPECT_TRUE(eventually([&] { return quick.finished(); }));
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace ostrel

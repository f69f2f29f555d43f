#include "commands/state_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "commands/login_sessions.hpp"
#include "pc_control_fixture.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::ControlFixture;
using testing::LogCapture;
using testing::QueuedApp;

std::string show(const std::string& type, const std::string& cls, const std::string& remote,
                 const std::string& active, const std::string& desktop = "KDE") {
  return "Type=" + type + "\nClass=" + cls + "\nRemote=" + remote + "\nActive=" + active +
         "\nDesktop=" + desktop;
}

TEST(LoginParsing, ListingLinesAndProperties) {
  const auto listed = parse_session_list(
      "  2 1000 anna seat0 tty2\n"
      "c1 120 sddm seat0\n"
      "bad notanumber bob\n"
      "7 4294967296 carl\n"  // beyond 32 bits
      "short 1\n"
      "\n"
      "9 1001 dara");
  EXPECT_EQ(listed, (std::vector<ListedSession>{
                        {"2", 1000, "anna"}, {"c1", 120, "sddm"}, {"9", 1001, "dara"}}));

  const std::string props = "Type=wayland\nDesktopNames=x\nDesktop=\nActive=yes\nActive=no";
  EXPECT_EQ(session_property(props, "Type"), "wayland");
  EXPECT_EQ(session_property(props, "Desktop"), "");
  EXPECT_EQ(session_property(props, "Active"), "yes");  // the first line wins
  EXPECT_EQ(session_property(props, "Remote"), "");     // missing reads as empty
}

class LoginSessionsTest : public ::testing::Test, public ControlFixture {};

TEST_F(LoginSessionsTest, KeepsLocalGraphicalUserSessionsActiveFirst) {
  login_sessions(
      "1 1000 anna seat0\n2 1001 bob seat0\n3 1002 remo\nc4 120 sddm seat0\n"
      "5 1003 tty seat0\n6 1004 gone seat0",
      {{"1", show("x11", "user", "no", "no")},
       {"2", show("wayland", "user", "no", "yes", "GNOME")},
       {"3", show("x11", "user", "yes", "yes")},
       {"c4", show("x11", "greeter", "no", "yes")},
       {"5", show("tty", "user", "no", "yes")}});  // 6: show-session fails
  const auto sessions = list_login_sessions(control.sources.programs.loginctl);
  EXPECT_EQ(sessions, (std::vector<LoginSession>{{"2", "bob", "wayland", "GNOME", 1001, true},
                                                 {"1", "anna", "x11", "KDE", 1000, false}}));
  const auto calls = programs.calls("loginctl");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "list-sessions --no-legend --no-pager");
  EXPECT_EQ(calls[1], "show-session 1 -p Type -p Class -p Remote -p Active -p Desktop");
}

TEST_F(LoginSessionsTest, MissingOrFailingLoginctlGivesNoSessions) {
  EXPECT_TRUE(list_login_sessions("/nonexistent/loginctl").empty());
  EXPECT_TRUE(list_login_sessions(control.sources.programs.loginctl).empty());  // exits 1
}

TEST_F(LoginSessionsTest, CachedForFourSeconds) {
  login_sessions("1 1000 anna", {{"1", show("x11", "user", "no", "yes")}});
  EXPECT_EQ(current_login_session(control)->user, "anna");
  mono += 4s;  // exactly 4 s still counts
  EXPECT_EQ(current_login_session(control)->user, "anna");
  EXPECT_EQ(programs.calls("loginctl").size(), 2u);

  login_sessions("", {});  // signed out
  EXPECT_EQ(current_login_session(control)->user, "anna");
  mono += 1ms;
  EXPECT_EQ(current_login_session(control), std::nullopt);
  mono += 1s;
  EXPECT_EQ(current_login_session(control), std::nullopt) << "an empty answer is cached too";
  EXPECT_EQ(programs.calls("loginctl").size(), 3u);
}

TEST_F(LoginSessionsTest, SignedInUserFallsBackToAppsThenEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> app_user;
    std::map<std::string, std::string> env;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"app user", "kim", {{"USER", "eve"}}, "kim"},
      {"USER", std::nullopt, {{"USER", "eve"}, {"USERNAME", "x"}}, "eve"},
      {"USERNAME when USER unset", std::nullopt, {{"USERNAME", "lee"}}, "lee"},
      {"root is nobody", std::nullopt, {{"USER", "root"}, {"USERNAME", "lee"}}, std::nullopt},
      {"empty is nobody", std::nullopt, {{"USER", ""}}, std::nullopt},
      {"nothing set", std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    ControlFixture f;
    QueuedApp none = f.add_app(AppInfo{});  // an app whose user is unknown is passed over
    std::optional<QueuedApp> app;
    if (c.app_user) app = f.add_app(AppInfo{.user = c.app_user});
    f.env = c.env;
    EXPECT_EQ(signed_in_user(f.control), c.expected) << c.name;
  }
  login_sessions("1 1000 anna", {{"1", show("x11", "user", "no", "yes")}});
  env = {{"USER", "eve"}};
  EXPECT_EQ(signed_in_user(control), "anna");
}

TEST(SystemFigures, ProcStatAndMeminfo) {
  auto a = parse_cpu_times("cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4\n");
  auto b = parse_cpu_times("cpu  150 0 150 900 0 0 0 0 0 0\n");
  ASSERT_TRUE(a && b);
  EXPECT_FLOAT_EQ(cpu_usage(*a, *b), 50.0f);
  EXPECT_FLOAT_EQ(cpu_usage(*b, *b), 0.0f);
  EXPECT_FLOAT_EQ(cpu_usage(*b, *a), 0.0f) << "a counter going back is no load";
  EXPECT_FALSE(parse_cpu_times("intr 1 2 3\n"));
  EXPECT_FALSE(parse_cpu_times("cpu 1 x 3 4\n"));

  auto mem =
      parse_meminfo("MemTotal:       8048576 kB\nMemFree: 1 kB\nMemAvailable:   2048000 kB\n");
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->total_bytes, 8048576ull * 1024);
  EXPECT_EQ(mem->available_bytes, 2048000ull * 1024);
  EXPECT_FALSE(parse_meminfo("MemTotal: 10 kB\n"));
}

TEST(SystemFigures, RealProcIsReadable) {
  auto stats = SystemStats::open();
  ASSERT_TRUE(stats) << stats.error();
  const auto r = stats->refresh();
  EXPECT_GT(r.memory.total_bytes, 0u);
  EXPECT_GE(r.cpu_percent, 0.0f);
  EXPECT_LE(r.cpu_percent, 100.0f);
  EXPECT_FALSE(SystemStats::open(SystemStats::Paths{"/nonexistent/stat", "/proc/meminfo"}));
}

TEST(AdminRights, GroupFileMembers) {
  const std::string groups =
      "root:x:0:\n"
      "wheel:x:10: anna ,bob\n"
      "sudo:x:27:carl\n"
      "wheelers:x:11:dara\n"
      "users:x:100:erin,wheel\n"
      "broken-line\n";
  struct Case {
    const char* user;
    bool admin;
  };
  for (const Case& c :
       {Case{"anna", true}, Case{"bob", true}, Case{"carl", true}, Case{"dara", false},
        Case{"erin", false}, Case{"wheel", false}, Case{"ann", false}}) {
    EXPECT_EQ(is_admin_in_groups(groups, c.user), c.admin) << c.user;
  }
}

class StateReportTest : public ::testing::Test, public ControlFixture {
 protected:
  proto::StateReport report() {
    return std::get<proto::agent_msg::State>(build_state_report(control)).state;
  }
};

TEST_F(StateReportTest, FieldsFromStateControlAndSystem) {
  login_sessions("4 1000 anna", {{"4", show("wayland", "user", "no", "yes")}});
  QueuedApp mine = add_app(AppInfo{.user = "anna", .uid = 1000, .control = true});
  QueuedApp other = add_app(AppInfo{.user = "bob", .uid = 1001, .control = false});
  {
    StateLock held = state->lock();
    held->active_app = ActiveApp{mine.id, "Firefox"};
    held->status.locked = true;
  }
  control.blocked = {"example.org"};
  control.internet_off = true;
  const auto r = report();
  EXPECT_EQ(r.user, "anna");
  EXPECT_EQ(r.app, "Firefox");
  EXPECT_TRUE(r.locked);
  EXPECT_TRUE(r.student_app);
  EXPECT_TRUE(r.can_control);
  EXPECT_TRUE(r.internet_off);
  EXPECT_EQ(r.blocked, (std::vector<std::string>{"example.org"}));
  EXPECT_EQ(r.cpu_percent, 0.0f) << "no system reader here";
  EXPECT_EQ(r.mem_total_mb, 0u);
  EXPECT_EQ(r.power, std::nullopt);
  EXPECT_FALSE(r.user_admin);
}

TEST_F(StateReportTest, AppsCountOnlyForTheSignedInUid) {
  login_sessions("4 1000 anna", {{"4", show("x11", "user", "no", "yes")}});
  QueuedApp other = add_app(AppInfo{.user = "bob", .uid = 1001, .control = true});
  auto r = report();
  EXPECT_FALSE(r.student_app);
  EXPECT_FALSE(r.can_control);

  // Without a graphical session any app counts.
  ControlFixture f;
  QueuedApp any = f.add_app(AppInfo{.uid = 1001, .control = true});
  auto r2 = std::get<proto::agent_msg::State>(build_state_report(f.control)).state;
  EXPECT_TRUE(r2.student_app);
  EXPECT_TRUE(r2.can_control);
}

TEST_F(StateReportTest, MemoryFromTheReader) {
  const auto stat = files.write("stat", "cpu 0 0 0 0 0 0 0 0\n");
  const auto meminfo = files.write("meminfo", "MemTotal: 4194304 kB\nMemAvailable: 1048576 kB\n");
  auto stats = SystemStats::open(SystemStats::Paths{stat, meminfo});
  ASSERT_TRUE(stats);
  control.stats = std::move(*stats);
  files.write("stat", "cpu 30 0 10 60 0 0 0 0\n");
  const auto r = report();
  EXPECT_EQ(r.mem_total_mb, 4096u);
  EXPECT_EQ(r.mem_used_mb, 3072u);
  EXPECT_FLOAT_EQ(r.cpu_percent, 40.0f);
}

TEST_F(StateReportTest, AdminWarningOncePerChangeOfUser) {
  LogCapture log;
  control.sources.group_file = files.write("group", "wheel:x:10:anna\n");
  const std::string warning = "the student signed in is an administrator";
  env = {{"USER", "anna"}};
  EXPECT_TRUE(report().user_admin);
  EXPECT_TRUE(report().user_admin);
  EXPECT_EQ(log.count(warning), 1u);
  env = {{"USER", "bob"}};
  EXPECT_FALSE(report().user_admin);
  env = {};
  EXPECT_FALSE(report().user_admin);  // nobody: the check stays with bob
  env = {{"USER", "anna"}};
  EXPECT_TRUE(report().user_admin);
  EXPECT_EQ(log.count(warning), 2u);
  EXPECT_TRUE(log.has("user=anna"));

  // An unreadable group file: not an administrator.
  control.sources.group_file = files.path();
  env = {{"USER", "carl"}};
  EXPECT_FALSE(report().user_admin);
}

}  // namespace
}  // namespace ostrel

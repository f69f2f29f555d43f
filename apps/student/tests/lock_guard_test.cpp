#include "desktop/lock_guard.hpp"

#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "desktop/kwin_service.hpp"
#include "fake_kwin.hpp"
#include "test_support.hpp"

namespace pupilo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LogCapture;

// KWin as a tick sees it: scripted answers, recorded requests.
struct ScriptedKwin : LockGuardKwin {
  bool load_works = true;
  std::optional<bool> loaded = true;  // none: the question fails
  std::vector<std::string> requests;
  lab::Result<void, std::string> load() override {
    requests.push_back("load");
    if (load_works) return {};
    return lab::fail(std::string("refused"));
  }
  void unload() override { requests.push_back("unload"); }
  lab::Result<bool, std::string> is_loaded() override {
    requests.push_back("is_loaded");
    if (loaded) return *loaded;
    return lab::fail(std::string("no answer"));
  }
  std::optional<bool> ours = true;  // the script under the name sent the last load's value back
  std::optional<bool> runs_ours() override { return ours; }
};

TEST(LockGuardTick, LoadsWhileWantedReloadsWhenLostUnloadsAfter) {
  struct Step {
    bool wanted;
    bool load_works;
    std::optional<bool> loaded;
    std::vector<std::string> requests;
    bool on_after;
    std::vector<std::string> logs;  // new log records, in order
  };
  const std::string on = "KWin: lock guard on", off = "KWin: lock guard off";
  const std::string removed = "lock screen left: the KWin lock guard was removed; loading it again";
  const std::string refused = "KWin: lock guard not loaded: refused";
  const Step steps[] = {
      {false, true, true, {}, false, {}},
      {true, true, true, {"load"}, true, {on}},
      {true, true, true, {"is_loaded"}, true, {}},
      {true, true, std::nullopt, {"is_loaded"}, true, {}},  // a failed question changes nothing
      {true, true, false, {"is_loaded", "load"}, true, {removed, on}},
      {false, true, true, {"unload"}, false, {off}},
      {false, true, true, {}, false, {}},
      // KWin refuses every load: one warning, a quiet retry each tick.
      {true, false, true, {"load"}, false, {refused}},
      {true, false, true, {"load"}, false, {}},
      {true, true, true, {"load"}, true, {on}},
      // Lost and not loadable: each tick warns about the removal, the load error once.
      {true, false, false, {"is_loaded", "load"}, true, {removed, refused}},
      {true, false, false, {"is_loaded", "load"}, true, {removed}},
      {false, false, false, {"unload"}, false, {off}},
  };
  LogCapture log;
  LockGuardState guard;
  std::size_t seen = 0;
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(fmt::format("step {}", n++));
    ScriptedKwin kwin;
    kwin.load_works = s.load_works;
    kwin.loaded = s.loaded;
    lock_guard_tick(guard, s.wanted, kwin);
    EXPECT_EQ(kwin.requests, s.requests);
    EXPECT_EQ(guard.on, s.on_after);
    const auto lines = log.lines();
    std::vector<std::string> fresh;
    for (std::size_t i = seen; i < lines.size(); ++i) {
      for (const auto& want : {on, off, removed, refused}) {
        if (lines[i].find(want) != std::string::npos) fresh.push_back(want);
      }
    }
    seen = lines.size();
    EXPECT_EQ(fresh, s.logs);
  }
}

TEST(LockGuardTick, LoadsItsOwnAgainWhenTheScriptUnderItsNameDoesNotReportBack) {
  struct Step {
    bool wanted;
    std::optional<bool> loaded;
    std::optional<bool> ours;
    std::vector<std::string> requests;
    bool warns;
  };
  const Step steps[] = {
      {true, true, true, {"load"}, false},
      {true, true, true, {"is_loaded"}, false},
      // Another script under the name: one warning for a run of loads that never report.
      {true, true, false, {"is_loaded", "load"}, true},
      {true, true, std::nullopt, {"is_loaded"}, false},  // too early to tell
      {true, true, false, {"is_loaded", "load"}, false},
      {true, true, std::nullopt, {"is_loaded"}, false},
      {true, true, true, {"is_loaded"}, false},
      {true, true, false, {"is_loaded", "load"}, true},
      // KWin does not answer: nothing is known, nothing is done.
      {true, std::nullopt, false, {"is_loaded"}, false},
      {false, true, true, {"unload"}, false},
      {true, true, true, {"load"}, false},
      {true, true, false, {"is_loaded", "load"}, true},
  };
  const std::string warning =
      "lock screen left: the KWin lock guard did not report back (another script may hold its "
      "name); loading it again";
  LogCapture log;
  LockGuardState guard;
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(fmt::format("step {}", n++));
    const std::size_t before = log.matching(warning).size();
    ScriptedKwin kwin;
    kwin.loaded = s.loaded;
    kwin.ours = s.ours;
    lock_guard_tick(guard, s.wanted, kwin);
    EXPECT_EQ(kwin.requests, s.requests);
    EXPECT_EQ(log.matching(warning).size(), before + (s.warns ? 1 : 0));
  }
}

TEST(LockGuardCheck, OnlyTheLastLoadsValueRecentlySentCounts) {
  using Clock = LockGuardCheck::Clock;
  struct Case {
    const char* name;
    std::optional<std::string> report;  // "token": the last load's value
    std::int64_t report_ms;             // when it arrived
    std::int64_t now_ms;                // when asked; the load was at 1000
    std::optional<bool> confirmed;
  };
  const Case cases[] = {
      {"just loaded, nothing sent yet", std::nullopt, 0, 3999, std::nullopt},
      {"just loaded, the value sent", "token", 1200, 1300, true},
      {"nothing sent since the load", std::nullopt, 0, 4000, false},
      {"the value sent lately", "token", 5000, 8000, true},
      {"the value sent too long ago", "token", 5000, 8001, false},
      {"the previous load's value", "previous", 7900, 8000, false},
      {"another value", "forged", 7900, 8000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Locked<std::optional<LockGuardReport>> reports;
    std::int64_t now_ms = 0;
    LockGuardCheck check(reports, 3000ms,
                         [&] { return Clock::time_point(std::chrono::milliseconds(now_ms)); });
    now_ms = 500;
    const std::string previous = check.next_token();
    now_ms = 1000;
    const std::string token = check.next_token();
    EXPECT_EQ(token.size(), 32u);
    EXPECT_NE(token, previous);
    if (c.report) {
      const std::string sent = *c.report == "token"      ? token
                               : *c.report == "previous" ? previous
                                                         : *c.report;
      reports.set(LockGuardReport{sent, Clock::time_point(std::chrono::milliseconds(c.report_ms))});
    }
    now_ms = c.now_ms;
    EXPECT_EQ(check.confirmed(), c.confirmed);
  }
}

// The fake KWin on a private session bus, and a runtime folder of the test's own.
class LockGuardOnBus : public ::testing::Test {
 protected:
  LockGuardOnBus() { fs::permissions(run.path(), fs::perms::owner_all, fs::perm_options::replace); }

  test::PrivateBus bus;
  test::TempDir run;
  test::EnvGuard env{{"XDG_RUNTIME_DIR", run.path().string()}};
  test::FakeKwin kwin;
  LogCapture log;
  AppState state;
};

TEST_F(LockGuardOnBus, FollowsTheLockOnTheBus) {
  std::atomic<bool> running{true};
  // Nothing serves the app's bus name here, so the script's value never comes back.
  std::thread guard([&] {
    run_lock_guard(state, {.every = 10ms, .report_within = std::chrono::hours(1), .running = [&] {
                             return running.load();
                           }});
  });
  auto set_view = [&](bool locked, std::optional<lab::proto::PresentMode> presenting) {
    state.view_state.with([&](SessionView& v) {
      v.status.locked = locked;
      v.status.presenting = presenting;
    });
  };
  const fs::path script = run / "pupilo-lock.js";
  const std::string load = "loadScript " + script.string() + " pelgra-lab-lock";
  const auto count = [&](std::string_view text) { return log.matching(text).size(); };

  // At start: the script written for this process, and an old guard removed.
  ASSERT_TRUE(test::wait_until([&] { return kwin.count("unloadScript pelgra-lab-lock") == 1; }));
  EXPECT_NE(test::read_file(script).find(fmt::format("var LOCK_PID = {};", ::getpid())),
            std::string::npos);

  set_view(true, std::nullopt);
  ASSERT_TRUE(test::wait_until([&] { return count("KWin: lock guard on") == 1; }));
  EXPECT_EQ(kwin.count(load), 1u);
  EXPECT_EQ(kwin.count("run /Scripting/Script7"), 1u);

  // Removed from KWin and from the runtime folder: written and loaded again.
  fs::remove(script);
  kwin.set({.script_loaded = false});
  ASSERT_TRUE(test::wait_until([&] { return count("KWin: lock guard on") >= 2; }));
  kwin.set({});
  EXPECT_GE(count("lock screen left: the KWin lock guard was removed; loading it again"), 1u);
  EXPECT_TRUE(fs::exists(script));

  set_view(false, std::nullopt);
  ASSERT_TRUE(test::wait_until([&] { return count("KWin: lock guard off") == 1; }));
  const std::size_t loads = kwin.count(load);
  // The start's unload, each load's own, and the one at the end.
  EXPECT_EQ(kwin.count("unloadScript pelgra-lab-lock"), 1 + loads + 1);
  // Presenting full screen wants the guard as a lock does.
  set_view(false, lab::proto::PresentMode::FullScreen);
  ASSERT_TRUE(test::wait_until([&] { return kwin.count(load) == loads + 1; }));
  running.store(false);
  guard.join();
  EXPECT_EQ(count("KWin: lock guard off"), 1u);
}

// Another program of the session swaps the guard for its own script under the
// guard's name: KWin still says the name is loaded, but the value the app
// wrote into its script stops coming back.
TEST_F(LockGuardOnBus, LoadsItsOwnAgainOverADecoyUnderItsName) {
  std::thread service([&] { serve_kwin_front_app(state); });
  ASSERT_TRUE(
      test::wait_until([&] { return !log.matching("app-in-front script loaded").empty(); }));
  std::atomic<bool> running{true};
  const auto within = 1s;
  std::thread guard([&] {
    run_lock_guard(state,
                   {.every = 10ms, .report_every = 20ms, .report_within = within, .running = [&] {
                      return running.load();
                    }});
  });
  const fs::path script = run / "pupilo-lock.js";
  const auto token = [&] {
    const std::string text = test::read_file(script);
    const auto at = text.find("var LOCK_TOKEN = \"");
    return at == std::string::npos ? std::string() : text.substr(at + 18, 32);
  };
  const auto reported = [&](const std::string& value) {
    const auto r = state.lock_guard_report.get();
    return r && r->token == value;
  };
  const std::string warning = "lock screen left: the KWin lock guard did not report back";

  state.view_state.with([](SessionView& v) { v.status.locked = true; });
  ASSERT_TRUE(test::wait_until([&] { return !log.matching("KWin: lock guard on").empty(); }));
  const std::string first = token();
  ASSERT_TRUE(test::wait_until([&] { return reported(first); }));

  const fs::path decoy = run / "decoy.js";
  test::write_file(decoy, "// does nothing\n");
  auto other = dbus::Connection::open_session();
  ASSERT_TRUE(other);
  ASSERT_TRUE(kwin_load_script(*other, decoy, "pelgra-lab-lock"));

  ASSERT_TRUE(test::wait_until([&] { return log.matching("KWin: lock guard on").size() == 2; }));
  EXPECT_EQ(log.matching(warning).size(), 1u);
  const std::string second = token();
  EXPECT_NE(second, first);
  EXPECT_EQ(second.size(), 32u);
  ASSERT_TRUE(test::wait_until([&] { return reported(second); }));
  // Its own script reports again: no further reload for twice the time it is given.
  std::this_thread::sleep_for(2 * within);
  EXPECT_EQ(log.matching("KWin: lock guard on").size(), 2u);
  EXPECT_EQ(log.matching(warning).size(), 1u);

  running.store(false);
  guard.join();
  bus.stop();
  service.join();
}

// The guard's thread on the test's private bus, with the lock wanted.
struct LockedGuard {
  LockedGuard() {
    fs::permissions(run.path(), fs::perms::owner_all, fs::perm_options::replace);
    state.view_state.with([](SessionView& v) { v.status.locked = true; });
    thread = std::thread([this] {
      run_lock_guard(state, {.every = 10ms, .running = [this] { return running.load(); }});
    });
  }
  ~LockedGuard() {
    running.store(false);
    thread.join();
  }
  std::size_t logged(std::string_view text) const { return log.matching(text).size(); }

  test::TempDir run;
  test::EnvGuard env{{"XDG_RUNTIME_DIR", run.path().string()}};
  LogCapture log;
  AppState state;
  std::atomic<bool> running{true};
  std::thread thread;
};

TEST(LockGuard, KeepsAskingKWinThroughAFloodOfDescriptors) {
  test::PrivateBus bus;
  test::FakeKwin kwin;
  LockedGuard guard;
  ASSERT_TRUE(test::wait_until([&] { return guard.logged("KWin: lock guard on") == 1; }));
  ASSERT_TRUE(test::wait_until([&] { return kwin.count("isScriptLoaded pelgra-lab-lock") >= 1; }));
  const std::size_t before = test::open_descriptors();

  // Another program of the session sends the guard's connection calls with descriptors.
  auto other = dbus::Connection::open_session();
  ASSERT_TRUE(other.ok()) << other.error();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  for (int i = 0; i < 200; ++i) {
    auto m = dbus::Message::method_call(kwin.last_caller(), "/", "org.pelgra.Flood", "Take");
    for (int k = 0; k < 8; ++k) ASSERT_TRUE(m.append(dbus::Arg(dbus::UnixFd(fds[0]))));
    m.set_no_reply();
    ASSERT_TRUE(other->send(m));
  }
  ::close(fds[0]);
  ::close(fds[1]);
  // Answered only once the bus has passed every message on.
  ASSERT_TRUE(
      other->call(dbus::Message::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId"),
                  5s));

  // Still asking KWin, and holding none of those descriptors.
  const std::size_t asked = kwin.count("isScriptLoaded pelgra-lab-lock");
  ASSERT_TRUE(
      test::wait_until([&] { return kwin.count("isScriptLoaded pelgra-lab-lock") >= asked + 3; }));
  EXPECT_LE(test::open_descriptors(), before + 4);
  EXPECT_EQ(guard.logged("lost its session-bus connection"), 0u);
  EXPECT_EQ(guard.logged("KWin: lock guard on"), 1u);
}

TEST(LockGuard, OpensANewConnectionWhenTheBusDropsIt) {
  std::optional<test::PrivateBus> first(std::in_place);
  std::optional<test::FakeKwin> first_kwin(std::in_place);
  LockedGuard guard;
  ASSERT_TRUE(test::wait_until([&] { return guard.logged("KWin: lock guard on") == 1; }));

  // The session bus goes; the next one (a new address) has a KWin without the guard.
  test::PrivateBus second;
  test::FakeKwin kwin({.script_loaded = false});
  first_kwin.reset();
  first->stop();
  ASSERT_TRUE(test::wait_until([&] { return guard.logged("KWin: lock guard on") >= 2; }, 10s));
  EXPECT_EQ(guard.logged("KWin: the lock guard lost its session-bus connection; "), 1u);
  EXPECT_GE(kwin.count("isScriptLoaded pelgra-lab-lock"), 1u);
  EXPECT_GE(
      kwin.count("loadScript " + (guard.run / "pupilo-lock.js").string() + " pelgra-lab-lock"), 1u);
}

TEST(LockGuard, StartFailuresEndTheThreadWithOneWarning) {
  test::EnvGuard env{{"XDG_RUNTIME_DIR", std::nullopt}};
  LogCapture log;
  AppState state;
  run_lock_guard(state);
  EXPECT_EQ(
      log.matching(
             "KWin: no lock guard (the lock screen relies on itself): no private runtime folder "
             "(XDG_RUNTIME_DIR)")
          .size(),
      1u);
}

}  // namespace
}  // namespace pupilo

#include "desktop/lock_guard.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/core.h>
#include <fmt/ranges.h>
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
  lab::Result<void, std::string> load(std::string_view service) override {
    requests.push_back(service.empty() ? "load" : fmt::format("load {}", service));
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

// Of the records logged since the last take, the texts of `texts` they hold, in order.
struct NewRecords {
  const LogCapture& log;
  std::size_t seen = 0;
  std::vector<std::string> take(std::initializer_list<std::string> texts) {
    const auto lines = log.lines();
    std::vector<std::string> found;
    for (std::size_t i = seen; i < lines.size(); ++i) {
      for (const auto& text : texts) {
        if (lines[i].find(text) != std::string::npos) found.push_back(text);
      }
    }
    seen = lines.size();
    return found;
  }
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
  NewRecords records{log};
  LockGuardState guard;
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(fmt::format("step {}", n++));
    ScriptedKwin kwin;
    kwin.load_works = s.load_works;
    kwin.loaded = s.loaded;
    lock_guard_tick(guard, s.wanted, "", kwin);
    EXPECT_EQ(kwin.requests, s.requests);
    EXPECT_EQ(guard.on, s.on_after);
    EXPECT_EQ(records.take({on, off, removed, refused}), s.logs);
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
      {true, true, true, {"load :1.5"}, false},
      {true, true, true, {"is_loaded"}, false},
      // Another script under the name: one warning for a run of loads that never report.
      {true, true, false, {"is_loaded", "load :1.5"}, true},
      {true, true, std::nullopt, {"is_loaded"}, false},  // too early to tell
      {true, true, false, {"is_loaded", "load :1.5"}, false},
      {true, true, std::nullopt, {"is_loaded"}, false},
      {true, true, true, {"is_loaded"}, false},
      {true, true, false, {"is_loaded", "load :1.5"}, true},
      // KWin does not answer: nothing is known, nothing is done.
      {true, std::nullopt, false, {"is_loaded"}, false},
      {false, true, true, {"unload"}, false},
      {true, true, true, {"load :1.5"}, false},
      {true, true, false, {"is_loaded", "load :1.5"}, true},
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
    lock_guard_tick(guard, s.wanted, ":1.5", kwin);
    EXPECT_EQ(kwin.requests, s.requests);
    EXPECT_EQ(log.matching(warning).size(), before + (s.warns ? 1 : 0));
  }
}

TEST(LockGuardTick, FollowsTheAppsServiceAndWaitsWhileItIsDown) {
  struct Step {
    bool wanted;
    const char* service;  // the service's connection; empty: down
    bool load_works;
    std::optional<bool> loaded;
    std::optional<bool> ours;
    std::vector<std::string> requests;
    std::vector<std::string> logs;  // new log records, in order
    const char* loaded_for;         // the service the loaded script calls, after the tick
  };
  const std::string on = "KWin: lock guard on", off = "KWin: lock guard off";
  const std::string moved =
      "KWin: the app's service has a new connection; loading the lock guard again";
  const std::string down = "KWin: the app's service is down";
  const std::string not_own = "the KWin lock guard did not report back";
  const std::string removed = "the KWin lock guard was removed";
  const std::string refused = "KWin: lock guard not loaded: refused";
  const Step steps[] = {
      // The lock comes while the service is not up yet: the windows are held all the same.
      {true, "", true, true, false, {"load"}, {on}, ""},
      // Nothing can report back: no check, no reload, one warning.
      {true, "", true, true, false, {"is_loaded"}, {down}, ""},
      {true, "", true, true, false, {"is_loaded"}, {}, ""},
      // The service is up: its name goes into the script.
      {true, ":1.7", true, true, std::nullopt, {"load :1.7"}, {moved, on}, ":1.7"},
      {true, ":1.7", true, true, true, {"is_loaded"}, {}, ":1.7"},
      // It started again on a new connection.
      {true, ":1.9", true, true, true, {"load :1.9"}, {moved, on}, ":1.9"},
      {true, ":1.9", true, true, false, {"is_loaded", "load :1.9"}, {not_own, on}, ":1.9"},
      // Down again: warned again, and a removed script still comes back.
      {true, "", true, true, false, {"is_loaded"}, {down}, ":1.9"},
      {true, "", true, false, false, {"is_loaded", "load"}, {removed, on}, ""},
      {true, ":1.11", true, true, true, {"load :1.11"}, {moved, on}, ":1.11"},
      // A new connection whose script KWin refuses: tried each tick, each record once.
      {true, ":1.13", false, true, true, {"load :1.13"}, {moved, refused}, ":1.11"},
      {true, ":1.13", false, true, true, {"load :1.13"}, {}, ":1.11"},
      {true, ":1.13", false, true, true, {"load :1.13"}, {}, ":1.11"},
      {true, ":1.13", true, true, true, {"load :1.13"}, {on}, ":1.13"},
      {true, ":1.15", false, true, true, {"load :1.15"}, {moved, refused}, ":1.13"},
      {true, ":1.15", true, true, true, {"load :1.15"}, {on}, ":1.15"},
      // Down while locked; up, then down again, while unlocked: the next lock warns again.
      {true, "", true, true, true, {"is_loaded"}, {down}, ":1.15"},
      {false, ":1.17", true, true, true, {"unload"}, {off}, ":1.15"},
      {false, "", true, true, true, {}, {}, ":1.15"},
      {true, "", true, true, true, {"load"}, {on}, ""},
      {true, "", true, true, true, {"is_loaded"}, {down}, ""},
  };
  LogCapture log;
  NewRecords records{log};
  LockGuardState guard;
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(fmt::format("step {}", n++));
    ScriptedKwin kwin;
    kwin.load_works = s.load_works;
    kwin.loaded = s.loaded;
    kwin.ours = s.ours;
    lock_guard_tick(guard, s.wanted, s.service, kwin);
    EXPECT_EQ(kwin.requests, s.requests);
    EXPECT_EQ(guard.loaded_for, s.loaded_for);
    EXPECT_EQ(records.take({on, off, moved, down, not_own, removed, refused}), s.logs);
  }
}

TEST(LockGuardCheck, OnlyTheLastLoadsValueRecentlySentCounts) {
  using Clock = LockGuardCheck::Clock;
  struct Report {
    const char* value;  // "token": the last load's value, "previous": the one before
    std::int64_t at_ms;
  };
  struct Case {
    const char* name;
    std::vector<Report> reports;  // in the order they arrive
    std::int64_t now_ms;          // when asked; the load was at 1000
    std::optional<bool> confirmed;
  };
  const Case cases[] = {
      {"just loaded, nothing sent yet", {}, 3999, std::nullopt},
      {"just loaded, the value sent", {{"token", 1200}}, 1300, true},
      {"nothing sent since the load", {}, 4000, false},
      {"the value sent lately", {{"token", 5000}}, 8000, true},
      {"the value sent too long ago", {{"token", 5000}}, 8001, false},
      {"the previous load's value", {{"previous", 7900}}, 8000, false},
      {"another value", {{"forged", 7900}}, 8000, false},
      // Another script sending any value does not hide the guard's own reports.
      {"the value, then others",
       {{"token", 7000}, {"forged", 7500}, {"previous", 7900}},
       8000,
       true},
      {"others, then the value", {{"forged", 7000}, {"token", 7500}}, 8000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LockGuardReports reports;
    std::int64_t now_ms = 0;
    LockGuardCheck check(reports, 3000ms,
                         [&] { return Clock::time_point(std::chrono::milliseconds(now_ms)); });
    now_ms = 500;
    const std::string previous = check.next_token();
    now_ms = 1000;
    const std::string token = check.next_token();
    EXPECT_EQ(token.size(), 32u);
    EXPECT_NE(token, previous);
    for (const auto& r : c.reports) {
      const std::string value = std::string_view(r.value) == "token"      ? token
                                : std::string_view(r.value) == "previous" ? previous
                                                                          : r.value;
      reports.received(value, Clock::time_point(std::chrono::milliseconds(r.at_ms)));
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
  // Nothing serves the app's bus name here, so the script's value never comes back.
  test::ScopedThread guard([&](const std::function<bool()>& running) {
    run_lock_guard(state,
                   {.every = 10ms, .report_within = std::chrono::hours(1), .running = running});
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
  guard.stop();
  EXPECT_EQ(count("KWin: lock guard off"), 1u);
}

// Another program of the session swaps the guard for its own script under the
// guard's name: KWin still says the name is loaded, but the value the app
// wrote into its script stops coming back.
TEST_F(LockGuardOnBus, LoadsItsOwnAgainOverADecoyUnderItsName) {
  // The service and the guard read the test's clock, which only the test
  // moves: a stall of a loaded machine cannot age a report.
  const std::chrono::milliseconds within = 1s;
  std::atomic<std::int64_t> clock_ms{0};
  const auto now = [&clock_ms] {
    return KwinClock::time_point(std::chrono::milliseconds(clock_ms.load()));
  };
  std::atomic<int> checks{0};
  test::ScopedThread service([&](const std::function<bool()>& running) {
    serve_kwin_front_app(state, {.serve_wait = 50ms, .running = running, .now = now});
  });
  ASSERT_TRUE(
      test::wait_until([&] { return !log.matching("app-in-front script loaded").empty(); }));
  test::ScopedThread guard([&](const std::function<bool()>& running) {
    run_lock_guard(state, {.every = 10ms,
                           .report_every = 20ms,
                           .report_within = within,
                           .running =
                               [&] {
                                 ++checks;
                                 return running();
                               },
                           .now = now});
  });
  const auto ticks = [&](int n) {  // whole ticks of the guard after this call
    const int before = checks.load();
    return test::wait_until([&] { return checks.load() >= before + 3 * (n + 1); });
  };
  const fs::path script = run / "pupilo-lock.js";
  const auto token = [&] {
    const std::string text = test::read_file(script);
    const auto at = text.find("var LOCK_TOKEN = \"");
    return at == std::string::npos ? std::string() : text.substr(at + 18, 32);
  };
  const auto reported_since = [&](const std::string& value, KwinClock::time_point since) {
    return test::wait_until([&] { return state.lock_guard_reports.last(value) >= since; });
  };
  const std::string warning = "lock screen left: the KWin lock guard did not report back";

  state.view_state.with([](SessionView& v) { v.status.locked = true; });
  ASSERT_TRUE(test::wait_until([&] { return !log.matching("KWin: lock guard on").empty(); }));
  const std::string first = token();
  ASSERT_TRUE(reported_since(first, now()));

  const fs::path decoy = run / "decoy.js";
  test::write_file(decoy, "// does nothing\n");
  auto other = dbus::Connection::open_session();
  ASSERT_TRUE(other);
  ASSERT_TRUE(kwin_load_script(*other, decoy, "pelgra-lab-lock"));
  // KWin's reports sent before the decoy came have reached the app once this call has.
  ASSERT_TRUE(kwin.call_from_script("pelgra-pupilo", "ActiveWindow", {"", "kate"}));
  ASSERT_TRUE(test::wait_until([&] { return state.front_app.get() == "Kate"; }));
  // Nothing comes back for longer than the guard gives it.
  clock_ms += within.count() + 1;
  ASSERT_TRUE(test::wait_until([&] { return log.matching("KWin: lock guard on").size() == 2; }))
      << fmt::format("{}", fmt::join(log.lines(), "\n"));
  EXPECT_EQ(log.matching(warning).size(), 1u);
  const std::string second = token();
  EXPECT_NE(second, first);
  EXPECT_EQ(second.size(), 32u);
  // Its own script reports again, window after window: no further reload.
  for (int window = 0; window < 3; ++window) {
    ASSERT_TRUE(reported_since(second, now()));
    ASSERT_TRUE(ticks(2));
    clock_ms += within.count();
  }
  EXPECT_EQ(log.matching("KWin: lock guard on").size(), 2u);
  EXPECT_EQ(log.matching(warning).size(), 1u);
}

// A connection of the app's service: it hands every call to the app's handler.
struct ServiceConnection {
  explicit ServiceConnection(AppState& state, std::function<KwinClock::time_point()> now = {})
      : handler{.state = state} {
    if (now) handler.now = std::move(now);
    auto opened = dbus::Connection::open_session();
    if (!opened) throw std::runtime_error(opened.error());
    connection = std::move(*opened);
    thread = std::thread([this] {
      while (!stop.load()) {
        auto more = connection.serve_once(
            [this](const dbus::Message& call, dbus::Connection& c) {
              return handle_session_call(handler, call, c);
            },
            20ms);
        if (!more) break;
      }
    });
  }
  ~ServiceConnection() {
    stop.store(true);
    thread.join();
  }
  std::string name() const { return connection.unique_name(); }

  KwinHandlerState handler;
  dbus::Connection connection;
  std::atomic<bool> stop{false};
  std::thread thread;
};

// The guard's thread on the test's session bus, with the lock wanted. Its
// script's reports are not what these tests are about: they get an hour.
struct LockedGuard {
  explicit LockedGuard(LockGuardSettings settings = {.report_within = std::chrono::hours(1)}) {
    fs::permissions(run.path(), fs::perms::owner_all, fs::perm_options::replace);
    state.view_state.with([](SessionView& v) { v.status.locked = true; });
    settings.every = 10ms;
    settings.first_pause = 5ms;
    settings.longest_pause = 20ms;
    settings.running = [this] {
      ++checks;
      return running.load();
    };
    thread = std::thread([this, settings] { run_lock_guard(state, settings); });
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
  std::atomic<int> checks{0};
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
  // Made later, and gone only once the guard's thread has ended.
  std::optional<test::PrivateBus> second;
  std::optional<test::FakeKwin> kwin;
  LockedGuard guard;
  ASSERT_TRUE(test::wait_until([&] { return guard.logged("KWin: lock guard on") == 1; }));

  // The session bus goes; the next one (a new address) has a KWin without the guard.
  second.emplace();
  kwin.emplace(test::FakeKwin::Behaviour{.script_loaded = false});
  first_kwin.reset();
  first->stop();
  ASSERT_TRUE(test::wait_until([&] { return guard.logged("KWin: lock guard on") >= 2; }, 10s));
  EXPECT_EQ(guard.logged("KWin: the lock guard lost its session-bus connection; "), 1u);
  EXPECT_GE(kwin->count("isScriptLoaded pelgra-lab-lock"), 1u);
  EXPECT_GE(
      kwin->count("loadScript " + (guard.run / "pupilo-lock.js").string() + " pelgra-lab-lock"),
      1u);
}

// The guard's script calls the app's service by its connection's unique name,
// loaded again whenever the service starts on a new connection; while the
// service is down the script cannot report back, and the guard waits for it
// instead of loading the script again and again.
TEST(LockGuard, CallsTheServicesConnectionAndWaitsWhileItIsDown) {
  test::PrivateBus bus;
  test::FakeKwin kwin;
  // The guard and the service read the test's clock, which only the test
  // moves: a stall of a loaded machine cannot age a report.
  const std::chrono::milliseconds within = 200ms;
  std::atomic<std::int64_t> clock_ms{0};
  const auto now = [&clock_ms] {
    return LockGuardCheck::Clock::time_point(std::chrono::milliseconds(clock_ms.load()));
  };
  LockedGuard guard({.report_every = 20ms, .report_within = within, .now = now});
  const fs::path script = guard.run / "pupilo-lock.js";
  const std::string load = "loadScript " + script.string() + " pelgra-lab-lock";
  const std::string not_own = "the KWin lock guard did not report back";
  const std::string down = "KWin: the app's service is down";
  // Whole ticks of the guard after this call (each asks about three times whether to go on).
  const auto ticks = [&](int n) {
    const int checks = guard.checks.load();
    return test::wait_until([&] { return guard.checks.load() >= checks + 3 * (n + 1); });
  };
  ASSERT_TRUE(test::wait_until([&] { return guard.logged("KWin: lock guard on") == 1; }));
  ASSERT_TRUE(test::wait_until([&] { return guard.logged(down) == 1; }));
  EXPECT_EQ(kwin.service_of("pelgra-lab-lock"), "");
  // Report windows go by with nothing coming back: no reload.
  for (int i = 0; i < 5; ++i) {
    clock_ms += 2 * within.count();
    ASSERT_TRUE(ticks(2));
  }
  EXPECT_EQ(guard.logged(not_own), 0u);
  EXPECT_EQ(kwin.count(load), 1u);

  // The service comes up, then starts again on another connection: each time
  // the script is loaded again, calling that connection, whose reports count.
  std::vector<std::unique_ptr<ServiceConnection>> services;
  for (std::size_t i = 0; i < 2; ++i) {
    services.push_back(std::make_unique<ServiceConnection>(guard.state, now));
    const std::string name = services.back()->name();
    guard.state.kwin_service_name.set(name);
    ASSERT_TRUE(test::wait_until([&] { return kwin.service_of("pelgra-lab-lock") == name; }));
    const std::string text = test::read_file(script);
    EXPECT_NE(text.find(fmt::format("var APP_SERVICE = \"{}\";", name)), std::string::npos);
    const auto at = text.find("var LOCK_TOKEN = \"");
    ASSERT_NE(at, std::string::npos);
    const std::string token = text.substr(at + 18, 32);
    // Report after report comes back in time, window after window.
    for (int window = 0; window < 3; ++window) {
      const auto since = now();
      ASSERT_TRUE(
          test::wait_until([&] { return guard.state.lock_guard_reports.last(token) >= since; }));
      ASSERT_TRUE(ticks(2));
      clock_ms += within.count();
    }
    EXPECT_EQ(kwin.count(load), 2u + i);
  }
  EXPECT_EQ(guard.logged("KWin: the app's service has a new connection"), 2u);
  EXPECT_EQ(guard.logged(down), 1u);
  EXPECT_EQ(guard.logged(not_own), 0u);
}

// A start that fails (no bus yet at login) is logged once and tried again
// until the guard can work.
TEST(LockGuard, StartsOnceTheBusIsThere) {
  test::TempDir nowhere;
  test::EnvGuard no_bus{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (nowhere / "bus").string()}};
  // The bus, with KWin on it, appears at that address later, as one.
  test::PrivateBus bus(test::PrivateBus::Made::Apart);
  test::FakeKwin kwin({}, bus.address());
  LockedGuard guard;
  const std::string failed = "KWin: no lock guard (the lock screen relies on itself): ";
  ASSERT_TRUE(test::wait_until([&] { return guard.checks.load() >= 12; }));
  EXPECT_EQ(guard.logged(failed), 1u);

  bus.appear_at(nowhere / "bus");
  ASSERT_TRUE(test::wait_until([&] { return guard.logged("KWin: lock guard on") == 1; }, 10s));
  EXPECT_EQ(guard.logged("KWin: the lock guard is ready now"), 1u);
  EXPECT_EQ(guard.logged(failed), 1u);
  EXPECT_EQ(guard.logged("KWin: lock guard not loaded"), 0u);
  EXPECT_EQ(kwin.count("unloadScript pelgra-lab-lock"), 2u);  // the start's, the load's
  // And it goes on asking KWin.
  EXPECT_TRUE(test::wait_until([&] { return kwin.count("isScriptLoaded pelgra-lab-lock") >= 2; }));
}

TEST(LockGuard, WithoutARuntimeFolderWarnsOnceAndKeepsTrying) {
  test::EnvGuard env{{"XDG_RUNTIME_DIR", std::nullopt}};
  LogCapture log;
  AppState state;
  // Started again and again: each start and each pause ask whether to go on.
  int checks = 0;
  run_lock_guard(
      state, {.first_pause = 1ms, .longest_pause = 1ms, .running = [&] { return ++checks <= 20; }});
  EXPECT_EQ(
      log.matching(
             "KWin: no lock guard (the lock screen relies on itself): no private runtime folder "
             "(XDG_RUNTIME_DIR)")
          .size(),
      1u);
}

}  // namespace
}  // namespace pupilo

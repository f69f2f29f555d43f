#include "desktop/kwin_service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/session_codec.hpp"
#include "desktop/kwin_scripts.hpp"
#include "fake_kwin.hpp"
#include "private_bus.hpp"
#include "test_support.hpp"

namespace pupilo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dbus::Arg;
using dbus::Message;
using test::EnvGuard;
using test::FakeKwin;
using test::LogCapture;
using test::PrivateBus;
using test::TempDir;

dbus::Connection open_bus() {
  auto c = dbus::Connection::open_session();
  if (!c) throw std::runtime_error(c.error());
  return std::move(*c);
}

Message app_call(const std::string& member, std::vector<std::string> args,
                 const std::string& path = "/Pupilo",
                 const std::string& destination = "org.pelgra.Pupilo") {
  auto m = Message::method_call(destination, path, "org.pelgra.Pupilo", member);
  for (auto& a : args) m.append(Arg(std::move(a)));
  return m;
}

std::string active_app_frame(std::optional<std::string> app) {
  return *encode_message(lab::proto::from_session::ActiveApp{std::move(app)});
}

// A private runtime folder as XDG_RUNTIME_DIR.
struct RuntimeDir {
  TempDir dir;
  EnvGuard env;
  RuntimeDir() {
    fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace);
    env.set("XDG_RUNTIME_DIR", dir.path().string());
  }
};

TEST(RuntimeFilePath, OnlyAnAbsoluteFolderOfThisUser) {
  TempDir dir;
  test::write_file(dir / "file", "x");
  fs::create_directories(dir / "theirs");
  fs::create_directories(dir / "shared");
  fs::permissions(dir / "shared", fs::perms::all, fs::perm_options::replace);
  const bool can_chown = ::chown((dir / "theirs").c_str(), 65534, 65534) == 0;
  struct Case {
    std::optional<std::string> value;
    bool ok;
  };
  const Case cases[] = {
      {dir.path().string(), true},
      {std::nullopt, false},
      {"", false},
      {"relative/run", false},
      {(dir / "missing").string(), false},
      {(dir / "file").string(), false},
      {(dir / "shared").string(), false},  // others may write there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EnvGuard env{{"XDG_RUNTIME_DIR", c.value}};
    auto got = runtime_file_path("pupilo-kwin.js");
    if (c.ok) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, dir / "pupilo-kwin.js");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "no private runtime folder (XDG_RUNTIME_DIR)");
    }
  }
  if (can_chown) {
    EnvGuard env{{"XDG_RUNTIME_DIR", (dir / "theirs").string()}};
    EXPECT_FALSE(runtime_file_path("pupilo-kwin.js"));
  }
}

TEST(RuntimeFile, ReplacesTheFileAndNeverFollowsALink) {
  TempDir dir;
  test::write_file(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "pupilo-lock.js");
  ASSERT_TRUE(write_runtime_file(dir / "pupilo-lock.js", "script"));
  EXPECT_EQ(test::read_file(dir / "target"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "pupilo-lock.js"));
  EXPECT_EQ(test::read_file(dir / "pupilo-lock.js"), "script");
  auto failed = write_runtime_file(dir / "missing" / "x.js", "script");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory");
}

TEST(KwinLoadScript, UnloadsLoadsAndRunsOnTheFirstPathThatWorks) {
  PrivateBus bus;
  struct Case {
    FakeKwin::Behaviour kwin;
    std::vector<std::string> runs;  // the run calls KWin saw
    std::optional<std::string> error;
  };
  // After a run, every loaded script that does not run yet is started: KWin 5
  // may have given the new script the number of another one.
  const Case cases[] = {
      {{7, true, false}, {"run /Scripting/Script7", "start"}, std::nullopt},
      {{3, false, true}, {"run /Scripting/Script3", "run /3", "start"}, std::nullopt},
      {{3, false, false},
       {"run /Scripting/Script3", "run /3"},
       "KWin loaded script 3 but did not run it"},
      // A negative id makes no valid object path: both attempts fail without a call.
      {{-1, true, true}, {}, "KWin loaded script -1 but did not run it"},
      {{std::nullopt}, {}, "KWin did not load the script: refused by the test"},
  };
  for (const auto& c : cases) {
    FakeKwin kwin(c.kwin);
    auto conn = open_bus();
    auto loaded = kwin_load_script(conn, "/run/user/1/pupilo-kwin.js", "pelgra-pupilo");
    SCOPED_TRACE(fmt::format("id {}", c.kwin.script_id.value_or(0)));
    if (c.error) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), *c.error);
    } else {
      EXPECT_TRUE(loaded) << loaded.error();
    }
    auto calls = kwin.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "unloadScript pelgra-pupilo");
    EXPECT_EQ(calls[1], "loadScript /run/user/1/pupilo-kwin.js pelgra-pupilo");
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()), c.runs);
  }
  {
    FakeKwin kwin({.script_loaded = false});
    auto conn = open_bus();
    EXPECT_EQ(kwin_scripting_call(conn, "isScriptLoaded", "pelgra-lab-lock").value(), false);
    auto reply = kwin_scripting_call(conn, "loadScript", "x");  // answers an int, not a boolean
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "KWin's answer to loadScript holds no boolean");
  }
}

// The app's side of the bus: a connection that owns org.pelgra.Pupilo and
// serves calls with `handle_session_call` on a thread of its own.
struct ServedHandler {
  AppState state;
  std::atomic<std::int64_t> clock_ms{0};
  KwinHandlerState handler;
  dbus::Connection connection = open_bus();
  std::atomic<bool> stop{false};
  std::thread thread;

  explicit ServedHandler(std::vector<fs::path> folders)
      : handler{.state = state, .folders = std::move(folders)} {
    handler.now = [this] {
      return KwinClock::time_point(std::chrono::milliseconds(clock_ms.load()));
    };
    if (!connection.request_name("org.pelgra.Pupilo", 2, 5s))
      throw std::runtime_error("no bus name");
    thread = std::thread([this] {
      while (!stop.load()) {
        auto more = connection.serve_once(
            [this](const Message& call, dbus::Connection& c) {
              return handle_session_call(handler, call, c);
            },
            20ms);
        if (!more) break;
      }
    });
  }
  ~ServedHandler() {
    stop.store(true);
    thread.join();
  }
};

TEST(KwinService, ActsOnlyOnKwinsCallsAndAnswersEveryCall) {
  PrivateBus bus;
  TempDir data;
  fs::create_directories(data / "applications");
  test::write_file(data / "applications" / "org.kde.konsole.desktop",
                   "[Desktop Entry]\nName=Konsole\n");
  ServedHandler app({data / "applications"});

  auto kwin = open_bus();  // calls as KWin: it owns KWin's name
  ASSERT_EQ(kwin.request_name("org.kde.KWin", 4, 5s).value(), 1u);
  auto other = open_bus();  // any other program of the session

  auto call = [](dbus::Connection& from, const Message& m) {
    auto reply = from.call(m, 5s);
    EXPECT_TRUE(reply) << reply.error();
    if (reply) {
      EXPECT_TRUE(reply->args().empty());
    }
  };

  call(kwin, app_call("ActiveWindow", {"org.kde.konsole", "konsole"}));
  EXPECT_EQ(app.state.front_app.get(), "Konsole");
  EXPECT_EQ(app.state.link.try_receive(), active_app_frame("Konsole"));

  // Others get the same empty answer, and nothing changes.
  call(other, app_call("ActiveWindow", {"", "firefox"}));
  call(kwin, app_call("ActiveWindow", {"", "firefox"}, "/Elsewhere"));
  call(kwin, app_call("Unknown", {"x"}));
  EXPECT_EQ(app.state.front_app.get(), "Konsole");

  // A missing second text empties both: no app in front.
  call(kwin, app_call("ActiveWindow", {"org.kde.konsole"}));
  EXPECT_EQ(app.state.front_app.get(), std::nullopt);
  EXPECT_EQ(app.state.link.try_receive(), active_app_frame(std::nullopt));
  EXPECT_EQ(app.state.link.try_receive(), std::nullopt);

  // The lock guard's value counts only when KWin sends it, and only the one
  // expected: another value, even from a script in KWin, hides nothing.
  const auto at = [](std::int64_t ms) {
    return KwinClock::time_point(std::chrono::milliseconds(ms));
  };
  app.state.lock_guard_reports.expect("0a1b2c");
  app.clock_ms.store(100);
  call(other, app_call("LockGuardAlive", {"0a1b2c"}));
  EXPECT_EQ(app.state.lock_guard_reports.last("0a1b2c"), std::nullopt);
  call(kwin, app_call("LockGuardAlive", {"0a1b2c"}));
  app.clock_ms.store(200);
  call(kwin, app_call("LockGuardAlive", {"ffff"}));
  call(kwin, app_call("LockGuardAlive", {std::string(65, 'a')}));
  call(kwin, app_call("LockGuardAlive", {}));
  EXPECT_EQ(app.state.lock_guard_reports.last("0a1b2c"), at(100));
  app.clock_ms.store(300);
  call(kwin, app_call("LockGuardAlive", {"0a1b2c"}));
  EXPECT_EQ(app.state.lock_guard_reports.last("0a1b2c"), at(300));

  // KWin's name passed to another program (KWin restarted): that one is KWin now.
  kwin = dbus::Connection();
  auto new_kwin = open_bus();
  ASSERT_EQ(new_kwin.request_name("org.kde.KWin", 4, 5s).value(), 1u);
  call(new_kwin, app_call("ActiveWindow", {"", "kate"}));
  EXPECT_EQ(app.state.front_app.get(), "Kate");
}

TEST(KwinService, LockEscapeWarnsAtMostOnceEveryTwoSecondsPerApp) {
  PrivateBus bus;
  ServedHandler app({});
  auto kwin = open_bus();
  ASSERT_EQ(kwin.request_name("org.kde.KWin", 4, 5s).value(), 1u);
  auto other = open_bus();
  LogCapture log;
  auto escape = [&](dbus::Connection& from, std::int64_t at_ms, std::vector<std::string> args) {
    app.clock_ms.store(at_ms);
    auto reply = from.call(app_call("LockEscape", std::move(args)), 5s);
    EXPECT_TRUE(reply) << reply.error();
  };
  auto warnings = [&](std::string_view app_name) {
    return log
        .matching(fmt::format(
            "lock screen left: {} took the keyboard; KWin gave it back to the lock screen",
            app_name))
        .size();
  };

  for (std::int64_t t : {0, 300, 700, 1100, 1500}) escape(kwin, t, {"firefox"});
  EXPECT_EQ(warnings("Firefox"), 1u);
  escape(kwin, 1999, {"firefox"});
  EXPECT_EQ(warnings("Firefox"), 1u);
  escape(kwin, 2000, {"firefox"});
  EXPECT_EQ(warnings("Firefox"), 2u);
  escape(kwin, 2100, {"kate"});
  EXPECT_EQ(warnings("Kate"), 1u);
  escape(kwin, 2200, {"plasmashell"});
  escape(kwin, 2300, {});
  EXPECT_EQ(warnings("the desktop"), 1u);
  // Another program cannot fill the log or the table.
  for (int i = 0; i < 5; ++i) escape(other, 10'000 + i * 3000, {fmt::format("fake{}", i)});
  EXPECT_EQ(log.matching("took the keyboard").size(), 4u);

  // Old entries go: the table holds only the last window's apps.
  escape(kwin, 60'000, {"konsole"});
  const auto warning = log.matching("Konsole took the keyboard");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_NE(warning[0].find("WARN"), std::string::npos);
  EXPECT_NE(warning[0].find("pupilo_lib::kwin::linux"), std::string::npos);
  app.stop.store(true);
  app.thread.join();
  app.thread = std::thread([] {});
  EXPECT_EQ(app.handler.escape_log_times.size(), 1u);
}

// The service with short pauses, stopped when the test ends.
struct ServiceThread {
  AppState& state;
  std::atomic<bool> running{true};
  std::atomic<int> checks{0};  // how often it asked whether to go on
  std::thread thread;
  explicit ServiceThread(AppState& app, KwinServiceSettings settings = {}) : state(app) {
    settings.retry_every = 10ms;
    settings.serve_wait = 50ms;
    settings.first_pause = 5ms;
    settings.longest_pause = 20ms;
    settings.running = [this] {
      ++checks;
      return running.load();
    };
    thread = std::thread([this, settings] { serve_kwin_front_app(state, settings); });
  }
  ~ServiceThread() { stop(); }
  // Ends the thread; a serve under way ends with its bus.
  void stop() {
    running.store(false);
    if (thread.joinable()) thread.join();
  }
};

// The unique name written into a script file.
std::string script_service(const fs::path& script) {
  const std::string text = test::read_file(script);
  const auto at = text.find("var APP_SERVICE = \"");
  if (at == std::string::npos) return {};
  const auto from = at + 19;
  return text.substr(from, text.find('"', from) - from);
}

TEST(KwinService, ServesItsOwnConnectionWhileAnotherProgramHoldsTheName) {
  PrivateBus bus;
  RuntimeDir run;
  FakeKwin kwin;
  // Another program took the name first and will not give it up.
  auto squatter = open_bus();
  ASSERT_EQ(squatter.request_name("org.pelgra.Pupilo", 4, 5s).value(), 1u);
  LogCapture log;
  AppState state;
  ServiceThread service(state);

  // Warned about, and the script is loaded all the same: it calls the app's own connection.
  const std::string taken = fmt::format(
      "KWin: bus name org.pelgra.Pupilo is taken by process {} (student_tests)", ::getpid());
  ASSERT_TRUE(test::wait_until([&] {
    return !log.matching("KWin: app-in-front script loaded").empty();
  })) << fmt::format("{}", fmt::join(log.lines(), "\n"));
  ASSERT_EQ(log.matching(taken).size(), 1u);
  EXPECT_NE(log.matching(taken)[0].find("WARN"), std::string::npos);
  const fs::path script = run.dir / "pupilo-kwin.js";
  const auto name = state.kwin_service_name.get();
  ASSERT_TRUE(name);
  EXPECT_TRUE(name->starts_with(':'));
  EXPECT_EQ(script_service(script), *name);
  EXPECT_EQ(test::read_file(script), front_app_script(*name));
  EXPECT_EQ(kwin.service_of("pelgra-pupilo"), *name);
  EXPECT_EQ(kwin.calls(),
            (std::vector<std::string>{"unloadScript pelgra-pupilo",
                                      "loadScript " + script.string() + " pelgra-pupilo",
                                      "run /Scripting/Script7", "start"}));

  // KWin's script reaches the app, not the program that holds the name.
  ASSERT_TRUE(kwin.call_from_script("pelgra-pupilo", "ActiveWindow", {"", "gimp"}));
  ASSERT_TRUE(test::wait_until([&] { return state.front_app.get() == "Gimp"; }));
  // Calls from others are answered and change nothing.
  auto other = open_bus();
  EXPECT_TRUE(other.call(app_call("ActiveWindow", {"", "krita"}, "/Pupilo", *name), 5s));
  EXPECT_EQ(state.front_app.get(), "Gimp");

  // Asked again and again with the same owner: one warning. The owner lets go: the name is the
  // app's.
  std::this_thread::sleep_for(100ms);
  squatter = dbus::Connection();
  ASSERT_TRUE(test::wait_until(
      [&] { return !log.matching("KWin: bus name org.pelgra.Pupilo is the app's now").empty(); }));
  EXPECT_EQ(log.matching(taken).size(), 1u);
  auto owner = Message::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "GetNameOwner");
  owner.append(Arg(std::string("org.pelgra.Pupilo")));
  auto owned_by = other.call(owner, 5s);
  ASSERT_TRUE(owned_by);
  EXPECT_EQ(std::get<std::string>(owned_by->args().at(0)), *name);
  // Nothing was loaded again for it.
  EXPECT_EQ(log.matching("KWin: app-in-front script loaded").size(), 1u);
  EXPECT_TRUE(log.matching("cannot tell which app is in front").empty());
}

// Each way the service can fail, one after another: it starts again each time,
// on a new connection whose name goes into the script, and logs each cause once.
// The service keeps trying one address, set before it starts; each bus appears
// there in one step, with its KWin already on it.
TEST(KwinService, StartsAgainAfterEachFailure) {
  RuntimeDir run;
  TempDir nowhere;
  LogCapture log;
  AppState state;
  const fs::path script = run.dir / "pupilo-kwin.js";
  const auto failed = [&](std::string_view why) {
    return log.matching(fmt::format("KWin: cannot tell which app is in front: {}", why)).size();
  };
  const auto loaded = [&] { return log.matching("KWin: app-in-front script loaded").size(); };

  // No session bus yet (as at a login where the bus comes late).
  EnvGuard no_bus{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (nowhere / "bus").string()}};
  // Made later, and gone only once the service's thread has ended.
  std::optional<PrivateBus> bus;
  std::optional<FakeKwin> kwin;
  std::optional<PrivateBus> second;
  std::optional<FakeKwin> second_kwin;
  ServiceThread service(state);
  // Several starts, one warning.
  ASSERT_TRUE(test::wait_until([&] { return service.checks.load() >= 12; }));
  ASSERT_EQ(failed(""), 1u) << fmt::format("{}", fmt::join(log.lines(), "\n"));

  // A bus whose KWin refuses the script, then loads it.
  bus.emplace(PrivateBus::Made::Apart);
  kwin.emplace(FakeKwin::Behaviour{.script_id = std::nullopt}, bus->address());
  bus->appear_at(nowhere / "bus");
  const std::string load = "loadScript " + script.string() + " pelgra-pupilo";
  ASSERT_TRUE(test::wait_until([&] { return kwin->count(load) >= 3; }));
  EXPECT_EQ(failed("KWin did not load the script: refused by the test"), 1u);
  EXPECT_EQ(state.kwin_service_name.get(), std::nullopt);
  kwin->set({});
  ASSERT_TRUE(test::wait_until([&] { return loaded() == 1; }));
  EXPECT_EQ(failed(""), 2u) << fmt::format("{}", fmt::join(log.lines(), "\n"));
  const auto first = state.kwin_service_name.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(script_service(script), *first);
  ASSERT_TRUE(kwin->call_from_script("pelgra-pupilo", "ActiveWindow", {"", "kate"}));
  ASSERT_TRUE(test::wait_until([&] { return state.front_app.get() == "Kate"; }));

  // The connection is lost (the bus went): a new bus and KWin, a new name in the script.
  second.emplace(PrivateBus::Made::Apart);
  second_kwin.emplace(FakeKwin::Behaviour{}, second->address());
  second->appear_at(nowhere / "bus");  // the service's connection stays on the first bus
  kwin.reset();
  bus->stop();
  ASSERT_TRUE(test::wait_until([&] { return loaded() == 2; }, 10s))
      << fmt::format("{}", fmt::join(log.lines(), "\n"));
  const auto again = state.kwin_service_name.get();
  ASSERT_TRUE(again);
  EXPECT_EQ(script_service(script), *again);
  EXPECT_EQ(second_kwin->service_of("pelgra-pupilo"), *again);
  EXPECT_EQ(failed(""), 3u) << fmt::format("{}", fmt::join(log.lines(), "\n"));
  ASSERT_TRUE(second_kwin->call_from_script("pelgra-pupilo", "ActiveWindow", {"", "gimp"}));
  EXPECT_TRUE(test::wait_until([&] { return state.front_app.get() == "Gimp"; }));

  service.stop();
  EXPECT_EQ(state.kwin_service_name.get(), std::nullopt);
}

// A bus that lets the app in and then answers nothing: the name request times
// out, the service starts again, and the cause is logged once. Only this bus
// never answers, so only here is the name's limit short.
TEST(KwinService, StartsAgainWhenTheBusNeverAnswersTheNameRequest) {
  RuntimeDir run;
  LogCapture log;
  AppState state;
  test::SilentBus slow(test::SilentBus::Stuck::AfterHello);
  ServiceThread service(state, {.name_timeout = 200ms});
  ASSERT_TRUE(test::wait_until([&] { return slow.taken() >= 3; }, 10s));
  EXPECT_EQ(log.matching("KWin: cannot tell which app is in front: ").size(), 1u)
      << fmt::format("{}", fmt::join(log.lines(), "\n"));
  EXPECT_EQ(
      log.matching("KWin: cannot tell which app is in front: bus name org.pelgra.Pupilo: ").size(),
      1u);
  service.stop();
  EXPECT_EQ(state.kwin_service_name.get(), std::nullopt);
}

TEST(KwinService, LoadsTheScriptAgainIntoARestartedKwin) {
  PrivateBus bus;
  RuntimeDir run;
  auto kwin = std::make_unique<FakeKwin>();
  LogCapture log;
  AppState state;
  ServiceThread service(state);
  const auto loaded = [&] { return log.matching("KWin: app-in-front script loaded").size(); };
  ASSERT_TRUE(test::wait_until([&] { return loaded() == 1; }));
  const std::string load = "loadScript " + (run.dir / "pupilo-kwin.js").string() + " pelgra-pupilo";

  // KWin goes, and the one that takes its name has none of the app's scripts;
  // it refuses the first tries.
  kwin.reset();
  kwin = std::make_unique<FakeKwin>(FakeKwin::Behaviour{.script_id = std::nullopt});
  ASSERT_TRUE(test::wait_until([&] { return kwin->count(load) >= 2; }));
  EXPECT_EQ(log.matching("KWin: app-in-front script not loaded after KWin restarted").size(), 1u);
  kwin->set({});
  ASSERT_TRUE(test::wait_until([&] { return loaded() == 2; }))
      << fmt::format("{}", fmt::join(log.lines(), "\n"));
  EXPECT_EQ(kwin->count("run /Scripting/Script7"), 1u);

  // The new KWin's script reaches the agent.
  ASSERT_TRUE(kwin->call_from_script("pelgra-pupilo", "ActiveWindow", {"", "kate"}));
  EXPECT_TRUE(test::wait_until([&] { return state.front_app.get() == "Kate"; }));
}

}  // namespace
}  // namespace pupilo

namespace pupilo {
namespace {

TEST(KwinService, WithoutARuntimeFolderNothingIsTakenOrLoaded) {
  test::PrivateBus bus;
  test::FakeKwin kwin;
  test::EnvGuard env{{"XDG_RUNTIME_DIR", std::nullopt}};
  test::LogCapture log;
  AppState state;
  // Started again and again (each start and each pause ask whether to go on), logged once.
  int checks = 0;
  serve_kwin_front_app(
      state, {.first_pause = 1ms, .longest_pause = 1ms, .running = [&] { return ++checks <= 20; }});
  EXPECT_EQ(
      log.matching(
             "KWin: cannot tell which app is in front: no private runtime folder (XDG_RUNTIME_DIR)")
          .size(),
      1u);
  EXPECT_TRUE(kwin.calls().empty());
  auto c = open_bus();
  auto owner = Message::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "NameHasOwner");
  owner.append(Arg(std::string("org.pelgra.Pupilo")));
  EXPECT_EQ(std::get<bool>(c.call(owner, 5s)->args().at(0)), false);
}

}  // namespace
}  // namespace pupilo

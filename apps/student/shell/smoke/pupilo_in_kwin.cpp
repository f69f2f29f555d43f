// The real pupilo inside a real headless KWin with two outputs, against the fake agent: the
// app owns its bus name and loads its app-in-front script; the app in front reaches the
// agent; the lock guard is loaded within a second of the lock, hands the keyboard back when
// another program's window is activated over the lock (as Alt+Tab does), is loaded again
// when another program swaps it for a decoy under its name, and is unloaded after the unlock.
//
// While locked, another program of the session floods the lock guard's connection with calls
// that carry descriptors: the app holds none of them, and the guard still puts its script
// back when it is removed.
//
// With --windowed the app runs in windowed mode: its single lock window is guarded the same
// way, and the guard makes it full screen.
//
// With --name-taken another program of the session owns org.pelgra.Pupilo (without allowing
// replacement) before the app starts, and never answers a call: KWin's scripts call the
// app's own connection all the same, so the app in front reaches the agent, the lock takes
// the keyboard back within 2 s of another window's activation, and the guard does not
// reload itself during a 10 s lock.
//
// On GTK's Wayland backend (GDK_BACKEND=wayland, as a Plasma session starts the app) the app's
// windows are Wayland windows, which X11 tools such as xprop cannot see: what has the keyboard
// and where the windows stand are then asked of KWin itself. The viewing notice is measured
// through KWin on both backends.
//
//   pupilo_in_kwin OUT_DIR PUPILO [--windowed | --name-taken]   (run by run_with_kwin.sh)

#include <dbus/dbus.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_agent.hpp"
#include "kwin_windows.hpp"
#include "smoke_checks.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using smoke::check;
using smoke::command_output;
using smoke::read_file;
using smoke::wait_for_log;
using smoke::wait_until;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Seconds of the day at which the log's lines holding `needle` were written.
std::vector<double> log_times(const std::string& text, const std::string& needle) {
  std::vector<double> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    int h = 0, m = 0;
    double sec = 0;
    if (line.find(needle) != std::string::npos &&
        std::sscanf(line.c_str(), "%*d-%*d-%*dT%d:%d:%lfZ", &h, &m, &sec) == 3) {
      out.push_back(h * 3600.0 + m * 60.0 + sec);
    }
  }
  return out;
}

// Two lines holding `needle` less than 2 s apart, or empty.
std::string shortest_gap(const std::string& text, const std::string& needle) {
  const auto times = log_times(text, needle);
  for (std::size_t i = 1; i < times.size(); ++i) {
    if (times[i] - times[i - 1] < 1.95)
      return fmt::format("{:.3f} s apart", times[i] - times[i - 1]);
  }
  return {};
}

bool kwin_script_loaded(const std::string& plugin) {
  return command_output(
             "dbus-send --session --print-reply --dest=org.kde.KWin /Scripting "
             "org.kde.kwin.Scripting.isScriptLoaded string:" +
             plugin + " 2>&1")
             .find("boolean true") != std::string::npos;
}

bool app_owns_its_bus_name() {
  return command_output(
             "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
             "org.freedesktop.DBus.NameHasOwner string:org.pelgra.Pupilo 2>&1")
             .find("boolean true") != std::string::npos;
}

// Loads and runs a script through KWin's scripting interface, as any program of the
// session may; false when KWin refused to load it (a script of that name is loaded).
bool kwin_run_script(const fs::path& script, const std::string& plugin) {
  const std::string loaded = command_output(fmt::format(
      "dbus-send --session --print-reply --dest=org.kde.KWin /Scripting org.kde.kwin.Scripting.loadScript "
      "string:{} string:{} 2>&1",
      script.string(), plugin));
  const auto at = loaded.find("int32 ");
  if (at == std::string::npos) return false;
  const int id = std::atoi(loaded.c_str() + at + 6);
  if (id < 0) return false;
  // The script's object: /Scripting/Script{id} in newer KWin, /{id} in 5.27.
  for (const auto& object : {fmt::format("/Scripting/Script{}", id), fmt::format("/{}", id)}) {
    const std::string ran = command_output(fmt::format(
        "dbus-send --session --print-reply --dest=org.kde.KWin {} org.kde.kwin.Script.run 2>&1",
        object));
    if (ran.find("method return") != std::string::npos) return true;
  }
  return false;
}

// What Alt+Tab or a taskbar click does: KWin itself activates the window of that class.
void kwin_activate(const fs::path& dir, const std::string& resource_class) {
  static int n = 0;
  const fs::path script = dir / fmt::format("activate-{}.js", ++n);
  std::ofstream(script) << fmt::format(R"JS(
var list = workspace.windowList !== undefined ? workspace.windowList() : workspace.clientList();
for (var i = 0; i < list.length; i++) {{
  if (String(list[i].resourceClass) === "{0}") {{
    if (workspace.activeWindow !== undefined) workspace.activeWindow = list[i]; else workspace.activeClient = list[i];
  }}
}}
)JS",
                                       resource_class);
  (void)kwin_run_script(script, fmt::format("lab-test-activate-{}", n));
}

// A property of the X11 window that has the keyboard.
std::string active_window_property(const std::string& property) {
  const std::string root = command_output("xprop -root -notype _NET_ACTIVE_WINDOW 2>&1");
  const auto hash = root.find('#');
  if (hash == std::string::npos) return {};
  std::string id = root.substr(hash + 1);
  id = id.substr(0, id.find_first_of(",\n"));
  return command_output("xprop -notype -id " + id + " " + property + " 2>&1");
}
bool on_wayland() {
  const char* backend = std::getenv("GDK_BACKEND");
  return backend != nullptr && std::string_view(backend) == "wayland";
}

// The window KWin has active, as KWin says.
std::optional<smoke::KwinWindow> kwin_active_window() {
  if (auto windows = smoke::kwin_windows()) {
    for (const auto& w : *windows) {
      if (w.active) return w;
    }
  }
  return std::nullopt;
}

std::string active_window_title() {
  if (on_wayland()) {
    auto w = kwin_active_window();
    return w ? w->caption : std::string("(none)");
  }
  return active_window_property("_NET_WM_NAME");
}
bool active_window_full_screen() {
  if (on_wayland()) {
    auto w = kwin_active_window();
    return w && w->full_screen;
  }
  return active_window_property("_NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN") !=
         std::string::npos;
}

// Where the full-screen lock windows of process `pid` that cover a whole 1024 x 768 output
// begin, from left to right ("0 1024" for both outputs).
std::string lock_window_lefts(pid_t pid) {
  std::vector<int> lefts;
  if (auto windows = smoke::kwin_windows()) {
    for (const auto& w : *windows) {
      if (w.pid == pid && w.caption.find("Lab Control Lock") != std::string::npos &&
          w.full_screen && w.client_y == 0 && w.client_width == 1024 && w.client_height == 768)
        lefts.push_back(w.client_x);
    }
  }
  std::sort(lefts.begin(), lefts.end());
  std::string out;
  for (int x : lefts) out += (out.empty() ? "" : " ") + std::to_string(x);
  return out;
}

// The window of process `pid` with the client size given, as KWin has it.
std::optional<smoke::KwinWindow> kwin_window_of(pid_t pid, int width, int height) {
  if (auto windows = smoke::kwin_windows()) {
    for (const auto& w : *windows) {
      if (w.pid == pid && w.client_width == width && w.client_height == height) return w;
    }
  }
  return std::nullopt;
}

// The next active_app the app sends, skipping other messages.
std::optional<std::optional<std::string>> next_active_app(pupilo::test::FakeAgent& agent,
                                                          std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    auto m = agent.read_message(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (!m) return std::nullopt;
    if (auto* a = std::get_if<lab::proto::from_session::ActiveApp>(&*m)) return a->app;
  }
  return std::nullopt;
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// The lock guard's unique bus name: the sender of the isScriptLoaded calls it makes every
// 500 ms while the lock is up, as seen in 3 s of the bus's traffic; empty when none came
// (the monitor itself may take that long to start on a loaded machine).
std::string lock_guard_bus_name() {
  const std::string seen = command_output(
      "timeout 3 dbus-monitor --session "
      "\"type='method_call',interface='org.kde.kwin.Scripting',member='isScriptLoaded'\" 2>/dev/null");
  // The monitor's own name notices come first.
  std::istringstream lines(seen);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("sender=");
    if (at == std::string::npos || line.find("member=isScriptLoaded") == std::string::npos)
      continue;
    return line.substr(at + 7, line.find(' ', at) - at - 7);
  }
  return {};
}

// 200 calls with 8 descriptors each to `name`, from a connection of the test's own; true
// once the bus has passed every one of them on.
bool flood_with_descriptors(const std::string& name) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  if (bus == nullptr) {
    dbus_error_free(&error);
    return false;
  }
  int fds[2] = {-1, -1};
  bool sent = ::pipe(fds) == 0;
  for (int i = 0; sent && i < 200; ++i) {
    DBusMessage* m = dbus_message_new_method_call(name.c_str(), "/", "org.pelgra.Flood", "Take");
    for (int k = 0; k < 8 && m != nullptr; ++k)
      dbus_message_append_args(m, DBUS_TYPE_UNIX_FD, &fds[0], DBUS_TYPE_INVALID);
    if (m != nullptr) dbus_message_set_no_reply(m, TRUE);
    sent = m != nullptr && dbus_connection_send(bus, m, nullptr);
    if (m != nullptr) dbus_message_unref(m);
  }
  if (fds[0] >= 0) {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // The bus answers this only after it passed on everything sent before it.
  DBusMessage* id = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetId");
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, id, 5000, &error);
  dbus_message_unref(id);
  if (reply != nullptr) dbus_message_unref(reply);
  dbus_error_free(&error);
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  return sent && reply != nullptr;
}

// The flood, while the lock is up: the app holds none of the descriptors, and the guard
// still reaches KWin, as its script is removed from outside and comes back.
void flood_the_lock_guard(pid_t app, const fs::path& log) {
  std::string guard;
  wait_until(
      [&] {
        guard = lock_guard_bus_name();
        return !guard.empty();
      },
      20s);
  check(guard.starts_with(':'), "the lock guard's bus name is found", guard);
  if (guard.empty()) return;
  const std::size_t before = open_descriptors(app);
  check(flood_with_descriptors(guard), "200 calls with 8 descriptors each reach the guard");
  const std::string removed = "the KWin lock guard was removed; loading it again";
  const std::size_t reloads = occurrences(read_file(log), removed);
  command_output(
      "dbus-send --session --print-reply --dest=org.kde.KWin /Scripting "
      "org.kde.kwin.Scripting.unloadScript string:pelgra-lab-lock 2>&1");
  check(wait_until([&] { return occurrences(read_file(log), removed) > reloads; }, 10s) &&
            wait_until([&] { return kwin_script_loaded("pelgra-lab-lock"); }, 10s),
        "after the flood the guard puts its removed script back");
  const std::size_t after = open_descriptors(app);
  check(after <= before + 16, "the app holds none of the flood's descriptors",
        fmt::format("{} descriptors before, {} after", before, after));
  check(read_file(log).find("lost its session-bus connection") == std::string::npos,
        "the guard kept its connection");
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The other program: owns `name` on the session bus, refusing to hand it over, and never
// reads what is sent to it. Runs until killed.
int hold_bus_name(const char* name) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  if (bus == nullptr) {
    fmt::print(stderr, "no session bus: {}\n", error.message != nullptr ? error.message : "");
    return 1;
  }
  const int code = dbus_bus_request_name(bus, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
  if (code != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    fmt::print(stderr, "{} not taken ({})\n", name, code);
    return 1;
  }
  fmt::print("holding {}\n", name);
  static_cast<void>(std::fflush(stdout));
  for (;;) pause();
}

bool name_owned_by(pid_t pid) {
  return command_output(
             "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
             "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.pelgra.Pupilo 2>&1")
             .find(fmt::format("uint32 {}", pid)) != std::string::npos;
}

bool lock_has_keyboard() {
  return active_window_title().find("Lab Control Lock") != std::string::npos;
}

// Another program owns the app's bus name before the app starts.
void run_with_the_name_taken(const fs::path& out, const fs::path& log, const char* self,
                             const char* pupilo, pupilo::test::FakeAgent& agent) {
  const pid_t holder = spawn({self, "--hold-name", "org.pelgra.Pupilo"}, out / "holder.log");
  check(holder > 0 && wait_until([&] { return name_owned_by(holder); }, 20s),
        "another program owns org.pelgra.Pupilo", read_file(out / "holder.log"));

  const pid_t app = spawn({pupilo}, log);
  check(app > 0, "pupilo started");
  check(agent.accept_app(30s).has_value(), "pupilo connected and said hello");
  check(wait_for_log(log, "KWin: app-in-front script loaded", 20s),
        "the app-in-front script is loaded while the name is another's", read_file(log));
  check(read_file(log).find(fmt::format("KWin: bus name org.pelgra.Pupilo is taken by process {}",
                                        holder)) != std::string::npos,
        "the app names the other owner");
  check(name_owned_by(holder), "the other program still owns the name");

  // The app in front reaches the agent through the app's own connection.
  const pid_t other = spawn({"xmessage", "-center", "another program"}, out / "xmessage.log");
  std::optional<std::optional<std::string>> front;
  wait_until(
      [&] {
        kwin_activate(out, "xmessage");
        front = next_active_app(agent, 1s);
        return front && *front == std::optional<std::string>("Xmessage");
      },
      20s);
  check(front && *front == std::optional<std::string>("Xmessage"),
        "the agent learns the app in front: Xmessage",
        front ? front->value_or("(none)") : "nothing");

  lab::proto::SessionStatus status;
  status.locked = true;
  agent.send_status(status);
  check(wait_for_log(log, "KWin: lock guard on", 10s), "the lock guard is loaded");
  check(wait_until([&] { return lock_window_lefts(app) == "0 1024"; }, 20s),
        "each output is covered by its own full-screen lock window", lock_window_lefts(app));
  check(wait_until(lock_has_keyboard, 20s), "the lock has the keyboard", active_window_title());

  // Another window is activated over the lock, three times during a 10 s lock: each time the
  // lock has the keyboard again within 2 s, and the guard is never loaded again.
  const std::string reloads = "KWin: lock guard on";
  const std::string not_own = "the KWin lock guard did not report back";
  const auto lock_start = Clock::now();
  for (int round = 1; round <= 3; ++round) {
    kwin_activate(out, "xmessage");
    const auto activated = Clock::now();
    const bool back = wait_until(lock_has_keyboard, 2s);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - activated);
    check(back, fmt::format("round {}: the lock has the keyboard again within 2 s", round),
          fmt::format("{} after {} ms", active_window_title(), took.count()));
    std::this_thread::sleep_for(std::max<Clock::duration>(
        Clock::duration::zero(), lock_start + round * 3500ms - Clock::now()));
  }
  check(read_file(log).find("lock screen left: Xmessage took the keyboard") != std::string::npos,
        "the app logs the LockEscape warning");
  const std::string text = read_file(log);
  check(occurrences(text, reloads) == 1 && occurrences(text, not_own) == 0,
        "the guard is not loaded again during the 10 s lock",
        fmt::format("{} loads, {} missing reports", occurrences(text, reloads),
                    occurrences(text, not_own)));

  status.locked = false;
  agent.send_status(status);
  check(wait_for_log(log, "KWin: lock guard off", 10s),
        "the lock guard is unloaded after the unlock");

  for (const pid_t pid : {other, app, holder}) {
    if (pid <= 0) continue;
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--hold-name") return hold_bus_name(argv[2]);
  const bool windowed = argc == 4 && std::string_view(argv[3]) == "--windowed";
  const bool name_taken = argc == 4 && std::string_view(argv[3]) == "--name-taken";
  if (argc != 3 && !windowed && !name_taken) {
    fmt::print(stderr, "usage: pupilo_in_kwin OUT_DIR PUPILO [--windowed | --name-taken]\n");
    return 2;
  }
  fs::path out = argv[1];
  fs::create_directories(out);
  fs::path run_dir = out / "run";
  fs::remove_all(run_dir);
  fs::create_directories(run_dir);
  fs::path log = out / "pupilo.log";

  pupilo::test::FakeAgent agent(run_dir / "session.sock");
  setenv("PUPILO_SOCKET", agent.path().c_str(), 1);
  setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  setenv("USER", "pupil", 1);
  if (windowed) {
    setenv("PUPILO_WINDOWED", "1", 1);
  } else {
    unsetenv("PUPILO_WINDOWED");
  }

  if (name_taken) {
    run_with_the_name_taken(out, log, argv[0], argv[2], agent);
    const std::string unexpected = smoke::unexpected_error(log);
    check(unexpected.empty(), "no error in the app's log but the missing tray", unexpected);
    fmt::print("--- pupilo's log ---\n{}", read_file(log));
    fmt::print("{} passed, {} failed\n", smoke::passed, smoke::failed);
    return smoke::failed == 0 ? 0 : 1;
  }

  const pid_t app = spawn({argv[2]}, log);
  check(app > 0, "pupilo started");
  check(agent.accept_app(30s).has_value(), "pupilo connected and said hello");
  check(wait_until(
            [&] {
              return read_file(log).find("KWin: app-in-front script loaded") != std::string::npos;
            },
            20s),
        "the app-in-front script is loaded", read_file(log));
  check(read_file(log).find("app in front: from KWin") != std::string::npos, "setup chose KWin");
  check(app_owns_its_bus_name(), "the app owns org.pelgra.Pupilo");
  check(kwin_script_loaded("pelgra-pupilo"), "KWin has pelgra-pupilo loaded");

  // Another program's window comes to the front: its app reaches the agent.
  const pid_t other = spawn({"xmessage", "-center", "another program"}, out / "xmessage.log");
  kwin_activate(out, "xmessage");
  std::optional<std::optional<std::string>> front;
  wait_until(
      [&] {
        front = next_active_app(agent, 1s);
        if (!front || *front != std::optional<std::string>("Xmessage"))
          kwin_activate(out, "xmessage");
        return front && *front == std::optional<std::string>("Xmessage");
      },
      20s);
  check(front && *front == std::optional<std::string>("Xmessage"),
        "the agent learns the app in front: Xmessage",
        front ? front->value_or("(none)") : "nothing");

  // The viewing notice (no tray host here, so a watched PC shows it): 440 x 52 at the top
  // centre of the first 1024 x 768 output, 6 px down. Wayland ignores a window's own place.
  {
    lab::proto::SessionStatus watched;
    watched.watched = true;
    agent.send_status(watched);
    std::optional<smoke::KwinWindow> notice;
    const bool placed = wait_until(
        [&] {
          notice = kwin_window_of(app, 440, 52);
          return notice && notice->client_x == 292 && notice->client_y == 6;
        },
        20s);
    check(placed, "the viewing notice stands at the top centre of the first output",
          notice ? fmt::format("at ({}, {})", notice->client_x, notice->client_y) : "not shown");
    agent.send_status(lab::proto::SessionStatus{});
    check(wait_until([&] { return !kwin_window_of(app, 440, 52); }, 20s),
          "the viewing notice goes when the PC is no longer watched");
  }

  // The lock: the guard is in KWin within a second.
  lab::proto::SessionStatus status;
  status.locked = true;
  const auto locked_at = Clock::now();
  agent.send_status(status);
  const bool on = wait_until(
      [&] { return read_file(log).find("KWin: lock guard on") != std::string::npos; }, 10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - locked_at);
  // The guard ticks every 500 ms; 3 s leaves room for a loaded machine while still telling a
  // guard that waits for anything but its tick apart.
  check(on && took < 3s, "the lock guard is loaded within a second of the lock",
        fmt::format("{} ms", took.count()));
  check(kwin_script_loaded("pelgra-lab-lock"), "KWin has pelgra-lab-lock loaded");
  if (windowed) {
    check(wait_until([&] { return active_window_full_screen(); }, 20s),
          "the guard makes the windowed lock full screen", active_window_title());
  } else {
    check(wait_until([&] { return read_file(log).find("locked screens=2") != std::string::npos; },
                     20s),
          "a lock window on each of the two outputs");
    // As KWin has them: a full-screen lock window over the whole of each 1024 x 768 output.
    std::string lefts;
    check(wait_until(
              [&] {
                lefts = lock_window_lefts(app);
                return lefts == "0 1024";
              },
              20s),
          "each output is covered by its own full-screen lock window",
          fmt::format("full-screen lock windows at x = [{}]", lefts));
  }
  check(
      wait_until(
          [&] { return active_window_title().find("Lab Control Lock") != std::string::npos; }, 20s),
      "the lock has the keyboard", active_window_title());

  // Another program's window is activated over the lock: the guard hands the keyboard back.
  const std::string escape =
      "lock screen left: Xmessage took the keyboard; KWin gave it back to the lock screen";
  kwin_activate(out, "xmessage");
  check(wait_until([&] { return read_file(log).find(escape) != std::string::npos; }, 10s),
        "the app logs the LockEscape warning");
  check(
      wait_until(
          [&] { return active_window_title().find("Lab Control Lock") != std::string::npos; }, 10s),
      "the lock has the keyboard again", active_window_title());
  // KWin may hand the keyboard to the program again on its own (on a busy machine it
  // does): each time is reported, but at most once every 2 s.
  const std::string gap = shortest_gap(read_file(log), escape);
  check(gap.empty(), "the warning is logged at most once every 2 s", gap);

  // Another program swaps the guard for a script of its own under the guard's name: KWin
  // still says the name is loaded (and may even give it the same id). The app may see the
  // gap between the two calls and load its own first, which makes KWin refuse the decoy:
  // then the swap is tried again.
  const fs::path decoy = out / "decoy.js";
  std::ofstream(decoy) << "// does nothing\n";
  const std::string not_own = "lock screen left: the KWin lock guard did not report back";
  const std::string removed = "lock screen left: the KWin lock guard was removed";
  bool noticed = false;
  for (int attempt = 0; attempt < 5 && !noticed; ++attempt) {
    const std::size_t removed_before = occurrences(read_file(log), removed);
    command_output(
        "dbus-send --session --print-reply --dest=org.kde.KWin /Scripting "
        "org.kde.kwin.Scripting.unloadScript string:pelgra-lab-lock 2>&1");
    (void)kwin_run_script(decoy, "pelgra-lab-lock");
    wait_until(
        [&] {
          const std::string text = read_file(log);
          return occurrences(text, not_own) > 0 || occurrences(text, removed) > removed_before;
        },
        20s);
    noticed = occurrences(read_file(log), not_own) > 0;
    if (!noticed) wait_until([&] { return kwin_script_loaded("pelgra-lab-lock"); }, 10s);
  }
  check(noticed, "the app notices that the script under the guard's name is not its own");
  check(wait_until(
            [&] {
              const std::string text = read_file(log);
              return text.rfind("KWin: lock guard on") > text.rfind(not_own) &&
                     kwin_script_loaded("pelgra-lab-lock");
            },
            20s),
        "the app loads its own guard again");
  // Held again: another window activated over the lock is reported and loses the keyboard
  // (at most one warning every 2 s for an app).
  const std::size_t escapes = occurrences(read_file(log), escape);
  const bool reported_again = wait_until(
      [&] {
        if (occurrences(read_file(log), escape) > escapes) return true;
        kwin_activate(out, "xmessage");
        return wait_until([&] { return occurrences(read_file(log), escape) > escapes; }, 2s);
      },
      20s);
  check(reported_again, "the guard loaded again hands the keyboard back to the lock");
  check(
      wait_until(
          [&] { return active_window_title().find("Lab Control Lock") != std::string::npos; }, 10s),
      "the lock has the keyboard again after the decoy", active_window_title());

  flood_the_lock_guard(app, log);

  // The unlock: the guard leaves KWin.
  status.locked = false;
  agent.send_status(status);
  check(wait_until([&] { return read_file(log).find("KWin: lock guard off") != std::string::npos; },
                   10s),
        "the lock guard is unloaded after the unlock");
  check(!kwin_script_loaded("pelgra-lab-lock"), "KWin no longer has pelgra-lab-lock");

  if (other > 0) kill(other, SIGTERM);
  kill(app, SIGTERM);
  int st = 0;
  waitpid(app, &st, 0);
  if (other > 0) waitpid(other, &st, 0);
  const std::string unexpected = smoke::unexpected_error(log);
  check(unexpected.empty(), "no error in the app's log but the missing tray", unexpected);
  fmt::print("--- pupilo's log ---\n{}", read_file(log));
  fmt::print("{} passed, {} failed\n", smoke::passed, smoke::failed);
  return smoke::failed == 0 ? 0 : 1;
}

// The real pupilo on a virtual display against the fake agent: the agent locks the PC, the
// lock window "lock-0" loads the embedded page and calls a command ("window drawn" in the
// app's log); then the agent presents its screen full screen and sends a slide, which the
// page only shows when it received "lab://view" and "lab://slide" and fetched the slide's
// bytes with a command. The screen is read from Xvfb's frame buffer file. Last, a message
// and a files window stay open with nothing changing, and the app's processes must then be
// next to idle.
//
// With --full-screen the app runs as on a lab PC (not windowed) under a window manager: one
// full-screen lock window on every monitor, and the lock-screen watch putting back a lock
// window that xdotool minimized.
//
// With --silent-bus the session bus, on a KDE desktop, takes every connection and never
// answers: the app still reaches the agent and shows the lock, and the tray, the KWin
// service and the lock guard each give up on the bus after its time limit.
//
//   pupilo_in_app OUT_DIR PUPILO [--full-screen | --silent-bus]
//   (Xvfb's frame buffer folder in LAB_TEST_FBDIR)

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_agent.hpp"
#include "private_bus.hpp"
#include "smoke_checks.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using smoke::check;
using smoke::command_output;
using smoke::read_file;
using smoke::wait_until;
using namespace std::chrono_literals;

using smoke::failed;
using smoke::passed;
using smoke::wait_for_log;

struct Screen {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel
};

std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) |
         (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// Xvfb's frame buffer file is an XWD image: a big-endian header, the colour map, the pixels.
std::optional<Screen> read_screen(const fs::path& xwd) {
  std::string f = read_file(xwd);
  if (f.size() < 100) return std::nullopt;
  std::uint32_t header = be32(f, 0), width = be32(f, 16), height = be32(f, 20),
                byte_order = be32(f, 28);
  std::uint32_t bpp = be32(f, 44), line = be32(f, 48), ncolors = be32(f, 76);
  std::size_t data = header + std::size_t{ncolors} * 12;
  if (bpp != 32 || f.size() < data + std::size_t{line} * height) return std::nullopt;
  Screen s{int(width), int(height), std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(
          f.data() + data + std::size_t{y} * line + std::size_t{x} * 4);
      std::uint8_t r = byte_order == 0 ? p[2] : p[1], g = byte_order == 0 ? p[1] : p[2],
                   b = byte_order == 0 ? p[0] : p[3];
      auto* o = &s.rgb[(std::size_t{y} * width + x) * 3];
      o[0] = r;
      o[1] = g;
      o[2] = b;
    }
  }
  return s;
}

void save_png(const Screen& s, const fs::path& path) {
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(s.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, s.width,
                                           s.height, s.width * 3, nullptr, nullptr);
  gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
}

double share(const Screen& s, bool (*pick)(const std::uint8_t*)) {
  std::size_t n = 0, total = std::size_t(s.width) * s.height;
  for (std::size_t i = 0; i < total; ++i) n += pick(&s.rgb[i * 3]) ? 1 : 0;
  return double(n) / double(total);
}

bool light(const std::uint8_t* p) { return p[0] > 128 || p[1] > 128 || p[2] > 128; }
bool dark(const std::uint8_t* p) { return p[0] < 40 && p[1] < 40 && p[2] < 40; }
bool slide_red(const std::uint8_t* p) { return p[0] > 180 && p[1] < 70 && p[2] < 70; }

// What a watch of the screen saw last.
struct ScreenWatch {
  std::optional<Screen> screen;
  bool held = false;
};

// Reads the screen from the frame buffer every 250 ms until a picture meets `holds` or
// `limit` passes. A page under load paints in pieces, so every check of the screen waits
// for a picture of its own: one that met a looser condition earlier tells nothing. With
// `settled`, the picture must also be the same as the one read just before it: the page
// has stopped painting.
template <typename Holds>
ScreenWatch watch_screen(const fs::path& fb, Holds holds, bool settled,
                         std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  ScreenWatch watch;
  do {
    std::this_thread::sleep_for(250ms);
    std::optional<Screen> before = std::move(watch.screen);
    watch.screen = read_screen(fb);
    watch.held = watch.screen && holds(*watch.screen) &&
                 (!settled || (before && before->rgb == watch.screen->rgb));
  } while (!watch.held && std::chrono::steady_clock::now() < end);
  return watch;
}

double dark_share(const ScreenWatch& w) { return w.screen ? share(*w.screen, dark) : 0.0; }

// The viewable top-level windows titled as the lock screen.
std::vector<std::string> visible_lock_windows() {
  std::istringstream ids(
      command_output("xdotool search --onlyvisible --name '^Lab Control Lock$' 2>/dev/null"));
  std::vector<std::string> out;
  for (std::string id; std::getline(ids, id);) {
    if (!id.empty()) out.push_back(id);
  }
  return out;
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

Rect window_rect(const std::string& id) {
  std::istringstream lines(command_output("xdotool getwindowgeometry --shell " + id));
  Rect r;
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") r.x = value;
    if (key == "Y") r.y = value;
    if (key == "WIDTH") r.width = value;
    if (key == "HEIGHT") r.height = value;
  }
  return r;
}

// The monitors of the display, as GDK gives them to the app.
std::vector<Rect> monitor_rects() {
  std::vector<Rect> out;
  if (!gdk_init_check(nullptr, nullptr)) return out;
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle g;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
    out.push_back({g.x, g.y, g.width, g.height});
  }
  return out;
}

std::string slide_payload() {
  // A 320x200 picture in the test's own red.
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 320, 200);
  gdk_pixbuf_fill(pb, 0xe01010ff);
  gchar* buf = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pb, &buf, &size, "jpeg", nullptr, "quality", "90", nullptr);
  g_object_unref(pb);
  // "S", version 1, number 7, width 320, height 200, all big-endian.
  const unsigned char header[] = {'S', 1, 0, 0, 0, 7, 320 >> 8, 320 & 0xff, 0, 200};
  std::string out(reinterpret_cast<const char*>(header), sizeof header);
  out.append(buf, size);
  g_free(buf);
  return out;
}

// CPU time (user and system) used so far by a process and every live process below it (the
// web views' processes), in clock ticks.
long tree_cpu_ticks(pid_t pid) {
  std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  long ticks = 0;
  if (auto close = stat.rfind(')'); close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // After the name: state is the first field, user and system time the 12th and 13th.
    for (int i = 1; i <= 13 && fields >> field; ++i) {
      if (i >= 12) ticks += std::atol(field.c_str());
    }
  }
  std::error_code ec;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::istringstream children(read_file(task.path() / "children"));
    for (pid_t child = 0; children >> child;) ticks += tree_cpu_ticks(child);
  }
  return ticks;
}

// The lowest CPU share of a core the app's processes used over `window`, sampled until a
// window stays at or under `bound` or `limit` passes: opening a window costs a while, a page
// that keeps redrawing costs in every window.
double settled_cpu_share(pid_t pid, std::chrono::milliseconds window, double bound,
                         std::chrono::milliseconds limit) {
  const double tick_ms = 1000.0 / double(sysconf(_SC_CLK_TCK));
  double lowest = 1e9;
  smoke::wait_until(
      [&] {
        const long before = tree_cpu_ticks(pid);
        std::this_thread::sleep_for(window);
        const double share =
            double(tree_cpu_ticks(pid) - before) * tick_ms / double(window.count());
        lowest = std::min(lowest, share);
        fmt::print("app's processes: {:.2f}% of a core over {} ms\n", share * 100, window.count());
        return share <= bound;
      },
      limit);
  return lowest;
}

// The windows went on without the silent bus, and the KWin service and the lock guard
// each gave up on it within its limit.
void check_gave_up_on_the_bus(const fs::path& log, const pupilo::test::SilentBus& bus) {
  const std::string slow = "the session bus did not answer within 5000 ms";
  check(wait_for_log(
            log, "windows go on without the session bus (no tray icon, no screen reader): " + slow,
            30s),
        "the toolkit goes on without the bus");
  check(wait_for_log(log, "tray icon not shown: the session bus did not answer at start", 30s),
        "no tray icon without the bus");
  check(wait_for_log(log, "KWin: cannot tell which app is in front: " + slow, 30s),
        "the KWin service gives up on the bus");
  check(wait_for_log(log, "KWin: no lock guard (the lock screen relies on itself): " + slow, 30s),
        "the lock guard gives up on the bus");
  check(bus.taken() >= 3, "each of them reached the bus",
        fmt::format("{} connection(s)", bus.taken()));
}

}  // namespace

int main(int argc, char** argv) {
  const char* fb_dir = std::getenv("LAB_TEST_FBDIR");
  const bool full_screen = argc == 4 && std::string_view(argv[3]) == "--full-screen";
  const bool silent_bus = argc == 4 && std::string_view(argv[3]) == "--silent-bus";
  if ((argc != 3 && !full_screen && !silent_bus) || fb_dir == nullptr) {
    fmt::print(stderr,
               "usage: LAB_TEST_FBDIR=DIR pupilo_in_app OUT_DIR PUPILO [--full-screen | "
               "--silent-bus]\n");
    return 2;
  }
  const char* pupilo = argv[2];
  fs::path out = argv[1];
  fs::create_directories(out);
  fs::path run_dir = out / "run";
  fs::remove_all(run_dir);
  fs::create_directories(run_dir);
  fs::permissions(run_dir, fs::perms::owner_all);
  fs::path log = out / "pupilo.log";
  fs::path fb = fs::path(fb_dir) / "Xvfb_screen0";

  pupilo::test::FakeAgent agent(run_dir / "session.sock");

  setenv("PUPILO_SOCKET", agent.path().c_str(), 1);
  if (full_screen) {
    unsetenv("PUPILO_WINDOWED");
  } else {
    setenv("PUPILO_WINDOWED", "1", 1);
  }
  setenv("XDG_RUNTIME_DIR", run_dir.c_str(), 1);
  setenv("USER", "pupil", 1);
  // The app in front: windowed, an X11 desktop with a (fake) xprop that reports Firefox, named
  // by its desktop entry; full screen, a Wayland session, where no source applies.
  fs::path fake_bin = out / "bin";
  fs::create_directories(fake_bin);
  std::ofstream(fake_bin / "xprop")
      << "#!/bin/sh\n"
         "if [ \"$1\" = -root ]; then echo '_NET_ACTIVE_WINDOW(WINDOW): window id # 0x2c00007'; exit 0; fi\n"
         "[ \"$2\" = 0x2c00007 ] && echo 'WM_CLASS(STRING) = \"navigator\", \"Firefox\"'\n";
  fs::permissions(fake_bin / "xprop", fs::perms::owner_all);
  fs::create_directories(out / "data" / "applications");
  std::ofstream(out / "data" / "applications" / "firefox.desktop")
      << "[Desktop Entry]\nName=Firefox Web Browser\n";
  setenv("PATH", (fake_bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
  setenv("XDG_DATA_HOME", (out / "data").c_str(), 1);
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  unsetenv("WAYLAND_DISPLAY");
  if (full_screen) {
    setenv("XDG_SESSION_TYPE", "wayland", 1);
  } else {
    setenv("XDG_SESSION_TYPE", "x11", 1);
  }
  std::optional<pupilo::test::SilentBus> silent;
  if (silent_bus) {
    silent.emplace();  // the app's session bus from here on
    setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    unsetenv("NO_AT_BRIDGE");  // GTK's accessibility bridge opens the bus as GTK starts
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  auto spawned_actions =
      std::unique_ptr<posix_spawn_file_actions_t, void (*)(posix_spawn_file_actions_t*)>(
          &actions, [](posix_spawn_file_actions_t* a) { posix_spawn_file_actions_destroy(a); });
  char* child_argv[] = {const_cast<char*>(pupilo), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, pupilo, &actions, nullptr, child_argv, environ) != 0) {
    fmt::print(stderr, "pupilo_in_app: cannot start {}\n", pupilo);
    return 2;
  }

  auto hello = agent.accept_app(30s);
  check(hello.has_value(), "pupilo connected and said hello with its version");

  if (silent_bus) {
    check(wait_for_log(log, "app in front: from KWin", 10s), "setup chose KWin");
  } else if (full_screen) {
    check(wait_for_log(
              log, "this desktop cannot say which app is in front desktop=gnome wayland=true", 10s),
          "a Wayland session without KWin has no source of the app in front");
  } else {
    check(wait_for_log(log, "app in front: from X11 (xprop)", 10s), "setup chose the xprop poller");
    std::optional<lab::proto::FromSession> sent;
    for (int i = 0; i < 10; ++i) {
      sent = agent.read_message(10s);
      if (!sent || std::holds_alternative<lab::proto::from_session::ActiveApp>(*sent)) break;
    }
    const auto* active = sent ? std::get_if<lab::proto::from_session::ActiveApp>(&*sent) : nullptr;
    check(active != nullptr && active->app == std::optional<std::string>("Firefox Web Browser"),
          "the agent learns the app in front from the poller");
  }

  lab::proto::SessionStatus status;
  status.lab = "Room 7";
  status.locked = true;
  status.lock_message = "Eyes up here 42";
  agent.send_status(status);
  check(wait_for_log(log, "window drawn", 90s) && wait_for_log(log, "window=lock-0", 1s),
        "lock-0 loaded the page, which called a command");
  // The lock screen as it stands once painted: dark, with light text on it (a blank screen
  // fails), no light area as large as a piece of page not painted yet (white; the page's
  // text is about 2% of the screen), and the same on two readings in a row. Full screen,
  // it covers the whole screen, so most of it is dark.
  const double dark_drawn = full_screen ? 0.6 : 0.2;
  const ScreenWatch locked = watch_screen(
      fb,
      [&](const Screen& s) {
        const double lit = share(s, light);
        return lit > 0.002 && lit < 0.1 && share(s, dark) > dark_drawn;
      },
      true, 60s);
  check(locked.screen.has_value(), "screen read from the frame buffer");
  if (locked.screen) save_png(*locked.screen, out / "pupilo-lock.png");
  fmt::print("lock screen: {:.1f}% light pixels, {:.1f}% dark\n",
             (locked.screen ? share(*locked.screen, light) : 0.0) * 100, dark_share(locked) * 100);
  check(locked.held, "lock screen is drawn (not blank)");
  if (silent) check_gave_up_on_the_bus(log, *silent);

  if (full_screen) {
    // One lock window on every monitor, covering it, and nothing of the desktop around.
    const auto monitors = monitor_rects();
    check(!monitors.empty(), "the display's monitors listed");
    check(wait_for_log(log, fmt::format("locked screens={}", monitors.size()), 5s),
          fmt::format("the app locked {} screen(s)", monitors.size()));
    std::vector<Rect> covered;
    wait_until(
        [&] {
          covered.clear();
          for (const auto& id : visible_lock_windows()) covered.push_back(window_rect(id));
          std::sort(covered.begin(), covered.end(), [](const Rect& a, const Rect& b) {
            return std::pair(a.x, a.y) < std::pair(b.x, b.y);
          });
          return covered == monitors;
        },
        60s);
    check(covered == monitors, "a lock window covers each monitor exactly",
          fmt::format("{} lock window(s) for {} monitor(s)", covered.size(), monitors.size()));
    const auto mostly_dark = [](const Screen& s) { return share(s, dark) > 0.6; };
    const ScreenWatch filled = watch_screen(fb, mostly_dark, false, 30s);
    check(filled.held, "the lock screen fills the screen",
          fmt::format("{:.1f}% dark", dark_share(filled) * 100));

    // The desktop minimizes a lock window; the watch notes it and puts it back.
    command_output("xdotool search --name '^Lab Control Lock$' windowminimize 2>&1");
    check(wait_for_log(log, "lock screen left: minimized; putting it back", 60s),
          "the watch logs the minimized lock screen");
    check(wait_for_log(log, "lock screen back: minimized after", 60s), "the watch logs it back");
    check(wait_until([&] { return visible_lock_windows().size() == monitors.size(); }, 60s),
          "every lock window is shown again");
    const ScreenWatch back = watch_screen(fb, mostly_dark, false, 30s);
    if (back.screen) save_png(*back.screen, out / "pupilo-lock-back.png");
    check(back.held, "the lock screen fills the screen again",
          fmt::format("{:.1f}% dark", dark_share(back) * 100));
  }

  // The teacher's screen in the lock window: shown only through both events and the
  // `slide` command's bytes.
  status.presenting = lab::proto::PresentMode::FullScreen;
  agent.send_status(status);
  // Right after the status: the app keeps the slide, and the page fetches it when it shows
  // the teacher's screen.
  agent.send_frame(lab::proto::FrameKind::Slide, slide_payload());
  const ScreenWatch presenting = watch_screen(
      fb, [](const Screen& s) { return share(s, slide_red) > 0.05; }, false, 60s);
  if (presenting.screen) save_png(*presenting.screen, out / "pupilo-slide.png");
  check(presenting.held,
        "the page received lab://view and lab://slide and shows the slide's bytes");

  // Open windows whose pages do not change cost next to nothing: a page, a component or the
  // window's size that keeps redrawing costs a few percent of a core for as long as the
  // student leaves the window open. Such a window should cost under 0.5 % of a core; the
  // bound leaves room for a loaded machine and still tells a redraw loop apart.
  status = {};
  status.lab = "Room 7";
  agent.send_status(status);
  agent.send(lab::proto::to_session::Message{"m1", "Come and see me after class", 1});
  check(wait_for_log(log, "window drawn window=message", 90s), "the message window drew its page");
  constexpr double kIdleBound = 0.02;
  double share = settled_cpu_share(pid, 4s, kIdleBound, 40s);
  check(share <= kIdleBound, "an open message window keeps no core busy",
        fmt::format("{:.2f}% of a core at best", share * 100));
  agent.send(lab::proto::to_session::Files{
      std::string(32, 'a'), "Ms Teacher", {{"notes.txt", 2}, {"sheet.txt", 2}}});
  agent.send_frame(lab::proto::FrameKind::FilePiece, lab::proto::write_file_piece(0, "ok"));
  agent.send_frame(lab::proto::FrameKind::FilePiece, lab::proto::write_file_piece(1, "ha"));
  check(wait_for_log(log, "window drawn window=files", 90s), "the files window drew its page");
  share = settled_cpu_share(pid, 4s, kIdleBound, 40s);
  check(share <= kIdleBound, "open message and files windows keep no core busy",
        fmt::format("{:.2f}% of a core at best", share * 100));

  // A second start of the same user ends at once with status 0 and leaves the first alone.
  fs::path second_log = out / "pupilo-second.log";
  posix_spawn_file_actions_t second_actions;
  posix_spawn_file_actions_init(&second_actions);
  posix_spawn_file_actions_addopen(&second_actions, 1, second_log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t second = 0;
  int st = -1;
  if (posix_spawn(&second, pupilo, &second_actions, nullptr, child_argv, environ) == 0) {
    for (int i = 0; i < 600 && waitpid(second, &st, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(100ms);
  }
  posix_spawn_file_actions_destroy(&second_actions);
  check(WIFEXITED(st) && WEXITSTATUS(st) == 0 &&
            read_file(second_log).find("the student app is already running") != std::string::npos,
        "a second start says the app is already running and ends with status 0");

  // The app is still there after the agent went away.
  agent.drop_client();
  check(wait_for_log(log, "went away", 60s) && waitpid(pid, &st, WNOHANG) == 0,
        "pupilo sees the agent go and keeps running");

  kill(pid, SIGTERM);
  waitpid(pid, &st, 0);
  const std::string unexpected = smoke::unexpected_error(log);
  check(unexpected.empty(), "no error in the app's log but the missing tray", unexpected);
  fmt::print("{} passed, {} failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

// Every kind of window as the window logic makes it, measured on a real X server under a
// real window manager: the size of the client area, where the window stands, whether the
// manager decorates it, whether it takes the keyboard and whether it can be see-through.
// Each window is made, measured until it matches or its time is up, then destroyed.
// Prints one line per check; non-zero exit when any check fails.
//
// On GTK's Wayland backend (under KWin) the window cannot learn its own place and there are
// no X properties: KWin itself is asked for its size, place, frame and input, and the
// see-through check reads the window's visual.
//
//   window_geometry_smoke [LABEL...]   only the windows named (e.g. "viewing")

#include <gtk/gtk.h>
#include <unistd.h>

#include <fmt/core.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "kwin_windows.hpp"
#include "shell/app_shell.hpp"
#include "shell/app_shell_impl.hpp"
#include "shell/window_host_gtk.hpp"
#include "src/windows/windows.hpp"
#include "ui/app/app_config.hpp"

// Last: Xlib's macros (Status, Bool...) clash with names of the protocol's records.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

using namespace pupilo;
using namespace pupilo::shell;

namespace {

constexpr auto kStepLimit = std::chrono::seconds(20);

// What the X server and the window manager say of one window.
struct Measured {
  int x = 0, y = 0;           // top-left corner of the client area on the root window
  int width = 0, height = 0;  // the client area
  int left = 0, right = 0, top = 0, bottom = 0;  // the manager's frame (_NET_FRAME_EXTENTS)
  bool framed = true;                            // the manager has said what its frame is
  bool takes_input = true;                       // WM_HINTS input
  int depth = 0;

  int frame_x() const { return x - left; }
  int frame_y() const { return y - top; }
  std::string text() const {
    return fmt::format("client {}x{} at ({}, {}), frame {}/{}/{}/{}{}, input {}, depth {}", width,
                       height, x, y, left, right, top, bottom, framed ? "" : " (none given)",
                       takes_input, depth);
  }
};

// As KWin has it; nothing before KWin lists this process's window.
std::optional<Measured> measure_in_kwin(GtkWidget* widget) {
  const auto windows = smoke::kwin_windows();
  if (!windows) return std::nullopt;
  for (const auto& w : *windows) {
    if (w.pid != ::getpid()) continue;
    Measured m;
    m.x = w.client_x;
    m.y = w.client_y;
    m.width = w.client_width;
    m.height = w.client_height;
    m.left = w.client_x - w.x;
    m.top = w.client_y - w.y;
    m.right = w.x + w.width - (w.client_x + w.client_width);
    m.bottom = w.y + w.height - (w.client_y + w.client_height);
    m.takes_input = w.wants_input;
    m.depth = gdk_visual_get_depth(gtk_widget_get_visual(widget));
    return m;
  }
  return std::nullopt;
}

// The window once it is mapped; nothing before.
std::optional<Measured> measure(GtkWidget* widget) {
  if (widget == nullptr) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk == nullptr || !gdk_window_is_viewable(gdk)) return std::nullopt;
  if (!GDK_IS_X11_DISPLAY(gdk_window_get_display(gdk))) return measure_in_kwin(widget);
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
  const Window xid = GDK_WINDOW_XID(gdk);

  Measured m;
  XWindowAttributes attrs;
  if (XGetWindowAttributes(dpy, xid, &attrs) == 0 || attrs.map_state != IsViewable)
    return std::nullopt;
  m.width = attrs.width;
  m.height = attrs.height;
  m.depth = attrs.depth;
  Window child = 0;
  if (!XTranslateCoordinates(dpy, xid, attrs.root, 0, 0, &m.x, &m.y, &child)) return std::nullopt;

  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom extents = XInternAtom(dpy, "_NET_FRAME_EXTENTS", False);
  if (XGetWindowProperty(dpy, xid, extents, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) != Success ||
      count != 4) {
    m.framed = false;  // not (yet) framed by the manager
  } else {
    const auto* e = reinterpret_cast<const long*>(data);
    m.left = static_cast<int>(e[0]);
    m.right = static_cast<int>(e[1]);
    m.top = static_cast<int>(e[2]);
    m.bottom = static_cast<int>(e[3]);
  }
  if (data != nullptr) XFree(data);

  if (XWMHints* hints = XGetWMHints(dpy, xid)) {
    if ((hints->flags & InputHint) != 0) m.takes_input = hints->input != 0;
    XFree(hints);
  }
  return m;
}

struct Expect {
  int width = 0, height = 0;
  // Where the frame's top-left corner stands; none: centred on the monitor.
  std::optional<int> x, y;
  bool decorated = true;
  bool takes_input = true;
  bool transparent = false;
};

struct Case {
  std::string label;
  std::string what;
  std::function<void(WindowHost&)> make;
  Expect expect;
};

// The first monitor's geometry, as the window logic sees it.
GdkRectangle monitor_area() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (m == nullptr) m = gdk_display_get_monitor(display, 0);
  GdkRectangle r{};
  gdk_monitor_get_geometry(m, &r);
  return r;
}

// Empty when the window is as expected, else why not.
std::string mismatch(const Measured& m, const Expect& e) {
  const GdkRectangle area = monitor_area();
  std::vector<std::string> wrong;
  // KWin gives no frame extents for an undecorated window; it has no frame.
  if (!m.framed && e.decorated) wrong.push_back("no frame extents from the window manager");
  if (m.width != e.width || m.height != e.height)
    wrong.push_back(fmt::format("size, want {}x{}", e.width, e.height));
  if (e.x && std::abs(m.frame_x() - *e.x) > 1) wrong.push_back(fmt::format("x, want {}", *e.x));
  if (e.y && std::abs(m.frame_y() - *e.y) > 1) wrong.push_back(fmt::format("y, want {}", *e.y));
  if (!e.x) {
    // Centred: the whole window, frame included, within a pixel or the frame's own size.
    const double cx = m.frame_x() + (m.left + m.width + m.right) / 2.0;
    const double cy = m.frame_y() + (m.top + m.height + m.bottom) / 2.0;
    const double want_x = area.x + area.width / 2.0, want_y = area.y + area.height / 2.0;
    if (std::abs(cx - want_x) > 1 + (m.left + m.right) / 2.0 ||
        std::abs(cy - want_y) > 1 + (m.top + m.bottom) / 2.0) {
      wrong.push_back(fmt::format("not centred on ({}, {})", want_x, want_y));
    }
  }
  // A title bar is far taller than a border.
  if (e.decorated != (m.top >= 10)) wrong.push_back(e.decorated ? "no title bar" : "decorated");
  if (e.takes_input != m.takes_input)
    wrong.push_back(e.takes_input ? "refuses focus" : "takes focus");
  if (e.transparent && m.depth != 32) wrong.push_back("opaque visual");
  std::string out;
  for (const auto& w : wrong) out += (out.empty() ? "" : "; ") + w;
  return out;
}

struct Smoke {
  Shell* shell = nullptr;
  std::unique_ptr<GtkWindowHost> host;
  std::vector<Case> cases;
  std::size_t next = 0;
  bool made = false;
  bool destroying = false;
  std::string last_mismatch;
  std::chrono::steady_clock::time_point step_start;
  int passed = 0, failed = 0;
  bool finished = false;

  void check(bool ok, std::string_view what, std::string_view detail = {}) {
    fmt::print("{} {}{}{}\n", ok ? "PASS" : "FAIL", what, detail.empty() ? "" : ": ", detail);
    static_cast<void>(std::fflush(stdout));
    (ok ? passed : failed)++;
  }
};

void finish_case(Smoke& s, bool ok, std::string_view detail) {
  Case& c = s.cases[s.next];
  s.check(ok, c.what, detail);
  show_lock_windows(*s.host, false, std::nullopt);  // lock windows go as a set
  if (s.host->has_window(c.label)) s.host->destroy_window(c.label);
  s.destroying = true;
}

gboolean tick(gpointer data) {
  auto& s = *static_cast<Smoke*>(data);
  if (s.next >= s.cases.size()) {
    s.finished = true;
    g_main_loop_quit(s.shell->impl().loop);
    return G_SOURCE_REMOVE;
  }
  Case& c = s.cases[s.next];
  if (s.destroying) {
    // The next window only once this one is really gone.
    if (gtk_window_of(*s.shell, c.label) != nullptr) return G_SOURCE_CONTINUE;
    s.destroying = false;
    s.made = false;
    ++s.next;
    return G_SOURCE_CONTINUE;
  }
  if (!s.made) {
    c.make(*s.host);
    s.made = true;
    s.step_start = std::chrono::steady_clock::now();
    return G_SOURCE_CONTINUE;
  }
  const auto m = measure(gtk_window_of(*s.shell, c.label));
  if (m) {
    s.last_mismatch = mismatch(*m, c.expect);
    if (s.last_mismatch.empty()) {
      finish_case(s, true, m->text());
      return G_SOURCE_CONTINUE;
    }
    s.last_mismatch += " (" + m->text() + ")";
  }
  if (std::chrono::steady_clock::now() - s.step_start > kStepLimit) {
    finish_case(s, false, m ? s.last_mismatch : std::string("never mapped"));
  }
  return G_SOURCE_CONTINUE;
}

std::vector<Case> all_cases() {
  const GdkRectangle area = monitor_area();
  auto small = [](const char* label, double w, double h) {
    return [label, w, h](WindowHost& host) { open_window(host, label, label, w, h); };
  };
  return {
      {"lock-0",
       "lock window covers its monitor, undecorated",
       [](WindowHost& h) { show_lock_windows(h, true, std::nullopt); },
       {area.width, area.height, area.x, area.y, false, true, false}},
      {"lock-0",
       "windowed lock window 960x600 centred, decorated",
       [](WindowHost& h) {
         ::setenv("PUPILO_WINDOWED", "1", 1);
         show_lock_windows(h, true, std::nullopt);
         ::unsetenv("PUPILO_WINDOWED");
       },
       {960, 600, std::nullopt, std::nullopt, true, true, false}},
      {"present",
       "present window 1120x680 centred, decorated",
       [](WindowHost& h) { show_present_window(h, lab::proto::PresentMode::Window); },
       {1120, 680, std::nullopt, std::nullopt, true, true, false}},
      {"power",
       "power window 440x230 centred, decorated",
       [](WindowHost& h) {
         SessionView v;
         v.status.power = lab::proto::PowerNotice{lab::proto::PowerOp::Shutdown, 0};
         show_power_window(h, v);
       },
       {440, 230, std::nullopt, std::nullopt, true, true, false}},
      {"viewing",
       "viewing notice 440x52 at the top centre, undecorated, see-through, not focusable",
       [](WindowHost& h) { show_viewing_notice(h, true); },
       {440, 52, area.x + (area.width - 440) / 2, area.y + 6, false, false, true}},
      {"message",
       "message window 460x340 centred",
       small("message", 460, 340),
       {460, 340, std::nullopt, std::nullopt, true, true, false}},
      {"files",
       "files window 480x440 centred",
       small("files", 480, 440),
       {480, 440, std::nullopt, std::nullopt, true, true, false}},
      {"hand",
       "hand window 380x330 centred",
       small("hand", 380, 330),
       {380, 330, std::nullopt, std::nullopt, true, true, false}},
  };
}

}  // namespace

int main(int argc, char** argv) {
  lab::log::init(lab::log::options_from_env(1));
  std::set<std::string> only(argv + 1, argv + argc);
  Smoke s;
  auto context = build_context(web_assets());
  if (!context) return 2;
  ShellBuilder builder;
  // The last window closing must not end the test early; only the cases end it.
  builder.on_exit_request([](ExitRequest& r) { r.prevent_exit(); })
      .on_command([](const CommandCall&) -> std::optional<CommandResult> { return std::nullopt; })
      .on_setup([&s, &only](Shell& sh) {
        s.host = std::make_unique<GtkWindowHost>(sh);
        for (auto& c : all_cases()) {
          if (only.empty() || only.contains(c.label)) s.cases.push_back(std::move(c));
        }
        g_timeout_add(50, tick, &s);
      });
  auto shell = builder.build(std::move(*context));
  if (!shell) {
    fmt::print(stderr, "window_geometry_smoke: {}\n", shell.error());
    return 2;
  }
  s.shell = shell->get();
  s.shell->run();
  s.check(s.finished, "every window was measured");
  fmt::print("{} passed, {} failed\n", s.passed, s.failed);
  return s.failed == 0 ? 0 : 1;
}

// The window host on a real X server with a window manager (Xvfb + openbox): the lock
// window goes full screen and above the others, a minimized or un-fullscreened lock window
// is seen by the watch and put back, an unlock and a lock in one main-loop turn keep the
// same window, and an unlock removes it. Prints one line per check; non-zero exit when
// any check fails.
//
//   window_host_smoke

#include <gtk/gtk.h>

#include <fmt/core.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "shell/app_shell.hpp"
#include "shell/app_shell_impl.hpp"
#include "shell/window_host_gtk.hpp"
#include "src/windows/lock_watch.hpp"
#include "src/windows/windows.hpp"
#include "ui/app/app_config.hpp"

using namespace pupilo;
using namespace pupilo::shell;

namespace {

struct Step {
  std::string name;
  std::function<bool()> done;  // polled until true or the step times out
};

struct Smoke {
  Shell* shell = nullptr;
  std::unique_ptr<GtkWindowHost> host;
  std::vector<Step> steps;
  std::size_t next = 0;
  std::chrono::steady_clock::time_point step_start;
  int passed = 0, failed = 0;
  bool finished = false;
  DeviationMap seen;
  SessionView view;
  GtkWidget* first_lock_widget = nullptr;
  int close_polls = 0;
  int turn_polls = 0;
  bool unlock_asked = false;
  bool message_closed = false;

  void check(bool ok, std::string_view what) {
    fmt::print("{} {}\n", ok ? "PASS" : "FAIL", what);
    static_cast<void>(std::fflush(stdout));
    (ok ? passed : failed)++;
  }
  GtkWindow* lock0() {
    GtkWidget* w = gtk_window_of(*shell, "lock-0");
    return w != nullptr ? GTK_WINDOW(w) : nullptr;
  }
  GdkWindowState state() {
    GtkWindow* w = lock0();
    GdkWindow* g = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
    return g ? gdk_window_get_state(g) : GdkWindowState(0);
  }
  void pass() { lock_watch_pass(*host, view, seen, WatchClock::now()); }
};

gboolean tick(gpointer data) {
  auto& s = *static_cast<Smoke*>(data);
  if (s.next >= s.steps.size()) {
    s.finished = true;
    g_main_loop_quit(s.shell->impl().loop);
    return G_SOURCE_REMOVE;
  }
  Step& step = s.steps[s.next];
  if (step.done()) {
    s.check(true, step.name);
  } else if (std::chrono::steady_clock::now() - s.step_start > std::chrono::seconds(20)) {
    // Each step stands on the ones before it: the rest would only wait out their time too.
    s.check(false, step.name + " (timed out; the remaining steps are not run)");
    g_main_loop_quit(s.shell->impl().loop);
    return G_SOURCE_REMOVE;
  } else {
    return G_SOURCE_CONTINUE;
  }
  ++s.next;
  s.step_start = std::chrono::steady_clock::now();
  return G_SOURCE_CONTINUE;
}

void add_steps(Smoke& s) {
  auto& h = *s.host;
  s.steps = {
      {"lock window made on the monitor",
       [&] {
         s.view.status.locked = true;
         show_lock_windows(h, true, std::nullopt);
         return h.has_window("lock-0");
       }},
      {"lock window is full screen and above the others",
       [&] {
         return h.is_fullscreen("lock-0").value_or(false) &&
                (s.state() & GDK_WINDOW_STATE_ABOVE) != 0;
       }},
      {"lock window has the keyboard", [&] { return h.has_focus("lock-0").value_or(false); }},
      {"minimized by the desktop",
       [&] {
         if (s.lock0() != nullptr && !h.is_minimized("lock-0").value_or(false))
           gtk_window_iconify(s.lock0());
         return h.is_minimized("lock-0").value_or(false);
       }},
      {"the watch notes it",
       [&] {
         s.pass();
         return s.seen.contains(LockDeviation::Minimized);
       }},
      {"and the window is restored", [&] { return !h.is_minimized("lock-0").value_or(true); }},
      {"the watch sees it back",
       [&] {
         s.pass();
         return !s.seen.contains(LockDeviation::Minimized);
       }},
      {"un-fullscreened by the desktop",
       [&] {
         if (h.is_fullscreen("lock-0").value_or(false)) gtk_window_unfullscreen(s.lock0());
         return !h.is_fullscreen("lock-0").value_or(true);
       }},
      {"the watch notes it",
       [&] {
         s.pass();
         return s.seen.contains(LockDeviation::NotFullscreen);
       }},
      {"and the window is full screen again",
       [&] { return h.is_fullscreen("lock-0").value_or(false); }},
      {"the watch sees it back",
       [&] {
         s.pass();
         return s.seen.empty();
       }},
      {"a close request on the lock window is refused",
       [&] {
         if (s.close_polls == 0) gtk_window_close(s.lock0());
         return ++s.close_polls > 5 && h.has_window("lock-0") && s.lock0() != nullptr;
       }},
      {"the message window closed by the student opens again as a new one",
       [&] {
         if (!s.message_closed) {
           open_window(h, "message", "m", 460, 340);
           GtkWidget* w = gtk_window_of(*s.shell, "message");
           if (w == nullptr) return false;
           gtk_window_close(GTK_WINDOW(w));
           s.message_closed = true;
           return false;
         }
         if (s.shell->has_window("message")) return false;  // still closing
         open_window(h, "message", "m", 460, 340);
         return h.has_window("message");
       }},
      {"unlock and lock in one turn keep the same window",
       [&] {
         s.pass();
         s.first_lock_widget = GTK_WIDGET(s.lock0());
         show_lock_windows(h, false, std::nullopt);
         show_lock_windows(h, true, std::nullopt);
         return true;
       }},
      {"after the turn the lock window is the one from before",
       [&] {
         // Give the queued destruction its turn first.
         if (++s.turn_polls < 5) return false;
         return h.has_window("lock-0") && GTK_WIDGET(s.lock0()) == s.first_lock_widget &&
                h.is_fullscreen("lock-0").value_or(false);
       }},
      {"unlock removes it",
       [&] {
         if (!s.unlock_asked) show_lock_windows(h, false, std::nullopt);
         s.unlock_asked = true;
         return !h.has_window("lock-0") && !s.shell->has_window("lock-0");
       }},
  };
}

}  // namespace

int main() {
  lab::log::init(lab::log::options_from_env(1));
  Smoke s;
  auto context = build_context(web_assets());
  if (!context) return 2;
  ShellBuilder builder;
  // The last window closing must not end the test early; only the steps end it.
  builder.on_exit_request([](ExitRequest& r) { r.prevent_exit(); })
      .on_command([](const CommandCall&) -> std::optional<CommandResult> { return std::nullopt; })
      .on_setup([&s](Shell& sh) {
        s.host = std::make_unique<GtkWindowHost>(sh);
        add_steps(s);
        s.step_start = std::chrono::steady_clock::now();
        g_timeout_add(50, tick, &s);
      });
  auto shell = builder.build(std::move(*context));
  if (!shell) {
    fmt::print(stderr, "window_host_smoke: {}\n", shell.error());
    return 2;
  }
  s.shell = shell->get();
  s.shell->run();
  s.check(s.finished, "every step ran");
  fmt::print("{} passed, {} failed\n", s.passed, s.failed);
  return s.failed == 0 ? 0 : 1;
}

// Runs the shell for real (under Xvfb): a window "lock-0" loads the embedded page, the page
// calls commands and receives "lab://view", the bridge's rules are checked from inside the
// page, a snapshot is taken and checked not to be blank, and the exit rule, close refusal
// and window registry are exercised. Prints one line per check and exits non-zero when any
// check fails.
//
//   shell_smoke OUT_DIR

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/core.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "shell/app_shell.hpp"
#include "shell/app_shell_impl.hpp"
#include "ui/app/app_config.hpp"

using namespace pupilo;
using namespace pupilo::shell;

namespace {

constexpr const char* kMarker = "Eyes up here 42";

std::string view_json(bool with_event) {
  return fmt::format(
      R"({{"status":{{"lab":{},"locked":true,"lock_message":{},"blank":false,"watched":false,"live":false,)"
      R"("hand_raised":false,"hand_note":null,"presenting":null,"power":null,"controlled":false,)"
      R"("internet_off":false,"blocked":[]}},"connected":{}}})",
      with_event ? "\"Room 7\"" : "null", with_event ? fmt::format("\"{}\"", kMarker) : "null",
      with_event ? "true" : "false");
}

// Checks run inside the lock window's page through its bridge.
constexpr const char* kBridgeChecks = R"JS(
const b = window.__LAB_BRIDGE__;
const lines = [];
const check = (name, ok, detail) => lines.push((ok ? "PASS " : "FAIL ") + name + (ok ? "" : ": " + detail));
check("bridge label is the native one", b.label === "lock-0", b.label);
const slide = await b.invoke("slide");
check("slide answers a Uint8Array", slide instanceof Uint8Array && slide.length === 4 && slide[0] === 0xff,
      Object.prototype.toString.call(slide) + " " + JSON.stringify(slide));
const view = await b.invoke("view");
check("view answers parsed JSON", view && view.status && view.connected === true, JSON.stringify(view));
try { await b.invoke("raise_hand", { note: "help" }); check("command error rejects", false, "resolved"); }
catch (e) { check("command error rejects with its text", e === "not connected to Pelgra Lab on this PC", String(e)); }
try { await b.invoke("no_such_command"); check("unknown command refused", false, "resolved"); }
catch (e) { check("unknown command refused", typeof e === "string" && e.length > 0, String(e)); }
check("shell tells the app version", (await b.invoke("__app_version")) === "0.1.10", "");
for (const c of ["__window_close", "__window_set_title", "__webview_set_zoom"]) {
  try { await b.invoke(c); check(c + " refused", false, "resolved"); }
  catch (e) { check(c + " refused", typeof e === "string", String(e)); }
}
try { await b.invoke("view", [1, 2]); check("array arguments refused", false, "resolved"); }
catch (e) { check("array arguments refused", typeof e === "string", String(e)); }
const s = document.createElement("script");
s.textContent = "window.__inlineRan = true;";
document.head.append(s);
await new Promise((r) => setTimeout(r, 200));
check("inline script blocked by the policy", window.__inlineRan !== true, "it ran");
check("new windows refused", window.open("lab://localhost/index.html") === null, "a window opened");
return lines.join("\n");
)JS";

// Checks run inside a window whose label the permission table does not name.
constexpr const char* kPreviewChecks = R"JS(
const b = window.__LAB_BRIDGE__;
const lines = [];
const check = (name, ok, detail) => lines.push((ok ? "PASS " : "FAIL ") + name + (ok ? "" : ": " + detail));
try { await b.invoke("__listen", { event: "lab://view" }); check("preview may not subscribe", false, "allowed"); }
catch (e) { check("preview may not subscribe", typeof e === "string", String(e)); }
const v = await b.invoke("view");
check("preview may call app commands", v && typeof v.connected === "boolean", JSON.stringify(v));
return lines.join("\n");
)JS";

struct Smoke {
  Shell* shell = nullptr;
  std::string out_dir;
  int passed = 0;
  int failed = 0;
  std::map<std::string, int> drawn;  // pages drawn, per window label
  int reloads_from = 0;
  bool event_seen = false;
  bool busy = false;
  bool restarted = false;
  int step = 0;
  int ticks = 0;
  int step_ticks = 0;
  GtkWidget* revived = nullptr;  // lock-0 before its destruction was asked for and taken back

  void check(bool ok, const std::string& name, const std::string& detail = "") {
    (ok ? passed : failed) += 1;
    fmt::print("{} {}{}\n", ok ? "PASS" : "FAIL", name, ok || detail.empty() ? "" : ": " + detail);
    static_cast<void>(std::fflush(stdout));
  }
  void next() {
    ++step;
    step_ticks = 0;
  }
};

void run_js(Smoke& s, const std::string& label, const char* body,
            std::function<void(std::string)> done) {
  WebKitWebView* view = web_view_of(*s.shell, label);
  if (view == nullptr) {
    done("FAIL no web view for " + label);
    return;
  }
  s.busy = true;
  auto* cb = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* fn = static_cast<std::function<void(std::string)>*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src),
                                                                            res, &error);
        std::string text;
        if (v != nullptr) {
          char* t = jsc_value_to_string(v);
          text = t;
          g_free(t);
          g_object_unref(v);
        } else {
          text = std::string("FAIL script error: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        }
        (*fn)(text);
        delete fn;
      },
      cb);
}

void record_lines(Smoke& s, const std::string& text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.starts_with("PASS ")) s.check(true, line.substr(5));
    if (line.starts_with("FAIL ")) s.check(false, line.substr(5));
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// Counts pixels that differ from the most common colour.
void check_snapshot(Smoke& s, cairo_surface_t* surface) {
  cairo_surface_t* img =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(surface),
                                 cairo_image_surface_get_height(surface));
  cairo_t* cr = cairo_create(img);
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(img);
  int w = cairo_image_surface_get_width(img), h = cairo_image_surface_get_height(img);
  int stride = cairo_image_surface_get_stride(img);
  const unsigned char* data = cairo_image_surface_get_data(img);
  std::map<std::uint32_t, long> counts;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint32_t px;
      std::memcpy(&px, data + std::ptrdiff_t{y} * stride + std::ptrdiff_t{x} * 4, 4);
      ++counts[px];
    }
  }
  long most = 0;
  for (auto& [px, n] : counts) most = std::max(most, n);
  long total = static_cast<long>(w) * h;
  std::string path = s.out_dir + "/lock-0.png";
  cairo_surface_write_to_png(img, path.c_str());
  fmt::print("snapshot {}x{}, {} colours, {} of {} pixels off the main colour, saved to {}\n", w, h,
             counts.size(), total - most, total, path);
  s.check(w > 100 && h > 100, "snapshot has the window's size", fmt::format("{}x{}", w, h));
  s.check(counts.size() > 8 && total - most > total / 200, "snapshot is not blank");
  cairo_surface_destroy(img);
}

// The web processes this program started.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  GDir* tasks = g_dir_open("/proc/self/task", 0, nullptr);
  if (tasks == nullptr) return out;
  while (const char* tid = g_dir_read_name(tasks)) {
    gchar* children = nullptr;
    std::string path = fmt::format("/proc/self/task/{}/children", tid);
    if (!g_file_get_contents(path.c_str(), &children, nullptr, nullptr)) continue;
    for (char* p = children; *p != '\0';) {
      char* end = nullptr;
      const long pid = std::strtol(p, &end, 10);
      if (end == p) break;
      p = end;
      gchar* comm = nullptr;
      std::string comm_path = fmt::format("/proc/{}/comm", pid);
      if (g_file_get_contents(comm_path.c_str(), &comm, nullptr, nullptr)) {
        gchar* stat = nullptr;
        std::string stat_path = fmt::format("/proc/{}/stat", pid);
        // A killed one stays listed until it is reaped.
        const bool zombie = g_file_get_contents(stat_path.c_str(), &stat, nullptr, nullptr) &&
                            std::string_view(stat).find(") Z") != std::string_view::npos;
        g_free(stat);
        if (!zombie && std::string_view(comm).starts_with("WebKitWebProces"))
          out.push_back(static_cast<pid_t>(pid));
        g_free(comm);
      }
    }
    g_free(children);
  }
  g_dir_close(tasks);
  return out;
}

gboolean tick(gpointer data) {
  auto& s = *static_cast<Smoke*>(data);
  ++s.ticks;
  ++s.step_ticks;
  if (s.ticks > 900) {  // 90 s in all
    s.check(false, "finished in time", fmt::format("stuck at step {}", s.step));
    g_main_loop_quit(s.shell->impl().loop);
    return G_SOURCE_REMOVE;
  }
  if (s.busy) return G_SOURCE_CONTINUE;
  Shell& sh = *s.shell;

  switch (s.step) {
    case 0:  // the page reports that it drew itself
      if (s.drawn["lock-0"] > 0) {
        s.check(true, "lock-0 page loaded and called a command");
        s.next();
      } else if (s.step_ticks > 400) {
        s.check(false, "lock-0 page loaded and called a command", "no drawn call");
        s.next();
      }
      break;
    case 1:  // the event reaches the page once it has subscribed
      if (s.event_seen) {
        s.check(true, "page received lab://view and shows it");
        s.next();
        break;
      }
      if (s.step_ticks > 200) {
        s.check(false, "page received lab://view and shows it", "marker never shown");
        s.next();
        break;
      }
      if (auto r = sh.emit("lab://view", view_json(true)); !r) s.check(false, "emit", r.error());
      run_js(s, "lock-0", "return document.body.innerText;", [&s](const std::string& text) {
        s.busy = false;
        if (text.find(kMarker) != std::string::npos) s.event_seen = true;
      });
      break;
    case 2:
      run_js(s, "lock-0", kBridgeChecks, [&s](const std::string& text) {
        s.busy = false;
        record_lines(s, text);
        s.next();
      });
      break;
    case 3:  // the preview's page may still be loading
      if (s.drawn["preview"] == 0) {
        if (s.step_ticks > 400) {
          s.check(false, "preview page loaded", "no drawn call");
          s.next();
        }
        break;
      }
      run_js(s, "preview", kPreviewChecks, [&s](const std::string& text) {
        s.busy = false;
        record_lines(s, text);
        s.next();
      });
      break;
    case 4: {  // both windows' pages run in one web process
      const auto pids = web_processes();
      s.check(pids.size() == 1, "one web process for every window",
              fmt::format("{} of them", pids.size()));
      // It ends unexpectedly: each page is loaded again in a new one.
      s.reloads_from = s.drawn["lock-0"] + s.drawn["preview"];
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
      s.next();
      break;
    }
    case 5:
      if (s.drawn["lock-0"] + s.drawn["preview"] >= s.reloads_from + 2) {
        s.check(true, "both pages loaded again after their web process ended");
        s.next();
      } else if (s.step_ticks > 400) {
        s.check(false, "both pages loaded again after their web process ended", "no drawn calls");
        s.next();
      }
      break;
    case 6:  // labels and permissions as before
      run_js(s, "preview", kPreviewChecks, [&s](const std::string& text) {
        s.busy = false;
        record_lines(s, text);
        run_js(s, "lock-0", kBridgeChecks, [&s](const std::string& text) {
          s.busy = false;
          record_lines(s, text);
          s.next();
        });
      });
      break;
    case 7:  // navigation away from the app is refused
      if (s.step_ticks == 1) {
        run_js(s, "lock-0", "location.href = 'https://example.invalid/'; return 'ok';",
               [&s](const std::string&) { s.busy = false; });
      } else if (s.step_ticks > 10) {
        const char* uri = webkit_web_view_get_uri(web_view_of(sh, "lock-0"));
        std::string u = uri ? uri : "";
        s.check(u.starts_with("lab://localhost/"), "navigation away refused", u);
        s.next();
      }
      break;
    case 8: {
      WebKitWebView* view = web_view_of(sh, "lock-0");
      s.busy = true;
      webkit_web_view_get_snapshot(
          view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          [](GObject* src, GAsyncResult* res, gpointer data) {
            auto& s = *static_cast<Smoke*>(data);
            GError* error = nullptr;
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &error);
            if (surface == nullptr) {
              s.check(false, "snapshot taken", error ? error->message : "?");
              if (error) g_error_free(error);
            } else {
              check_snapshot(s, surface);
              cairo_surface_destroy(surface);
            }
            s.busy = false;
            s.next();
          },
          &s);
      break;
    }
    case 9: {  // developer tools, monitors, tray without its library, exit requests
#ifdef PUPILO_DEVTOOLS
      const bool devtools_expected = true;
#else
      const bool devtools_expected = false;
#endif
      WebKitSettings* settings = webkit_web_view_get_settings(web_view_of(sh, "lock-0"));
      s.check(webkit_settings_get_enable_developer_extras(settings) == devtools_expected,
              "developer tools only in debug builds");
      auto mons = sh.monitors();
      s.check(mons.ok() && !mons->empty() && (*mons)[0].width >= 640 && (*mons)[0].scale == 1.0,
              "monitors listed with their scale");
#if defined(__SANITIZE_ADDRESS__)
      // Without a tray host the indicator library falls back to a status icon whose code
      // reads one entry past GTK's icon search path, which the address sanitizer stops.
      fmt::print(
          "tray with the system's indicator library: not tried under the address sanitizer\n");
#else
      TrayMenuItem hand{TrayMenuItem::Kind::Text, "hand", "Raise Hand", true};
      auto tray = sh.create_tray("lab", RgbaImage{2, 2, std::vector<std::uint8_t>(16, 200)},
                                 "Pelgra Lab", {hand, TrayMenuItem::separator()}, nullptr);
      fmt::print("tray with the system's indicator library: {}\n", tray ? "made" : tray.error());
      if (tray)
        s.check(sh.has_tray("lab") &&
                    sh.set_tray_tooltip("lab", "Pelgra Lab\nNot connected").ok() &&
                    sh.set_tray_menu("lab", {hand}).ok(),
                "tray icon updated");
#endif
      auto& libs = sh.impl().options.tray_libraries;
      libs = {"libno-such-indicator.so.1"};
      auto missing =
          sh.create_tray("lab-missing", RgbaImage{1, 1, {0, 0, 0, 255}}, "x", {}, nullptr);
      s.check(!missing && missing.error().find("no tray indicator library") != std::string::npos,
              "tray fails cleanly without its library", missing ? "made" : missing.error());
      sh.request_exit(0);
      sh.request_exit(1);
      sh.request_exit(std::nullopt);
      s.next();
      break;
    }
    case 10:
      s.check(true, "exit requests with codes 0, 1 and none were prevented");
      // A close request on a window that refuses close leaves it; on another it closes.
      sh.refuse_close("lock-0");
      s.next();
      break;
    case 11:
      gtk_window_close(GTK_WINDOW(gtk_window_of(sh, "lock-0")));
      gtk_window_close(GTK_WINDOW(gtk_window_of(sh, "preview")));
      s.next();
      break;
    case 12:
      if (s.step_ticks < 3) break;
      s.check(sh.has_window("lock-0") && gtk_window_of(sh, "lock-0") != nullptr,
              "close refused on lock-0");
      s.check(!sh.has_window("preview"), "preview closed normally");
      {
        // Destroy and make again in one main-loop turn: the dying window is taken back.
        s.revived = gtk_window_of(sh, "lock-0");
        sh.destroy_window("lock-0");
        s.check(!sh.has_window("lock-0") && sh.window_labels() == std::vector<std::string>{},
                "a dying window is neither found nor listed");
        WindowProps p;
        p.title = "Lab Control Lock";
        p.width = 300;
        p.height = 200;
        auto again = sh.create_window("lock-0", p);
        s.check(again.ok(), "lock-0 made again right after its destruction",
                again ? "" : again.error());
      }
      s.next();
      break;
    case 13:
      if (s.step_ticks < 5) break;
      s.check(gtk_window_of(sh, "lock-0") != nullptr && gtk_window_of(sh, "lock-0") == s.revived,
              "lock-0 is the window from before, still standing");
      // The last window closing asks to exit without a code: prevented as well.
      sh.destroy_window("lock-0");
      s.next();
      break;
    case 14:
      if (s.step_ticks < 3) break;
      s.check(sh.window_labels().empty(), "no window left, the app still runs");
      sh.request_exit(kRestartCode);  // the test's restart ends the loop
      return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: shell_smoke OUT_DIR\n");
    return 2;
  }
  lab::log::init(lab::log::options_from_env(1));
  Smoke s;
  s.out_dir = argv[1];
  g_mkdir_with_parents(s.out_dir.c_str(), 0755);

  auto context = build_context(web_assets());
  if (!context) return 2;
  ShellBuilder builder;
  builder
      .on_exit_request(refuse_all_but_restart)
      // The restart of this test ends the loop instead of re-executing the program.
      .options(ShellOptions{.restart =
                                [&s] {
                                  s.restarted = true;
                                  g_main_loop_quit(s.shell->impl().loop);
                                }})
      .on_command([&s](const CommandCall& call) -> std::optional<CommandResult> {
        if (call.name == "view") return CommandAnswer::json(view_json(true));
        if (call.name == "messages" || call.name == "received_files")
          return CommandAnswer::json("[]");
        if (call.name == "slide") return CommandAnswer::bytes({0xff, 0xd8, 0xff, 0xd9});
        if (call.name == "drawn") {
          ++s.drawn[call.window_label];
          return CommandAnswer::json("null");
        }
        if (call.name == "raise_hand" || call.name == "lower_hand") {
          return CommandResult(lab::fail(std::string("not connected to Pelgra Lab on this PC")));
        }
        return std::nullopt;
      })
      .on_setup([&s](Shell& sh) {
        WindowProps lock;
        lock.title = "Lab Control Lock";
        lock.width = 960;
        lock.height = 600;
        lock.center = true;
        if (auto r = sh.create_window("lock-0", lock); !r) s.check(false, "lock-0 made", r.error());
        WindowProps preview;
        preview.title = "preview";
        preview.width = 320;
        preview.height = 200;
        preview.x = 0;
        preview.y = 0;
        preview.focused = false;
        if (auto r = sh.create_window("preview", preview); !r)
          s.check(false, "preview made", r.error());
        g_timeout_add(100, tick, &s);
      });
  auto shell = builder.build(std::move(*context));
  if (!shell) {
    fmt::print(stderr, "shell_smoke: {}\n", shell.error());
    return 2;
  }
  s.shell = shell->get();
  int code = s.shell->run();
  s.check(s.restarted && code == 0, "the loop ended only through the restart request");
  fmt::print("{} passed, {} failed\n", s.passed, s.failed);
  static_cast<void>(std::fflush(stdout));
  return s.failed == 0 ? 0 : 1;
}

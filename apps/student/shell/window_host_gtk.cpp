#include "shell/window_host_gtk.hpp"

#include <functional>

#include "shell/app_shell_impl.hpp"

namespace pupilo::shell {

namespace {

// Runs `fn` on the made GTK window of `label` on the main thread; nothing when there is none.
void with_window(Shell& shell, const std::string& label, std::function<void(GtkWindow*)> fn) {
  shell.run_on_main([&shell, label, fn = std::move(fn)] {
    auto e = shell.impl().window(label);
    if (e && e->window != nullptr) fn(GTK_WINDOW(e->window));
  });
}

// Asks the main thread about the made and realized window of `label`.
std::optional<bool> ask(Shell& shell, const std::string& label,
                        std::function<bool(GtkWindow*, GdkWindowState)> question) {
  return call_on_main<std::optional<bool>>(
      shell, [&shell, &label, &question]() -> std::optional<bool> {
        auto e = shell.impl().window(label);
        if (!e || e->window == nullptr) return std::nullopt;
        GdkWindow* gdk = gtk_widget_get_window(e->window);
        if (gdk == nullptr) return std::nullopt;
        return question(GTK_WINDOW(e->window), gdk_window_get_state(gdk));
      });
}

}  // namespace

GtkWindowHost::GtkWindowHost(Shell& shell) : shell_(shell) {}

// The shell keeps the labels, dying windows included (see WindowRegistry).
lab::Result<void> GtkWindowHost::create_window(const std::string& label, const WindowProps& props) {
  return shell_.create_window(label, props);
}
std::vector<std::string> GtkWindowHost::window_labels() const { return shell_.window_labels(); }
bool GtkWindowHost::has_window(const std::string& label) const { return shell_.has_window(label); }
void GtkWindowHost::destroy_window(const std::string& label) { shell_.destroy_window(label); }

void GtkWindowHost::refuse_close(const std::string& label) { shell_.refuse_close(label); }
void GtkWindowHost::unminimize(const std::string& label) { shell_.unminimize(label); }
void GtkWindowHost::show(const std::string& label) { shell_.show(label); }
void GtkWindowHost::set_focus(const std::string& label) { shell_.set_focus(label); }

void GtkWindowHost::set_fullscreen(const std::string& label) {
  with_window(shell_, label, [](GtkWindow* w) { gtk_window_fullscreen(w); });
}

void GtkWindowHost::set_always_on_top(const std::string& label) {
  with_window(shell_, label, [](GtkWindow* w) { gtk_window_set_keep_above(w, TRUE); });
}

std::optional<bool> GtkWindowHost::is_minimized(const std::string& label) {
  return ask(shell_, label,
             [](GtkWindow*, GdkWindowState s) { return (s & GDK_WINDOW_STATE_ICONIFIED) != 0; });
}

std::optional<bool> GtkWindowHost::is_visible(const std::string& label) {
  return ask(shell_, label, [](GtkWindow* w, GdkWindowState) {
    return gtk_widget_get_visible(GTK_WIDGET(w)) != 0;
  });
}

std::optional<bool> GtkWindowHost::is_fullscreen(const std::string& label) {
  return ask(shell_, label,
             [](GtkWindow*, GdkWindowState s) { return (s & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
}

std::optional<bool> GtkWindowHost::has_focus(const std::string& label) {
  return ask(shell_, label,
             [](GtkWindow* w, GdkWindowState) { return gtk_window_has_toplevel_focus(w) != 0; });
}

lab::Result<std::vector<Monitor>> GtkWindowHost::monitors() { return shell_.monitors(); }

lab::Result<std::optional<Monitor>> GtkWindowHost::primary_monitor() {
  return shell_.primary_monitor();
}

}  // namespace pupilo::shell

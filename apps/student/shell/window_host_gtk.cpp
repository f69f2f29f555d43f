#include "shell/window_host_gtk.hpp"

#include <functional>

#include "protocol/utf8.hpp"
#include "shell/app_shell_impl.hpp"

namespace pupilo::shell {

namespace {

struct QueuedDestroy {
  Shell* shell;
  std::shared_ptr<WindowRegistry> registry;
  std::string label;
  std::uint64_t ticket;
};

gboolean run_destroy(gpointer data) {
  auto* d = static_cast<QueuedDestroy*>(data);
  // Taken back in the meantime: the window stays.
  if (d->registry->finish(d->label, d->ticket)) d->shell->destroy_window(d->label);
  return G_SOURCE_REMOVE;
}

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
  return call_on_main<std::optional<bool>>(shell, [&shell, &label, &question]() -> std::optional<bool> {
    auto e = shell.impl().window(label);
    if (!e || e->window == nullptr) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(e->window);
    if (gdk == nullptr) return std::nullopt;
    return question(GTK_WINDOW(e->window), gdk_window_get_state(gdk));
  });
}

}  // namespace

GtkWindowHost::GtkWindowHost(Shell& shell)
    : shell_(shell), registry_(std::make_shared<WindowRegistry>()) {}

lab::Result<void> GtkWindowHost::create_window(const std::string& label, const WindowProps& props) {
  // A window the student closed is gone from the shell: its label is free again.
  if (!shell_.has_window(label)) registry_->forget(label);
  switch (registry_->claim(label)) {
    case WindowRegistry::Claim::Taken:
      return lab::fail("a window labelled " + lab::proto::clean_for_log(label) + " already exists");
    case WindowRegistry::Claim::Revived:
      return {};
    case WindowRegistry::Claim::Fresh:
      break;
  }
  auto made = shell_.create_window(label, props);
  if (!made) registry_->forget(label);
  return made;
}

std::vector<std::string> GtkWindowHost::window_labels() const {
  auto labels = registry_->live_labels();
  std::erase_if(labels, [this](const std::string& l) { return !shell_.has_window(l); });
  return labels;
}

bool GtkWindowHost::has_window(const std::string& label) const {
  return registry_->live(label) && shell_.has_window(label);
}

void GtkWindowHost::destroy_window(const std::string& label) {
  auto ticket = registry_->release(label);
  if (!ticket) return;
  // Always a later turn of the main loop, also when called on the main thread, so that a
  // window asked for again before then is found and kept.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_destroy, new QueuedDestroy{&shell_, registry_, label, *ticket},
                  [](gpointer p) { delete static_cast<QueuedDestroy*>(p); });
}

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
  return ask(shell_, label, [](GtkWindow*, GdkWindowState s) { return (s & GDK_WINDOW_STATE_ICONIFIED) != 0; });
}

std::optional<bool> GtkWindowHost::is_visible(const std::string& label) {
  return ask(shell_, label, [](GtkWindow* w, GdkWindowState) { return gtk_widget_get_visible(GTK_WIDGET(w)) != 0; });
}

std::optional<bool> GtkWindowHost::is_fullscreen(const std::string& label) {
  return ask(shell_, label, [](GtkWindow*, GdkWindowState s) { return (s & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
}

std::optional<bool> GtkWindowHost::has_focus(const std::string& label) {
  return ask(shell_, label, [](GtkWindow* w, GdkWindowState) { return gtk_window_has_toplevel_focus(w) != 0; });
}

lab::Result<std::vector<Monitor>> GtkWindowHost::monitors() { return shell_.monitors(); }

lab::Result<std::optional<Monitor>> GtkWindowHost::primary_monitor() { return shell_.primary_monitor(); }

}  // namespace pupilo::shell

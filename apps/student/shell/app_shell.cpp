#include "shell/app_shell.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "common/log.hpp"
#include "protocol/utf8.hpp"
#include "shell/app_shell_impl.hpp"
#include "shell/asset_server.hpp"
#include "shell/bridge_script.hpp"
#include "shell/page_calls.hpp"
#include "shell/top_layer.hpp"

namespace pupilo::shell {

namespace {

constexpr std::string_view kTarget = "pupilo_lib::shell";

// The main-thread work queued from other threads.
gboolean run_queued(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}
void drop_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

GdkPixbuf* pixbuf_from_icon(const RawIcon& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pb =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pb;
}

void on_uri_scheme_request(WebKitURISchemeRequest* request, gpointer data);
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                          gpointer);
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The shared web process ended unexpectedly: every page it drew would stay blank (a lock
// screen too), so each loads again. A page loaded again this way gets a web process of its
// own; they share one again once their windows are made anew.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  lab::log::warn(kTarget, "the web process ended ({}); reloading the page",
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  webkit_web_view_reload(view);
}
gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                           gpointer);
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer);
void on_destroy(GtkWidget*, gpointer);
void on_realize(GtkWidget*, gpointer);

// GDK knows no primary monitor under Wayland; the first one stands in for it.
GdkMonitor* primary_or_first(GdkDisplay* display) {
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (primary == nullptr && gdk_display_get_n_monitors(display) > 0)
    primary = gdk_display_get_monitor(display, 0);
  return primary;
}

struct RealizeData {
  bool resizable, minimizable, maximizable, closable;
};

}  // namespace

// ---- builder ---------------------------------------------------------------------------

ShellBuilder& ShellBuilder::on_command(CommandHandler handler) {
  command_ = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::on_setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
ShellBuilder& ShellBuilder::on_exit_request(ExitRule rule) {
  exit_rule_ = std::move(rule);
  return *this;
}
ShellBuilder& ShellBuilder::options(ShellOptions options) {
  options_ = std::move(options);
  return *this;
}

lab::Result<std::unique_ptr<Shell>> ShellBuilder::build(AppContext context) {
  if (context.assets == nullptr) return lab::fail(std::string("no embedded front end"));
  // The program's name names its windows' class and the web views' data folder.
  g_set_prgname(context.config.main_binary_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return lab::fail(std::string("cannot open the display"));
  return std::unique_ptr<Shell>(new Shell(std::move(*this), std::move(context)));
}

// ---- shell -----------------------------------------------------------------------------

Shell::Shell(ShellBuilder&& b, AppContext context)
    : states_(std::move(b.states_)), context_(std::move(context)), impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.shell = this;
  d.main_thread = std::this_thread::get_id();
  d.command = std::move(b.command_);
  d.setup = std::move(b.setup_);
  d.options = std::move(b.options_);
  if (!d.options.restart) {
    d.options.restart = [] {
      std::string err = restart_in_place();
      lab::log::error(kTarget, "could not restart: {}", err);
    };
  }
  d.loop = g_main_loop_new(nullptr, FALSE);
  d.exit_gate =
      std::make_unique<ExitGate>(std::move(b.exit_rule_), d.options.restart, [&d](int code) {
        d.exit_code = code;
        g_main_loop_quit(d.loop);
      });

  if (context_.default_icon != nullptr) {
    d.default_icon = pixbuf_from_icon(*context_.default_icon);
    if (d.default_icon != nullptr) gtk_window_set_default_icon(d.default_icon);
  }
  g_set_application_name(context_.config.product_name.c_str());

  d.web_context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(d.web_context, kScheme, on_uri_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(d.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

Shell::~Shell() {
  for (auto& entry : impl_->windows->take_all()) {
    if (entry->window != nullptr) {
      entry->destroy_requested = true;
      gtk_widget_destroy(entry->window);
    }
  }
  if (impl_->default_icon != nullptr) g_object_unref(impl_->default_icon);
  if (impl_->loop != nullptr) g_main_loop_unref(impl_->loop);
}

bool Shell::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

void Shell::run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_queued,
                             new std::function<void()>(std::move(fn)), drop_queued);
}

int Shell::run() {
  Impl& d = *impl_;
  if (d.setup) {
    // Runs once the loop is running, so the setup may itself wait on main-loop work.
    auto* hook = new std::function<void()>([this] { impl_->setup(*this); });
    g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, hook, drop_queued);
  }
  g_main_loop_run(d.loop);
  return d.exit_code;
}

void Shell::request_exit(std::optional<int> code) {
  run_on_main([this, code] { impl_->exit_gate->request(code); });
}

// ---- events ----------------------------------------------------------------------------

lab::Result<void> Shell::emit(std::string_view event, std::string json_payload) {
  if (!valid_event_name(event))
    return lab::fail("invalid event name " + lab::proto::clean_for_log(event));
  if (!g_utf8_validate(json_payload.data(), static_cast<gssize>(json_payload.size()), nullptr)) {
    return lab::fail(std::string("event payload is not valid UTF-8"));
  }
  run_on_main([this, name = std::string(event), payload = std::move(json_payload)] {
    for (auto& entry : impl_->windows->values()) {
      if (entry->view == nullptr || entry->subscriptions.count(name) == 0) continue;
      // Name and payload travel as arguments: nothing of them becomes code.
      GVariantBuilder args;
      g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
      g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
      webkit_web_view_call_async_javascript_function(
          entry->view, "window.__LAB_BRIDGE__.__emit(name, payload);", -1,
          g_variant_builder_end(&args), nullptr, nullptr, nullptr,
          [](GObject* src, GAsyncResult* res, gpointer) {
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(src), res, &error);
            if (v != nullptr) g_object_unref(v);
            if (error != nullptr) {
              lab::log::debug(kTarget, "event not delivered: {}",
                              lab::proto::clean_for_log(error->message));
              g_error_free(error);
            }
          },
          nullptr);
    }
  });
  return {};
}

// ---- windows ---------------------------------------------------------------------------

std::shared_ptr<WindowEntry> Shell::Impl::window(const std::string& label) const {
  return windows->get(label).value_or(nullptr);
}

std::shared_ptr<WindowEntry> Shell::Impl::window_of_view(WebKitWebView* view) const {
  return windows
      ->find_value([view](const std::shared_ptr<WindowEntry>& e) { return e->view == view; })
      .value_or(nullptr);
}

std::shared_ptr<WindowEntry> Shell::Impl::window_of_content(
    WebKitUserContentManager* content) const {
  return windows
      ->find_value(
          [content](const std::shared_ptr<WindowEntry>& e) { return e->content == content; })
      .value_or(nullptr);
}

lab::Result<void> Shell::create_window(const std::string& label, const WindowProps& props) {
  if (label.empty()) return lab::fail(std::string("a window needs a label"));
  auto entry = std::make_shared<WindowEntry>();
  entry->label = label;
  switch (impl_->windows->claim(label, entry)) {
    case WindowClaim::Taken:
      return lab::fail("a window labelled " + lab::proto::clean_for_log(label) + " already exists");
    case WindowClaim::Revived: return {};  // the dying window stays as it was made
    case WindowClaim::Fresh: break;
  }
  run_on_main([this, entry, props] { impl_->make_window(entry, props); });
  return {};
}

bool Shell::has_window(const std::string& label) const { return impl_->windows->live(label); }

std::vector<std::string> Shell::window_labels() const { return impl_->windows->live_labels(); }

void Shell::destroy_window(const std::string& label) {
  auto ticket = impl_->windows->release(label);
  if (!ticket) return;
  // Always a later turn of the main loop, also when asked on the main thread: until then
  // the label stays with the dying window, and a window asked for again under it is this
  // one taken back.
  auto* destroy = new std::function<void()>([windows = impl_->windows, label, t = *ticket] {
    if (auto entry = windows->finish(label, t)) {
      (*entry)->destroy_requested = true;
      if ((*entry)->window != nullptr) gtk_widget_destroy((*entry)->window);
    }
  });
  g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, destroy, drop_queued);
}

void Shell::unminimize(const std::string& label) {
  run_on_main([this, label] {
    if (auto e = impl_->window(label); e && e->window) gtk_window_deiconify(GTK_WINDOW(e->window));
  });
}

void Shell::show(const std::string& label) {
  run_on_main([this, label] {
    if (auto e = impl_->window(label); e && e->window) gtk_widget_show_all(e->window);
  });
}

void Shell::set_focus(const std::string& label) {
  run_on_main([this, label] {
    if (auto e = impl_->window(label); e && e->window) {
      gtk_window_present(GTK_WINDOW(e->window));
      if (e->view != nullptr) gtk_widget_grab_focus(GTK_WIDGET(e->view));
    }
  });
}

void Shell::refuse_close(const std::string& label) {
  run_on_main([this, label] {
    if (auto e = impl_->window(label)) e->refuse_close = true;
  });
}

void Shell::Impl::make_window(const std::shared_ptr<WindowEntry>& entry, const WindowProps& props) {
  if (entry->destroy_requested || window(entry->label) != entry) return;  // gone before it was made

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(win);
  gtk_window_set_title(w, props.title.c_str());
  gtk_window_set_decorated(w, props.decorated);
  int width = props.width ? static_cast<int>(std::lround(*props.width)) : -1;
  int height = props.height ? static_cast<int>(std::lround(*props.height)) : -1;
  // GTK makes a non-resizable window at least as large as its content's natural size, and a
  // web view's is 200 px high: the 52 px viewing notice came out 200 px high. So a fixed size
  // is kept by equal minimum and maximum sizes instead, which the window manager reads as
  // not resizable too.
  const bool fixed_size = !props.resizable && !props.fullscreen && width > 0 && height > 0;
  gtk_window_set_resizable(w, props.resizable || fixed_size);
  gtk_window_set_deletable(w, props.closable);
  gtk_window_set_keep_above(w, props.always_on_top);
  if (props.all_workspaces) gtk_window_stick(w);
  gtk_window_set_skip_taskbar_hint(w, props.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, props.skip_taskbar);
  gtk_window_set_accept_focus(w, props.focusable);
  gtk_window_set_focus_on_map(w, props.focused && props.focusable);

  if (width > 0 || height > 0) gtk_window_set_default_size(w, width, height);
  if (fixed_size) {
    GdkGeometry g{};
    g.min_width = g.max_width = width;
    g.min_height = g.max_height = height;
    gtk_window_set_geometry_hints(w, nullptr, &g,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  } else if (props.min_width || props.min_height) {
    GdkGeometry g{};
    g.min_width = props.min_width ? static_cast<int>(std::lround(*props.min_width)) : 0;
    g.min_height = props.min_height ? static_cast<int>(std::lround(*props.min_height)) : 0;
    gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
  }

  GdkDisplay* display = gtk_widget_get_display(win);
  GdkMonitor* place_monitor = nullptr;
  if (props.top_gap && fixed_size &&
      pin_to_top(w, primary_or_first(display), static_cast<int>(std::lround(*props.top_gap)), width,
                 height)) {
    // The desktop keeps it there, at the fixed size it is made at (a layer surface has no
    // other).
  } else if (props.x && props.y) {
    int x = static_cast<int>(std::lround(*props.x));
    int y = static_cast<int>(std::lround(*props.y));
    gtk_window_move(w, x, y);
    place_monitor = gdk_display_get_monitor_at_point(display, x, y);
  } else if (props.center) {
    if (GdkMonitor* primary = primary_or_first(display)) {
      GdkRectangle geo;
      gdk_monitor_get_geometry(primary, &geo);
      int ww = width > 0 ? width : 0, hh = height > 0 ? height : 0;
      gtk_window_move(w, geo.x + std::max(0, (geo.width - ww) / 2),
                      geo.y + std::max(0, (geo.height - hh) / 2));
    } else {
      gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    }
  }

  if (props.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, visual);
    gtk_widget_set_app_paintable(win, TRUE);
  }

  // Minimize and maximize buttons exist only as window-manager functions.
  auto* realize =
      new RealizeData{props.resizable, props.minimizable, props.maximizable, props.closable};
  g_signal_connect_data(
      win, "realize", G_CALLBACK(on_realize), realize,
      [](gpointer p, GClosure*) { delete static_cast<RealizeData*>(p); }, GConnectFlags(0));

  // One content manager per web view: the bridge, the window's label and the channel.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string init =
      "window.__LAB_BRIDGE_INIT__ = {\"label\": " + json_quote(entry->label) + "};\n";
  WebKitUserScript* init_script =
      webkit_user_script_new(init.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  std::string bridge(bridge_script());
  WebKitUserScript* bridge_user_script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, init_script);
  webkit_user_content_manager_add_script(content, bridge_user_script);
  webkit_user_script_unref(init_script);
  webkit_user_script_unref(bridge_user_script);
  g_signal_connect(content, "script-message-with-reply-received::lab",
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "lab", nullptr);

  WebKitSettings* settings = webkit_settings_new();
#ifdef PUPILO_DEVTOOLS
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  // Every window's page runs in one shared web process: each view is related to one that
  // exists now (status windows are destroyed, not hidden, so none is kept for this). The
  // content manager stays the window's own, with its label and its page calls.
  WebKitWebView* related = nullptr;
  for (const auto& other : windows->values()) {
    if (other != entry && other->view != nullptr && !other->destroy_requested)
      related = other->view;
  }
  auto* view = related != nullptr
                   ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                  "user-content-manager", content, "settings",
                                                  settings, nullptr))
                   : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                  "user-content-manager", content, "settings",
                                                  settings, nullptr));
  g_object_unref(settings);
  if (props.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));

  entry->window = win;
  entry->view = view;
  entry->content = content;
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), this);
  // The window owns a reference to its entry, so the entry outlives the registry's.
  g_object_set_data_full(G_OBJECT(win), "lab-window-entry", new std::shared_ptr<WindowEntry>(entry),
                         [](gpointer p) { delete static_cast<std::shared_ptr<WindowEntry>*>(p); });

  std::string page = props.page;
  while (page.starts_with('/')) page.erase(page.begin());
  std::string uri = std::string(kAppOrigin) + "/" + page;
  webkit_web_view_load_uri(view, uri.c_str());

  if (props.fullscreen) {
    GdkMonitor* target = place_monitor;
    int n = gdk_display_get_n_monitors(display);
    int index = -1;
    for (int i = 0; i < n && target != nullptr; ++i) {
      if (gdk_display_get_monitor(display, i) == target) index = i;
    }
    if (index >= 0) {
      gtk_window_fullscreen_on_monitor(w, gtk_widget_get_screen(win), index);
    } else {
      gtk_window_fullscreen(w);
    }
  }
  gtk_widget_show_all(win);
  if (props.focused && props.focusable) {
    gtk_window_present(w);
    gtk_widget_grab_focus(GTK_WIDGET(view));
  }
}

void Shell::Impl::on_window_destroyed(WindowEntry* dying) {
  // Gone by itself (closed by the student) or at its queued destruction, which already
  // dropped the label.
  windows->forget_if(dying->label,
                     [dying](const std::shared_ptr<WindowEntry>& e) { return e.get() == dying; });
  const bool none_left = windows->empty();
  if (dying->content != nullptr) {
    webkit_user_content_manager_unregister_script_message_handler(dying->content, "lab");
    g_signal_handlers_disconnect_by_data(dying->content, this);
    g_object_unref(dying->content);
    dying->content = nullptr;
  }
  dying->view = nullptr;
  dying->window = nullptr;
  // The last window closing asks to end the loop, like any other exit request.
  if (none_left) exit_gate->request(std::nullopt);
}

lab::Result<std::vector<Monitor>> Shell::monitors() {
  return call_on_main<lab::Result<std::vector<Monitor>>>(
      *this, []() -> lab::Result<std::vector<Monitor>> {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return lab::fail(std::string("no display"));
        std::vector<Monitor> out;
        int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
          GdkMonitor* m = gdk_display_get_monitor(display, i);
          GdkRectangle g;
          gdk_monitor_get_geometry(m, &g);
          int scale = std::max(1, gdk_monitor_get_scale_factor(m));
          // GDK gives logical pixels; the record holds physical ones.
          out.push_back({g.x * scale, g.y * scale, static_cast<std::uint32_t>(g.width * scale),
                         static_cast<std::uint32_t>(g.height * scale), static_cast<double>(scale)});
        }
        return out;
      });
}

lab::Result<std::optional<Monitor>> Shell::primary_monitor() {
  using R = lab::Result<std::optional<Monitor>>;
  return call_on_main<R>(*this, []() -> R {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return lab::fail(std::string("no display"));
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (m == nullptr) return std::optional<Monitor>();
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int scale = std::max(1, gdk_monitor_get_scale_factor(m));
    return std::optional<Monitor>(
        Monitor{g.x * scale, g.y * scale, static_cast<std::uint32_t>(g.width * scale),
                static_cast<std::uint32_t>(g.height * scale), static_cast<double>(scale)});
  });
}

WebKitWebView* web_view_of(Shell& shell, const std::string& label) {
  auto e = shell.impl().window(label);
  return e ? e->view : nullptr;
}

GtkWidget* gtk_window_of(Shell& shell, const std::string& label) {
  auto e = shell.impl().window(label);
  return e ? e->window : nullptr;
}

// ---- page calls ------------------------------------------------------------------------

void Shell::Impl::answer_call(WindowEntry& entry, JSCValue* message,
                              WebKitScriptMessageReply* reply) {
  auto refuse = [reply](const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
  };
  const char* uri = entry.view != nullptr ? webkit_web_view_get_uri(entry.view) : nullptr;
  bool local = uri != nullptr && is_app_uri(uri);

  if (!jsc_value_is_object(message)) return refuse("a call must be an object");
  JSCValue* cmd_value = jsc_value_object_get_property(message, "cmd");
  JSCValue* args_value = jsc_value_object_get_property(message, "args");
  std::string name;
  if (jsc_value_is_string(cmd_value)) {
    char* s = jsc_value_to_string(cmd_value);
    name = s;
    g_free(s);
  }
  std::string args = "{}";
  bool args_ok = jsc_value_is_object(args_value) && !jsc_value_is_array(args_value) &&
                 !jsc_value_is_function(args_value);
  if (args_ok) {
    char* json = jsc_value_to_json(args_value, 0);
    if (json != nullptr) {
      args = json;
      g_free(json);
    } else {
      args_ok = false;
    }
  }
  g_object_unref(cmd_value);
  g_object_unref(args_value);
  if (name.empty()) return refuse("a call needs a command name");
  if (!args_ok) return refuse("the arguments of " + name + " must be an object");

  auto allowed = check_call(shell->context().permissions, name, entry.label, local);
  if (!allowed) return refuse(allowed.error());

  JSCContext* js = jsc_value_get_context(message);
  auto answer_json = [&](const std::string& text) {
    JSCValue* obj = jsc_value_new_object(js, nullptr, nullptr);
    JSCValue* s = jsc_value_new_string(js, text.c_str());
    jsc_value_object_set_property(obj, "json", s);
    webkit_script_message_reply_return_value(reply, obj);
    g_object_unref(s);
    g_object_unref(obj);
  };

  if (is_builtin_command(name)) {
    const AppConfig& cfg = shell->context().config;
    if (name == builtin::listen || name == builtin::unlisten) {
      // The event name is read back from the argument object as JSON.
      JSCValue* a = jsc_value_object_get_property(message, "args");
      JSCValue* ev = jsc_value_object_get_property(a, "event");
      std::string event;
      if (jsc_value_is_string(ev)) {
        char* s = jsc_value_to_string(ev);
        event = s;
        g_free(s);
      }
      g_object_unref(ev);
      g_object_unref(a);
      if (!valid_event_name(event)) return refuse("invalid event name");
      if (name == builtin::listen) {
        entry.subscriptions.insert(event);
      } else {
        entry.subscriptions.erase(event);
      }
      return answer_json("null");
    }
    if (name == builtin::app_name) return answer_json(json_quote(cfg.product_name));
    if (name == builtin::app_version) return answer_json(json_quote(cfg.version));
    if (name == builtin::app_identifier) return answer_json(json_quote(cfg.identifier));
    return refuse("command " + name + " not found");
  }

  std::optional<CommandResult> result;
  if (command) result = command(CommandCall{entry.label, name, args});
  if (!result) return refuse("command " + name + " not found");
  if (!result->ok()) return refuse(result->error());
  CommandAnswer& a = result->value();
  if (!a.is_bytes) return answer_json(a.json_text.empty() ? std::string("null") : a.json_text);

  // WebKit's reply channel keeps a typed array's type but not its contents, so the bytes
  // travel as Base64 text and the bridge turns them back into a Uint8Array.
  gchar* b64 = g_base64_encode(a.raw.data(), a.raw.size());
  JSCValue* obj = jsc_value_new_object(js, nullptr, nullptr);
  JSCValue* s = jsc_value_new_string(js, b64);
  jsc_value_object_set_property(obj, "bytes64", s);
  webkit_script_message_reply_return_value(reply, obj);
  g_object_unref(s);
  g_object_unref(obj);
  g_free(b64);
}

namespace {

gboolean on_script_message(WebKitUserContentManager* content, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* d = static_cast<Shell::Impl*>(data);
  auto entry = d->window_of_content(content);
  if (!entry) {
    webkit_script_message_reply_return_error_message(reply,
                                                     "the calling web view belongs to no window");
    return TRUE;
  }
  d->answer_call(*entry, message, reply);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(request);
      if (uri != nullptr && is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        lab::log::warn(kTarget, "navigation refused: {}",
                       lab::proto::clean_for_log(uri ? uri : ""));
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default: return FALSE;
  }
}

void on_uri_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_request(shell->context(), path != nullptr ? path : "");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, served->media_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->media_type.c_str());
  for (auto& [name, value] : served->headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::shared_ptr<WindowEntry> entry_of(GtkWidget* widget) {
  auto* p = static_cast<std::shared_ptr<WindowEntry>*>(
      g_object_get_data(G_OBJECT(widget), "lab-window-entry"));
  return p != nullptr ? *p : nullptr;
}

gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer) {
  auto entry = entry_of(widget);
  return entry && entry->refuse_close ? TRUE : FALSE;
}

void on_destroy(GtkWidget* widget, gpointer data) {
  if (auto entry = entry_of(widget))
    static_cast<Shell::Impl*>(data)->on_window_destroyed(entry.get());
}

void on_realize(GtkWidget* widget, gpointer data) {
  auto* r = static_cast<RealizeData*>(data);
  if (r->resizable && r->minimizable && r->maximizable && r->closable) return;
  int functions = GDK_FUNC_MOVE;
  if (r->resizable) functions |= GDK_FUNC_RESIZE;
  if (r->minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (r->maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (r->closable) functions |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

}  // namespace

}  // namespace pupilo::shell

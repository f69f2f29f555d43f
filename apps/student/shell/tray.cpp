// The tray icon through libayatana-appindicator3 (or the older libappindicator3), loaded at
// run time: a desktop without it still runs the app, only without a tray icon.

#include <dlfcn.h>
#include <glib/gstdio.h>

#include <cstdlib>

#include <fmt/core.h>

#include "common/log.hpp"
#include "protocol/utf8.hpp"
#include "shell/app_shell_impl.hpp"
#include "src/core/runtime_folder.hpp"

namespace pupilo::shell {

namespace {

// The few entry points of the indicator library that the shell uses.
struct IndicatorApi {
  void* (*indicator_new)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_icon_full)(void* indicator, const char* icon_name, const char* description) = nullptr;
  void (*set_icon_theme_path)(void* indicator, const char* path) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

lab::Result<IndicatorApi> load_indicator(const std::vector<std::string>& libraries) {
  std::string errors;
  for (const auto& name : libraries) {
    void* lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* e = dlerror();
      errors += (errors.empty() ? "" : "; ") + std::string(e != nullptr ? e : name);
      continue;
    }
    IndicatorApi api;
    api.indicator_new =
        reinterpret_cast<decltype(api.indicator_new)>(dlsym(lib, "app_indicator_new"));
    api.set_status =
        reinterpret_cast<decltype(api.set_status)>(dlsym(lib, "app_indicator_set_status"));
    api.set_menu = reinterpret_cast<decltype(api.set_menu)>(dlsym(lib, "app_indicator_set_menu"));
    api.set_icon_full =
        reinterpret_cast<decltype(api.set_icon_full)>(dlsym(lib, "app_indicator_set_icon_full"));
    api.set_icon_theme_path = reinterpret_cast<decltype(api.set_icon_theme_path)>(
        dlsym(lib, "app_indicator_set_icon_theme_path"));
    api.set_title =
        reinterpret_cast<decltype(api.set_title)>(dlsym(lib, "app_indicator_set_title"));
    if (api.indicator_new && api.set_status && api.set_menu && api.set_icon_full &&
        api.set_icon_theme_path && api.set_title) {
      return api;  // the library stays loaded for the life of the process
    }
    errors += (errors.empty() ? "" : "; ") + name + " lacks the indicator functions";
    dlclose(lib);
  }
  return lab::fail("no tray indicator library: " + errors);
}

}  // namespace

struct TrayEntry {
  Shell* shell = nullptr;
  IndicatorApi api;
  void* indicator = nullptr;
  std::string id;
  std::string folder;   // private folder holding the picture files
  std::string picture;  // current picture file
  unsigned serial = 0;
  TrayMenuHandler handler;
  GtkWidget* menu = nullptr;
};

namespace {

// A new folder (mode 0700) for the tray's pictures: in the private runtime folder,
// which the session's end clears, since the app is killed rather than quit; in the
// temporary folder only when there is none.
lab::Result<std::string> make_picture_folder() {
  if (auto runtime = private_runtime_folder()) {
    std::string made = (*runtime / "pupilo-tray-XXXXXX").string();
    if (::mkdtemp(made.data()) != nullptr) return made;
  }
  gchar* folder = g_dir_make_tmp("pupilo-tray-XXXXXX", nullptr);
  if (folder == nullptr) return lab::fail(std::string("no folder for the tray picture"));
  std::string made = folder;
  g_free(folder);
  return made;
}

// Saves the picture as a new PNG in the tray's folder and returns its icon name.
lab::Result<std::string> save_picture(TrayEntry& t, const RgbaImage& picture) {
  if (picture.width == 0 || picture.height == 0 ||
      picture.rgba.size() != std::size_t{picture.width} * picture.height * 4) {
    return lab::fail(std::string("the tray picture has the wrong size"));
  }
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(
      picture.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(picture.width),
      static_cast<int>(picture.height), static_cast<int>(picture.width * 4), nullptr, nullptr);
  // A new file name each time: indicator hosts cache pictures by name.
  std::string name = fmt::format("{}-{}", t.id, ++t.serial);
  std::string path = t.folder + "/" + name + ".png";
  GError* error = nullptr;
  gboolean ok = gdk_pixbuf_save(pb, path.c_str(), "png", &error, nullptr);
  g_object_unref(pb);
  if (!ok) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return lab::fail("the tray picture could not be written: " + text);
  }
  if (!t.picture.empty()) g_unlink(t.picture.c_str());
  t.picture = path;
  return name;
}

lab::Result<void> write_picture(TrayEntry& t, const RgbaImage& picture) {
  auto name = save_picture(t, picture);
  if (!name) return lab::fail(std::move(name).error());
  t.api.set_icon_full(t.indicator, name->c_str(), "Pelgra Lab");
  return {};
}

void on_menu_item(GtkMenuItem* item, gpointer data) {
  auto* t = static_cast<TrayEntry*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "lab-item-id"));
  if (t->handler && id != nullptr) t->handler(*t->shell, id);
}

GtkWidget* build_menu(TrayEntry& t, const std::vector<TrayMenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* w = nullptr;
    if (item.kind == TrayMenuItem::Kind::Separator) {
      w = gtk_separator_menu_item_new();
    } else {
      w = gtk_menu_item_new_with_label(item.text.c_str());  // no mnemonics: "_" stays text
      gtk_widget_set_sensitive(w, item.enabled);
      g_object_set_data_full(G_OBJECT(w), "lab-item-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(on_menu_item), &t);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  return menu;
}

std::shared_ptr<TrayEntry> find_tray(Shell::Impl& d, const std::string& id) {
  std::lock_guard lock(d.mutex);
  auto it = d.trays.find(id);
  return it == d.trays.end() ? nullptr : it->second;
}

}  // namespace

lab::Result<void> Shell::create_tray(const std::string& id, const RgbaImage& picture,
                                     const std::string& tooltip,
                                     const std::vector<TrayMenuItem>& menu,
                                     TrayMenuHandler handler) {
  using R = lab::Result<void>;
  return call_on_main<R>(*this, [&]() -> R {
    if (find_tray(*impl_, id)) return lab::fail("a tray icon " + id + " already exists");
    auto api = load_indicator(impl_->options.tray_libraries);
    if (!api) return lab::fail(std::move(api).error());
    auto t = std::make_shared<TrayEntry>();
    t->shell = this;
    t->api = *api;
    t->id = id;
    t->handler = std::move(handler);
    auto folder = make_picture_folder();
    if (!folder) return lab::fail(std::move(folder).error());
    t->folder = std::move(*folder);
    auto icon = save_picture(*t, picture);
    if (!icon) return lab::fail(std::move(icon).error());
    t->indicator = t->api.indicator_new(id.c_str(), icon->c_str(), kCategoryApplicationStatus);
    if (t->indicator == nullptr)
      return lab::fail(std::string("the tray indicator could not be made"));
    t->api.set_icon_theme_path(t->indicator, t->folder.c_str());
    t->api.set_title(t->indicator, tooltip.c_str());
    t->menu = build_menu(*t, menu);
    t->api.set_menu(t->indicator, GTK_MENU(t->menu));
    t->api.set_status(t->indicator, kStatusActive);
    std::lock_guard lock(impl_->mutex);
    impl_->trays[id] = t;
    return {};
  });
}

bool Shell::has_tray(const std::string& id) const { return find_tray(*impl_, id) != nullptr; }

lab::Result<void> Shell::set_tray_picture(const std::string& id, const RgbaImage& picture) {
  using R = lab::Result<void>;
  return call_on_main<R>(*this, [&]() -> R {
    auto t = find_tray(*impl_, id);
    if (!t) return lab::fail("no tray icon " + id);
    return write_picture(*t, picture);
  });
}

lab::Result<void> Shell::set_tray_tooltip(const std::string& id, const std::string& tooltip) {
  using R = lab::Result<void>;
  return call_on_main<R>(*this, [&]() -> R {
    auto t = find_tray(*impl_, id);
    if (!t) return lab::fail("no tray icon " + id);
    // Indicator hosts show the title as the icon's tooltip.
    t->api.set_title(t->indicator, tooltip.c_str());
    return {};
  });
}

lab::Result<void> Shell::set_tray_menu(const std::string& id,
                                       const std::vector<TrayMenuItem>& menu) {
  using R = lab::Result<void>;
  return call_on_main<R>(*this, [&]() -> R {
    auto t = find_tray(*impl_, id);
    if (!t) return lab::fail("no tray icon " + id);
    t->menu = build_menu(*t, menu);
    t->api.set_menu(t->indicator, GTK_MENU(t->menu));
    return {};
  });
}

}  // namespace pupilo::shell

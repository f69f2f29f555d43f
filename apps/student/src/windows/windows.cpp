#include "windows/windows.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/log.hpp"

namespace pupilo {

namespace {

using lab::proto::PresentMode;

constexpr double VIEWING_WIDTH = 440;
constexpr double VIEWING_HEIGHT = 52;
constexpr double VIEWING_TOP_GAP = 6;

bool is_status_label(std::string_view label) {
  return is_lock_label(label) || label == PRESENT_LABEL || label == POWER_LABEL ||
         label == VIEWING_LABEL;
}

// A status window made with close refused; a failed make is logged by the caller.
bool make_status_window(WindowHost& host, std::string_view label, const WindowProps& props,
                        std::string_view shown, std::string_view failed) {
  const std::string name(label);
  auto made = host.create_window(name, props);
  if (!made) {
    lab::log::error(WINDOWS_LOG_TARGET, "{}: {}", failed, made.error());
    return false;
  }
  host.refuse_close(name);
  lab::log::info(WINDOWS_LOG_TARGET, "{}", shown);
  return true;
}

// The usual shape of a status window: wanted and missing -> make, unwanted and present ->
// destroy.
void follow(WindowHost& host, std::string_view label, bool wanted, const WindowProps& props,
            std::string_view shown, std::string_view failed) {
  const std::string name(label);
  const bool present = host.has_window(name);
  if (wanted && !present) {
    make_status_window(host, label, props, shown, failed);
  } else if (!wanted && present) {
    host.destroy_window(name);
  }
}

}  // namespace

std::string lock_label(std::size_t index) {
  return std::string(LOCK_LABEL_PREFIX) + std::to_string(index);
}

bool is_lock_label(std::string_view label) { return label.starts_with(LOCK_LABEL_PREFIX); }

bool windowed_mode() {
  const char* value = std::getenv("PUPILO_WINDOWED");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

WindowProps lock_window_props(std::size_t index, const std::optional<Monitor>& monitor) {
  WindowProps p;
  p.title = std::string(LOCK_WINDOW_TITLE);
  if (monitor) {
    const double s = monitor->scale;
    p.x = static_cast<double>(monitor->x) / s;
    p.y = static_cast<double>(monitor->y) / s;
    p.width = static_cast<double>(monitor->width) / s;
    p.height = static_cast<double>(monitor->height) / s;
  }
  p.fullscreen = true;
  p.decorated = false;
  p.resizable = false;
  p.minimizable = false;
  p.maximizable = false;
  p.closable = false;
  p.always_on_top = true;
  p.all_workspaces = true;
  p.skip_taskbar = true;
  // Only the first takes the keyboard; the others would steal it from each other.
  p.focused = index == 0;
  p.focusable = true;
  return p;
}

WindowProps windowed_lock_window_props() {
  WindowProps p;
  p.title = std::string(LOCK_WINDOW_TITLE);
  p.width = 960;
  p.height = 600;
  p.center = true;
  return p;
}

WindowProps present_window_props() {
  WindowProps p;
  p.title = std::string(PRESENT_WINDOW_TITLE);
  p.width = 1120;
  p.height = 680;
  p.min_width = 480;
  p.min_height = 300;
  p.center = true;
  return p;
}

WindowProps power_window_props() {
  WindowProps p;
  p.title = std::string(APP_WINDOW_TITLE);
  p.width = 440;
  p.height = 230;
  p.center = true;
  p.resizable = false;
  p.minimizable = false;
  p.maximizable = false;
  p.closable = false;
  p.always_on_top = true;
  p.all_workspaces = true;
  return p;
}

WindowProps viewing_notice_props(const std::optional<Monitor>& primary) {
  WindowProps p;
  p.title = std::string(APP_WINDOW_TITLE);
  p.width = VIEWING_WIDTH;
  p.height = VIEWING_HEIGHT;
  if (primary) {
    // The whole monitor, not its work area: the notice sits over a top panel.
    const double s = primary->scale;
    p.x = static_cast<double>(primary->x) / s +
          (static_cast<double>(primary->width) / s - VIEWING_WIDTH) * 0.5;
    p.y = static_cast<double>(primary->y) / s + VIEWING_TOP_GAP;
  }
  p.top_gap = VIEWING_TOP_GAP;
  p.transparent = true;
  p.decorated = false;
  p.resizable = false;
  p.minimizable = false;
  p.maximizable = false;
  p.closable = false;
  p.always_on_top = true;
  p.all_workspaces = true;
  p.skip_taskbar = true;
  p.focused = false;
  p.focusable = false;
  return p;
}

WindowProps small_window_props(std::string_view title, double width, double height) {
  WindowProps p;
  p.title = std::string(title);
  p.width = width;
  p.height = height;
  p.center = true;
  p.resizable = false;
  p.minimizable = false;
  p.maximizable = false;
  p.always_on_top = true;
  return p;
}

std::vector<std::string> lock_windows(const WindowHost& host) {
  auto labels = host.window_labels();
  std::erase_if(labels, [](const std::string& l) { return !is_lock_label(l); });
  return labels;
}

bool lock_wanted(bool locked, std::optional<PresentMode> presenting) {
  return locked || presenting == PresentMode::FullScreen;
}

void show_lock_windows(WindowHost& host, bool locked, std::optional<PresentMode> presenting) {
  const auto existing = lock_windows(host);
  const bool wanted = lock_wanted(locked, presenting);
  if (wanted && !existing.empty()) return;  // never added to, moved or re-made while up
  if (!wanted) {
    if (existing.empty()) return;
    for (const auto& label : existing) host.destroy_window(label);
    lab::log::info(WINDOWS_LOG_TARGET, "unlocked");
    return;
  }

  const bool windowed = windowed_mode();
  std::vector<Monitor> monitors;
  if (auto listed = host.monitors()) monitors = std::move(listed).value();
  const std::size_t count = windowed ? 1 : std::max<std::size_t>(monitors.size(), 1);

  for (std::size_t i = 0; i < count; ++i) {
    const std::string label = lock_label(i);
    std::optional<Monitor> monitor;
    if (i < monitors.size()) monitor = monitors[i];
    const WindowProps props =
        windowed ? windowed_lock_window_props() : lock_window_props(i, monitor);
    auto made = host.create_window(label, props);
    if (!made) {
      lab::log::error(WINDOWS_LOG_TARGET, "lock screen could not open: {}", made.error());
      continue;
    }
    if (!windowed) host.refuse_close(label);
  }
  lab::log::info(WINDOWS_LOG_TARGET, {{"screens", count}}, "locked");
}

void show_present_window(WindowHost& host, std::optional<PresentMode> presenting) {
  follow(host, PRESENT_LABEL, presenting == PresentMode::Window, present_window_props(),
         "teacher's screen shown in a window", "teacher's screen window could not open");
}

void show_power_window(WindowHost& host, const SessionView& view) {
  const auto& s = view.status;
  // While the lock windows are up they show the countdown themselves.
  const bool wanted = s.power.has_value() && !s.locked && s.presenting != PresentMode::FullScreen;
  follow(host, POWER_LABEL, wanted, power_window_props(), "power warning shown",
         "power warning could not open");
}

void show_viewing_notice(WindowHost& host, bool wanted) {
  const std::string name(VIEWING_LABEL);
  const bool present = host.has_window(name);
  if (wanted && !present) {
    std::optional<Monitor> primary;
    if (auto asked = host.primary_monitor()) primary = *asked;
    make_status_window(host, VIEWING_LABEL, viewing_notice_props(primary),
                       "teacher is viewing this screen", "viewing notice could not open");
  } else if (!wanted && present) {
    host.destroy_window(name);
  }
}

void open_window(WindowHost& host, std::string_view label, std::string_view title, double width,
                 double height) {
  const std::string name(label);
  if (host.has_window(name)) {
    // Raised as it is: same title, size and page.
    host.unminimize(name);
    host.show(name);
    host.set_focus(name);
    return;
  }
  auto made = host.create_window(name, small_window_props(title, width, height));
  if (!made) {
    lab::log::error(WINDOWS_LOG_TARGET, "{} window could not open: {}", label, made.error());
  }
}

void close_window(WindowHost& host, std::string_view label) {
  // A close command is a close request: the status windows refuse it (the windowed-mode
  // lock window excepted).
  if (is_status_label(label) && !(is_lock_label(label) && windowed_mode())) return;
  const std::string name(label);
  if (host.has_window(name)) host.destroy_window(name);
}

}  // namespace pupilo

#pragma once
// What the window logic needs from the desktop: windows made from a label and
// properties, found and destroyed by label, a few state queries and repairs,
// and the monitors. The GTK shell implements it (shell/window_host_gtk.*);
// the tests record calls on a fake.
//
// Every method may be called from any thread. Queries return nothing when
// they cannot answer (no such window, not drawn yet, no display).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/result.hpp"
#include "windows/window_registry.hpp"

namespace pupilo {

// A monitor in the order of the display's monitor numbers; position and size in physical
// pixels.
struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
};

// How a window is made. Sizes and positions are logical pixels.
struct WindowProps {
  std::string title;
  std::string page = "index.html";
  std::optional<double> width, height;
  std::optional<double> min_width, min_height;
  std::optional<double> x, y;  // absent: centred when `center`, else where the desktop puts it
  bool center = false;         // centred on the primary monitor
  // Kept this far below the primary monitor's top edge, centred across it, by the desktop
  // itself where it can do that (a layer surface: Wayland ignores a window's own position);
  // x and y place it everywhere else.
  std::optional<double> top_gap;
  bool fullscreen = false;
  bool decorated = true;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool always_on_top = false;
  bool all_workspaces = false;
  bool skip_taskbar = false;
  bool focused = true;  // takes the keyboard focus when made
  bool focusable = true;
  bool transparent = false;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Makes the window, or takes back a dying one of that label as it is (the
  // rule of WindowRegistry). The error is the shell's text.
  virtual lab::Result<void> create_window(const std::string& label, const WindowProps& props) = 0;
  // Open windows that are not being destroyed, in the shell's order.
  virtual std::vector<std::string> window_labels() const = 0;
  virtual bool has_window(const std::string& label) const = 0;
  // Destroys without asking the window's close listeners, in a later turn of
  // the main loop; from now on the window is no longer listed or found.
  virtual void destroy_window(const std::string& label) = 0;
  // Close requests on this window are refused from now on.
  virtual void refuse_close(const std::string& label) = 0;

  virtual void unminimize(const std::string& label) = 0;
  virtual void show(const std::string& label) = 0;
  virtual void set_focus(const std::string& label) = 0;
  virtual void set_fullscreen(const std::string& label) = 0;
  virtual void set_always_on_top(const std::string& label) = 0;

  virtual std::optional<bool> is_minimized(const std::string& label) = 0;
  virtual std::optional<bool> is_visible(const std::string& label) = 0;
  virtual std::optional<bool> is_fullscreen(const std::string& label) = 0;
  virtual std::optional<bool> has_focus(const std::string& label) = 0;

  virtual lab::Result<std::vector<Monitor>> monitors() = 0;
  virtual lab::Result<std::optional<Monitor>> primary_monitor() = 0;
};

}  // namespace pupilo

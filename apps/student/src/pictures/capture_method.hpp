#pragma once
// How the app takes screen pictures: through KWin on KDE, or by running one
// of four screenshot programs. Decided once per process from the desktop's
// environment and the programs along PATH; after a KWin failure the best
// screenshot program takes over.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pupilo {

enum class CaptureMethod : std::uint8_t {
  Kwin = 0,
  Spectacle = 1,
  Grim = 2,
  GnomeScreenshot = 3,
  Import = 4,
  Gdi = 5,  // named for the agent's sake; never available here
};

// "kwin", "spectacle", "grim", "gnome-screenshot", "import", "gdi": the text of
// the `capture` field of hello and of the logs.
std::string_view capture_method_name(CaptureMethod method);

// What the environment says about the desktop.
struct DesktopSession {
  std::string desktop;  // XDG_CURRENT_DESKTOP as read; empty when unset or not UTF-8
  bool wayland = false;
  bool operator==(const DesktopSession&) const = default;
};

DesktopSession desktop_session();

// The methods worth trying on this desktop, best first, no value twice.
std::vector<CaptureMethod> capture_candidates(std::string_view desktop, bool wayland);

// Whether the desktop is KDE (XDG_CURRENT_DESKTOP holds "kde" in any case).
bool is_kde();

// kwin: is_kde; gdi: never; a tool: a regular file of its name (symbolic links
// followed, execute bit not needed) in one of the PATH folders.
bool method_available(CaptureMethod method);

// The best available method other than KWin, computed afresh.
std::optional<CaptureMethod> fallback_capture_method();

// The one-time detection, with its log line.
std::optional<CaptureMethod> detect_capture_method();

// The once-only detection and the KWin failure flag. The process has one
// (below); tests make their own.
class CaptureMethodCell {
 public:
  // The method to use now; detects on the first call.
  std::optional<CaptureMethod> get();
  // Set when a KWin picture fails; never cleared.
  void set_kwin_failed() { kwin_failed_.store(true, std::memory_order_relaxed); }
  bool kwin_failed() const { return kwin_failed_.load(std::memory_order_relaxed); }

 private:
  std::once_flag once_;
  std::optional<CaptureMethod> detected_;
  std::atomic<bool> kwin_failed_{false};
};

// The process's cell.
CaptureMethodCell& process_capture_cell();

// `process_capture_cell().get()`.
std::optional<CaptureMethod> capture_method();

// The name for hello: the method's name, or nullopt when there is none.
std::optional<std::string> capture_name_for_hello();

}  // namespace pupilo

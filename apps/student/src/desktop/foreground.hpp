#pragma once
// The app in front: the display name of the app the student is using (never a
// window title), worked out from a desktop file name and a window class, and
// reported to the agent when it changes. Also the X11 source of it: a poller
// that asks `xprop` for the active window and its class.

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"

namespace pupilo {

inline constexpr std::string_view FOREGROUND_TARGET = "pupilo_lib::foreground";

// Desktop ids and window classes (ASCII lower case) that never count as an app
// in front: the desktop shell, the window manager and this app itself.
inline constexpr std::array<std::string_view, 6> IGNORED_APP_NAMES = {
    "plasmashell", "org.kde.plasmashell", "kwin", "kwin_wayland", "pupilo", "org.pelgra.pupilo"};

inline constexpr std::size_t MAX_APP_NAME_CHARS = 64;

// A desktop entry larger than this is not read: entries are a few KiB, and a
// huge file must not stall the thread that looks names up.
inline constexpr std::size_t MAX_DESKTOP_ENTRY_BYTES = std::size_t{256} * 1024;

// The folders searched for desktop entries, from the values of XDG_DATA_HOME,
// HOME and XDG_DATA_DIRS (none: unset): the user's folder, the data folders,
// then flatpak's exports, each joined with "applications".
std::vector<std::filesystem::path> desktop_entry_dirs_from(
    std::optional<std::string_view> data_home, std::optional<std::string_view> home,
    std::optional<std::string_view> data_dirs);
// The same from the process's environment.
std::vector<std::filesystem::path> desktop_entry_dirs();

// The "Name=" of the "[Desktop Entry]" group of a desktop entry's text; none
// when the group has no such line or its value is empty.
std::optional<std::string> desktop_entry_name(std::string_view text);

// The whole text of a desktop entry, or none when it is missing, not a regular
// file (a FIFO, a folder), larger than MAX_DESKTOP_ENTRY_BYTES, unreadable or
// not valid UTF-8. Opened without blocking; symbolic links are followed.
std::optional<std::string> read_desktop_entry(const std::filesystem::path& path);

// The display name of an app from its desktop file name and window class
// (either may be empty), looked up in `folders`; none when nothing counts.
std::optional<std::string> app_display_name(std::string_view desktop_file,
                                            std::string_view window_class,
                                            const std::vector<std::filesystem::path>& folders);

// Stores the name and, when it changed, offers `active_app` to the link.
void report_front_app(AppState& state, std::optional<std::string> name);

// ---- the X11 source ----------------------------------------------------------------------

// Runs `xprop` (found on PATH) once: what it printed when it exited with 0.
std::optional<std::string> run_xprop(const std::vector<std::string>& args);

// The active window's id from `xprop -root -notype _NET_ACTIVE_WINDOW`; none
// when there is none or it is not a plausible id.
std::optional<std::string> active_window_id(std::string_view xprop_output);

// The last quoted string of `xprop -id ID -notype WM_CLASS` (the class);
// none when there is none or it is empty.
std::optional<std::string> window_class_of(std::string_view xprop_output);

// One poll: the display name of the active window's app.
std::optional<std::string> poll_front_app_x11(const std::vector<std::filesystem::path>& folders);

struct X11PollSettings {
  std::chrono::milliseconds every{2000};
};

// Body of the X11 poller thread: polls at once, then `every` after each poll.
[[noreturn]] void watch_front_app_x11(AppState& state, X11PollSettings settings = {});

// ---- which source this desktop has -------------------------------------------------------

enum class FrontAppSource { KWin, X11, None };

struct DesktopEnv {
  std::optional<std::string> current_desktop;  // XDG_CURRENT_DESKTOP
  std::optional<std::string> wayland_display;  // WAYLAND_DISPLAY
  std::optional<std::string> session_type;     // XDG_SESSION_TYPE
  std::optional<std::string> display;          // DISPLAY
  std::optional<std::string> path;             // PATH
};
DesktopEnv desktop_env_from_process();

struct FrontAppChoice {
  FrontAppSource source = FrontAppSource::None;
  std::string desktop;  // XDG_CURRENT_DESKTOP in ASCII lower case, or empty
  bool wayland = false;
};

// KDE (a desktop name holding "kde" in any case): KWin; else the X11 poller
// when this is not a Wayland session, DISPLAY is set and a PATH folder holds a
// regular file named "xprop"; else none.
FrontAppChoice choose_front_app_source(const DesktopEnv& env);

// KWin is the desktop's window manager.
bool is_kde(const DesktopEnv& env);

// Logs the choice; for X11 also starts the poller on a detached thread.
void start_front_app_source(AppState& state, const FrontAppChoice& choice);

}  // namespace pupilo

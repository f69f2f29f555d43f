#pragma once
// The app's windows: which exist, under which label, with which properties.
//
// Four follow the agent's status (lock windows, one per monitor; present;
// power; viewing notice): each `show_*` makes its window when wanted and
// missing, destroys it when unwanted and present, and otherwise leaves it
// alone. Status windows refuse close requests, so they go only through these
// functions. The small windows (message, files, hand) are made or raised by
// `open_window` and close normally.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "protocol/session_messages.hpp"
#include "windows/window_host.hpp"

namespace pupilo {

inline constexpr std::string_view WINDOWS_LOG_TARGET = "pupilo_lib::windows";

inline constexpr std::string_view LOCK_LABEL_PREFIX = "lock-";
inline constexpr std::string_view PRESENT_LABEL = "present";
inline constexpr std::string_view POWER_LABEL = "power";
inline constexpr std::string_view VIEWING_LABEL = "viewing";

inline constexpr std::string_view LOCK_WINDOW_TITLE = "Lab Control Lock";
inline constexpr std::string_view PRESENT_WINDOW_TITLE = "Teacher's screen · Pelgra Lab";
inline constexpr std::string_view APP_WINDOW_TITLE = "Pelgra Lab";

// "lock-" and the monitor's index.
std::string lock_label(std::size_t index);
bool is_lock_label(std::string_view label);

// PUPILO_WINDOWED is exactly "1": one ordinary lock window for testing the
// app on a desktop, and no lock-screen watch. Read anew on every call.
bool windowed_mode();

// Properties of each kind of window (logical pixels).
WindowProps lock_window_props(std::size_t index, const std::optional<Monitor>& monitor);
WindowProps windowed_lock_window_props();
WindowProps present_window_props();
WindowProps power_window_props();
WindowProps viewing_notice_props(const std::optional<Monitor>& primary);
WindowProps small_window_props(std::string_view title, double width, double height);

// Every open lock window, in the host's order.
std::vector<std::string> lock_windows(const WindowHost& host);

// Lock windows while `locked` or while the teacher's screen is shown full
// screen in them.
bool lock_wanted(bool locked, std::optional<lab::proto::PresentMode> presenting);

void show_lock_windows(WindowHost& host, bool locked,
                       std::optional<lab::proto::PresentMode> presenting);
void show_present_window(WindowHost& host, std::optional<lab::proto::PresentMode> presenting);
void show_power_window(WindowHost& host, const SessionView& view);
void show_viewing_notice(WindowHost& host, bool wanted);

// Raises the window when it exists, else makes it as a small window.
void open_window(WindowHost& host, std::string_view label, std::string_view title, double width,
                 double height);
// Destroys the window with that label when one exists.
void close_window(WindowHost& host, std::string_view label);

}  // namespace pupilo

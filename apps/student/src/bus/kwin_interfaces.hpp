#pragma once
// What the app calls of KWin on the session bus: scripting (the app-in-front
// script and the lock guard) and the screenshot interface. Every call waits at
// most KWIN_CALL_TIMEOUT for its reply.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace pupilo::kwin {

inline constexpr std::string_view SERVICE = "org.kde.KWin";
inline constexpr std::chrono::milliseconds KWIN_CALL_TIMEOUT{std::chrono::seconds(5)};

// Scripting: loadScript(path s, plugin s) -> i, unloadScript(plugin s) -> b,
// isScriptLoaded(plugin s) -> b, start() runs every loaded script not running yet.
inline constexpr std::string_view SCRIPTING_PATH = "/Scripting";
inline constexpr std::string_view SCRIPTING_INTERFACE = "org.kde.kwin.Scripting";
inline constexpr std::string_view LOAD_SCRIPT = "loadScript";
inline constexpr std::string_view UNLOAD_SCRIPT = "unloadScript";
inline constexpr std::string_view IS_SCRIPT_LOADED = "isScriptLoaded";
inline constexpr std::string_view START_SCRIPTS = "start";

// A loaded script: run() on its object.
inline constexpr std::string_view SCRIPT_INTERFACE = "org.kde.kwin.Script";
inline constexpr std::string_view RUN_SCRIPT = "run";
// The script's object under current KWin, then under older ones ("/{id}").
std::string script_path(std::int32_t id);
std::string old_script_path(std::int32_t id);

// Screenshots: CaptureWorkspace(options a{sv}, pipe h) -> a{sv} with width,
// height, stride and format (u32); the pixels follow on the pipe.
inline constexpr std::string_view SCREENSHOT_PATH = "/org/kde/KWin/ScreenShot2";
inline constexpr std::string_view SCREENSHOT_INTERFACE = "org.kde.KWin.ScreenShot2";
inline constexpr std::string_view CAPTURE_WORKSPACE = "CaptureWorkspace";

}  // namespace pupilo::kwin

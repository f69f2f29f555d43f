#pragma once
// The app's own D-Bus service on KDE: it loads the app-in-front script into
// KWin and serves what KWin's scripts call: the active window's names
// (ActiveWindow), the lock guard's report that another app took the keyboard
// (LockEscape) and its script's sign of life (LockGuardAlive). The scripts
// call the unique name of the service's connection; the service also asks for
// org.pelgra.Pupilo, but whoever asks first owns that name, so nothing relies
// on it. Also the calls to KWin's scripting interface and the rule for runtime
// files, which the lock guard shares.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/dbus.hpp"
#include "core/app_state.hpp"
#include "core/runtime_folder.hpp"
#include "protocol/result.hpp"

namespace pupilo {

inline constexpr std::string_view KWIN_TARGET = "pupilo_lib::kwin::linux";

inline constexpr std::string_view APP_BUS_NAME = "org.pelgra.Pupilo";
inline constexpr std::string_view APP_OBJECT_PATH = "/Pupilo";
// Replace an owner that allows it, and never wait in the queue: while another
// program holds the name the app asks again from time to time instead.
inline constexpr std::uint32_t APP_BUS_NAME_FLAGS = 2 | 4;
inline constexpr std::string_view FRONT_APP_PLUGIN = "pelgra-pupilo";
inline constexpr std::string_view FRONT_APP_SCRIPT_FILE = "pupilo-kwin.js";

// The lock guard's script sends back the value written into it (see lock_guard.hpp).
inline constexpr std::string_view LOCK_GUARD_ALIVE = "LockGuardAlive";
inline constexpr std::size_t LOCK_GUARD_TOKEN_LIMIT = 64;

// Each app gets at most one LockEscape warning in this time.
inline constexpr std::chrono::seconds ESCAPE_LOG_EVERY{2};

// `name` in the private runtime folder (the scripts KWin runs are written there).
lab::Result<std::filesystem::path, std::string> runtime_file_path(std::string_view name);

// Writes (creates or replaces) a file of the runtime folder; the error is the
// system's text.
lab::Result<void, std::string> write_runtime_file(const std::filesystem::path& path,
                                                  std::string_view text);

// Calls `method` of KWin's scripting interface with one text; the boolean of
// the reply, or the D-Bus error.
lab::Result<bool, std::string> kwin_scripting_call(dbus::Connection& connection,
                                                   std::string_view method, std::string_view text);
// Unloads `plugin`; the outcome does not matter.
void kwin_unload_script(dbus::Connection& connection, std::string_view plugin);
// Loads the script at `path` under `plugin` (unloading that plugin first) and runs it.
lab::Result<void, std::string> kwin_load_script(dbus::Connection& connection,
                                                const std::filesystem::path& path,
                                                std::string_view plugin);

using KwinClock = std::chrono::steady_clock;

// What the service keeps between calls; lives as long as its connection.
struct KwinHandlerState {
  AppState& state;
  std::vector<std::filesystem::path> folders;  // desktop entries, from service start
  // When each app's last LockEscape warning was logged; entries older than
  // ESCAPE_LOG_EVERY are dropped.
  std::map<std::string, KwinClock::time_point> escape_log_times;
  std::function<KwinClock::time_point()> now = [] { return KwinClock::now(); };
  // KWin's unique bus name as last looked up; only its calls are acted on.
  std::optional<std::string> kwin_owner;
};

// Handles one incoming method call: ActiveWindow, LockEscape and
// LockGuardAlive on /Pupilo from KWin act; every call that wants an answer
// gets an empty reply.
bool handle_session_call(KwinHandlerState& handler, const dbus::Message& call,
                         dbus::Connection& connection);

struct KwinServiceSettings {
  std::chrono::milliseconds serve_wait = dbus::SERVE_WAIT;
  // How often the bus name is asked for again while another program holds
  // it, and the script loaded again after KWin restarted and refused it.
  std::chrono::milliseconds retry_every{std::chrono::seconds(5)};
  // The longest wait for the bus's answer to the name request.
  std::chrono::milliseconds name_timeout{std::chrono::seconds(5)};
  // The pause before the service starts again after a failure grows from the
  // first to the longest.
  std::chrono::milliseconds first_pause{std::chrono::seconds(1)};
  std::chrono::milliseconds longest_pause{std::chrono::seconds(30)};
  // Checked before each start; the app's service runs for the whole process.
  std::function<bool()> running = [] { return true; };
  // What the lock guard's reports and the LockEscape warnings are timed by.
  std::function<KwinClock::time_point()> now = [] { return KwinClock::now(); };
};

// Body of the KWin service thread. It writes the app-in-front script for its
// connection's unique name, loads it into KWin, publishes that name for the
// lock guard and serves; the script is loaded again whenever org.kde.KWin gets
// a new owner (KWin restarted). A failure (no bus yet, no answer to the name
// request, KWin refused the script, the connection lost) is logged once per
// cause and the service starts again, on a new connection, after a pause.
// Returns only when `running` says so.
void serve_kwin_front_app(AppState& state, const KwinServiceSettings& settings = {});

}  // namespace pupilo

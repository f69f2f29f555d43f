#pragma once
// The two scripts the app loads into KWin, compiled in from apps/student/kwin.
// Both call the app's service by `service`, the unique bus name of the app's
// own connection.

#include <chrono>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace pupilo {

// The templates: `__APP_SERVICE__` in both, and `__LOCK_PID__`,
// `__LOCK_TITLE__`, `__LOCK_TOKEN__` and `__LOCK_REPORT_MS__` in the lock guard.
std::string_view kwin_front_app_script();
std::string_view kwin_lock_guard_script();

// A unique bus name as the bus hands them out (":1.42"): nothing in it can
// leave the script's quotes.
bool is_unique_bus_name(std::string_view name);

// Reports the active window's desktop file name and class to `service`. A
// `service` that is no unique bus name is left out: the script calls nobody.
std::string front_app_script(std::string_view service);

// The lock guard for the app's process `pid` and the lock windows' title,
// sending `token` (letters and digits only) back to `service` every
// `report_every`; an empty `service` (or one that is no unique bus name): the
// script holds the lock windows and calls nobody.
std::string lock_guard_script(pid_t pid, std::string_view service, std::string_view token,
                              std::chrono::milliseconds report_every);

}  // namespace pupilo

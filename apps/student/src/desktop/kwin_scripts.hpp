#pragma once
// The two scripts the app loads into KWin, compiled in from apps/student/kwin.

#include <chrono>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace pupilo {

// Reports the active window's desktop file name and class to the app.
std::string_view kwin_front_app_script();

// Holds the lock windows on top; `__LOCK_PID__`, `__LOCK_TITLE__`,
// `__LOCK_TOKEN__` and `__LOCK_REPORT_MS__` are filled in.
std::string_view kwin_lock_guard_script();

// The lock guard for the app's process `pid` and the lock windows' title,
// sending `token` (letters and digits only) back every `report_every`.
std::string lock_guard_script(pid_t pid, std::string_view token,
                              std::chrono::milliseconds report_every);

}  // namespace pupilo

#pragma once
// The two scripts the app loads into KWin, compiled in from apps/student/kwin.

#include <string>
#include <string_view>

#include <sys/types.h>

namespace pupilo {

// Reports the active window's desktop file name and class to the app.
std::string_view kwin_front_app_script();

// Holds the lock windows on top; `__LOCK_PID__` and `__LOCK_TITLE__` are filled in.
std::string_view kwin_lock_guard_script();

// The lock guard for the app's process `pid` and the lock windows' title.
std::string lock_guard_script(pid_t pid);

}  // namespace pupilo

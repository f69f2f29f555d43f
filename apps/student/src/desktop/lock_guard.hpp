#pragma once
// The KWin lock guard: while the lock screen is wanted the app keeps a script
// loaded in KWin that holds the lock windows above every other window and
// hands the keyboard back to them. A thread decides every 500 ms: load it when
// the lock starts, load it again when KWin lost it, unload it when the lock ends.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "protocol/result.hpp"

namespace pupilo {

inline constexpr std::string_view LOCK_GUARD_PLUGIN = "pelgra-lab-lock";
inline constexpr std::string_view LOCK_GUARD_SCRIPT_FILE = "pupilo-lock.js";

// What a tick asks of KWin.
class LockGuardKwin {
 public:
  virtual ~LockGuardKwin() = default;
  // Writes the script file again and loads it.
  virtual lab::Result<void, std::string> load() = 0;
  // The outcome does not matter.
  virtual void unload() = 0;
  virtual lab::Result<bool, std::string> is_loaded() = 0;
};

struct LockGuardState {
  bool on = false;                // the guard is believed loaded in KWin
  bool last_load_failed = false;  // so a run of failed loads is logged once
};

// One decision with the lock `wanted` or not.
void lock_guard_tick(LockGuardState& guard, bool wanted, LockGuardKwin& kwin);

struct LockGuardSettings {
  std::chrono::milliseconds every{500};
  // Checked before each tick; the app's guard runs for the whole process.
  std::function<bool()> running = [] { return true; };
};

// Body of the lock-guard thread; returns only when its start fails, which it
// logs, or when `running` says so.
void run_lock_guard(const AppState& state, const LockGuardSettings& settings = {});

}  // namespace pupilo

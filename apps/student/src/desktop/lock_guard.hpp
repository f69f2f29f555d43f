#pragma once
// The KWin lock guard: while the lock screen is wanted the app keeps a script
// loaded in KWin that holds the lock windows above every other window and
// hands the keyboard back to them. A thread decides every 500 ms: load it when
// the lock starts, load it again when KWin lost it, runs another script under
// its name or the app's service moved to a new connection, unload it when the
// lock ends.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "protocol/result.hpp"

namespace pupilo {

inline constexpr std::string_view LOCK_GUARD_PLUGIN = "pelgra-lab-lock";
inline constexpr std::string_view LOCK_GUARD_SCRIPT_FILE = "pupilo-lock.js";

// The script sends its load's value back this often; a script that has not
// done so for LOCK_GUARD_REPORT_WITHIN is not taken for the guard's own.
inline constexpr std::chrono::milliseconds LOCK_GUARD_REPORT_EVERY{1000};
inline constexpr std::chrono::milliseconds LOCK_GUARD_REPORT_WITHIN{3000};

// What a tick asks of KWin.
class LockGuardKwin {
 public:
  virtual ~LockGuardKwin() = default;
  // Writes the script file again, calling the app's service at `service`
  // (empty: nobody), and loads it.
  virtual lab::Result<void, std::string> load(std::string_view service) = 0;
  // The outcome does not matter.
  virtual void unload() = 0;
  virtual lab::Result<bool, std::string> is_loaded() = 0;
  // The script KWin runs under the guard's name is the last one loaded: it
  // sent that load's value back lately. None: loaded too recently to tell.
  virtual std::optional<bool> runs_ours() = 0;
};

struct LockGuardState {
  bool on = false;                   // the guard is believed loaded in KWin
  bool last_load_failed = false;     // so a run of failed loads is logged once
  bool not_ours_logged = false;      // so a run of loads that never report back is logged once
  std::string loaded_for;            // the app's service the loaded script calls (empty: none)
  std::string moved_logged_for;      // so each new connection of the service is logged once
  bool service_down_logged = false;  // so a down service is logged once while it is down
};

// Tells the guard's own script from another one loaded under its name (any
// program of the session may call KWin's scripting interface): each load
// writes a fresh random value into the script, which sends it back through
// the app's service into `reports`.
class LockGuardCheck {
 public:
  using Clock = std::chrono::steady_clock;
  LockGuardCheck(
      LockGuardReports& reports, std::chrono::milliseconds within,
      std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // A new value for the script about to be loaded; the previous one no longer counts.
  std::string next_token();
  // True when the current value came back at most `within` ago; none while
  // the value is younger than `within` and has not come back yet (the script
  // may not have started); else false.
  std::optional<bool> confirmed() const;

 private:
  LockGuardReports& reports_;
  std::chrono::milliseconds within_;
  std::function<Clock::time_point()> now_;
  std::string token_;
  Clock::time_point issued_{};
};

// One decision with the lock `wanted` or not, the app's service at `service`
// (its connection's unique name; empty while the service is down).
void lock_guard_tick(LockGuardState& guard, bool wanted, std::string_view service,
                     LockGuardKwin& kwin);

struct LockGuardSettings {
  std::chrono::milliseconds every{500};
  std::chrono::milliseconds report_every = LOCK_GUARD_REPORT_EVERY;
  std::chrono::milliseconds report_within = LOCK_GUARD_REPORT_WITHIN;
  // The pause before the guard tries again when it could not start (no
  // runtime folder, no session bus) grows from the first to the longest.
  std::chrono::milliseconds first_pause{std::chrono::seconds(1)};
  std::chrono::milliseconds longest_pause{std::chrono::seconds(30)};
  // Checked before each tick; the app's guard runs for the whole process.
  std::function<bool()> running = [] { return true; };
  // When the script's reports are compared with `report_within`; it must be
  // the clock the app's service stamps them with.
  std::function<LockGuardCheck::Clock::time_point()> now = [] {
    return LockGuardCheck::Clock::now();
  };
};

// Body of the lock-guard thread. A failed start is logged once per cause and
// tried again after a pause; returns only when `running` says so.
void run_lock_guard(AppState& state, const LockGuardSettings& settings = {});

}  // namespace pupilo

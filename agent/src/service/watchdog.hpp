#pragma once
// Keeps the student app running: when the user at the screen has had no app
// connected for a while, starts it in that user's systemd user manager.

#include "apps/agent_state.hpp"
#include "system/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

struct WatchdogTimings {
  std::chrono::milliseconds period{5'000};    // between checks; the first runs at once
  std::chrono::milliseconds missing{15'000};  // the app missing this long before a start
  std::chrono::milliseconds retry{30'000};    // least time between two starts
};

// The user at the screen: the first active graphical session.
struct ActiveUser {
  std::string name;
  std::uint32_t uid = 0;
};

struct WatchdogState {
  std::optional<std::chrono::steady_clock::time_point> missing_since;
  std::optional<std::chrono::steady_clock::time_point> last_attempt;
};

// One check: whether to start the app for `user` now. Updates the state.
bool watchdog_step(WatchdogState& state, const std::optional<ActiveUser>& user,
                   const std::vector<AppInfo>& apps, std::chrono::steady_clock::time_point now,
                   const WatchdogTimings& timings = {});

// The programs the watchdog runs, looked up on PATH, and its clocks.
struct WatchdogOptions {
  std::string loginctl = "loginctl";
  std::string systemd_run = "systemd-run";
  WatchdogTimings timings;
};

// The task body. `app` is the student app's program; none ends the task at once.
boost::asio::awaitable<void> watch_student_app(std::shared_ptr<AgentState> state,
                                               std::optional<std::filesystem::path> app,
                                               BlockingPool& pool, WatchdogOptions options = {});

}  // namespace ostrel

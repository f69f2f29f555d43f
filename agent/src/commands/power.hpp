#pragma once
// Shutting down, restarting or logging the student out for the teacher:
// with a student app connected the student gets a 30 s warning first, and
// the teacher can cancel until it runs out.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "protocol/records.hpp"
#include "protocol/result.hpp"

namespace ostrel {

struct PcControl;

inline constexpr std::chrono::milliseconds POWER_WARNING{30'000};

// The system programs the agent runs; names are looked up on PATH.
struct SystemPrograms {
  std::string systemctl = "systemctl";
  std::string loginctl = "loginctl";
};

// "Shutdown", "Restart", "LogOut": how log lines name an operation.
std::string_view power_op_log(lab::proto::PowerOp op);

// A wait that runs `body` when it is over, unless aborted first. Aborting
// during the wait means the body never runs; once the body has started,
// aborting only waits for it to return.
class CountdownTask {
 public:
  CountdownTask(std::chrono::milliseconds delay, std::function<void()> body);
  ~CountdownTask();  // aborts
  CountdownTask(const CountdownTask&) = delete;
  CountdownTask& operator=(const CountdownTask&) = delete;

  void abort();
  bool finished() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool aborted = false;
    bool finished = false;
  };
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// The power action waiting for its countdown.
struct PendingPower {
  std::chrono::steady_clock::time_point deadline;
  lab::proto::PowerOp op = lab::proto::PowerOp::Shutdown;
  std::unique_ptr<CountdownTask> task;
};

// Starts the program of `op` and returns once it runs; its end is awaited on
// a thread of its own, which logs a failed run. Fails when it cannot be
// started, or for a log-out with nobody to log out.
lab::Result<void, std::string> run_power_action(const SystemPrograms& programs,
                                                lab::proto::PowerOp op,
                                                const std::optional<std::string>& user);

// The teacher's `power` command: refused while power actions are turned off;
// at once when no student app is connected, otherwise after the warning.
lab::Result<void, std::string> start_power(PcControl& control, lab::proto::PowerOp op);

// Stops a pending action and clears the student's notice. Always succeeds.
void cancel_power(PcControl& control);

}  // namespace ostrel

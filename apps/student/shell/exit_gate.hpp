#pragma once
// Requests to end the event loop: the app's rule sees each one first and may prevent it.

#include <functional>
#include <optional>
#include <string>

namespace pupilo::shell {

// The exit code that asks for a restart: the largest 32-bit signed integer.
inline constexpr int kRestartCode = 2147483647;

struct ExitRequest {
  std::optional<int> code;  // none: the last window closed
  bool prevented = false;
  void prevent_exit() { prevented = true; }
};
using ExitRule = std::function<void(ExitRequest&)>;

// The student app cannot be quit: every request is prevented except a restart.
void refuse_all_but_restart(ExitRequest& request);

class ExitGate {
 public:
  enum class Outcome { Prevented, Restarted, Quit };

  ExitGate(ExitRule rule, std::function<void()> restart, std::function<void(int)> quit);

  // Shows the request to the rule, then restarts, quits with the code (0 without one) or
  // does nothing.
  Outcome request(std::optional<int> code);

 private:
  ExitRule rule_;
  std::function<void()> restart_;
  std::function<void(int)> quit_;
};

// Re-executes the running program with its original arguments. Returns only on failure,
// with the system's error text.
std::string restart_in_place();

}  // namespace pupilo::shell

#pragma once
// The service: wait until paired, start the agent's tasks, then hold a link
// to the lab's hub for the life of the process, reconnecting with a back-off.

#include "hub/agent_setup.hpp"
#include "hub/hub_session.hpp"
#include "service/settings.hpp"
#include "system/error.hpp"
#include "system/privileges.hpp"
#include "system/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

inline constexpr std::chrono::seconds PAIRED_CHECK_PERIOD{15};

struct Backoff {
  std::chrono::milliseconds cap{RECONNECT_CAP};
  std::chrono::milliseconds delay{1000};
};

// The clocks and sleeps of the loop, injected so tests run in milliseconds.
struct LoopClock {
  std::function<std::uint64_t()> wall_ms;                                        // empty: now_ms
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;  // empty: a timer
};

// The wait before the next attempt: delay plus the wall clock's milliseconds
// as jitter; then the delay doubles up to the cap.
std::chrono::milliseconds next_backoff_wait(Backoff& backoff, std::uint64_t wall_ms);
boost::asio::awaitable<void> backoff_wait(Backoff& backoff, const LoopClock& clock);

// Runs one session against an address (the real one: run_hub_session).
using SessionRunner = std::function<boost::asio::awaitable<Result<SessionEnd>>(const std::string&)>;

// The hub loop's decisions over candidates, the preferred address and the
// back-off; never returns by itself. `joined` tells whether the last session
// reached welcome (and clears it); `renewed` stores new credentials.
struct HubLoopParts {
  std::optional<std::string> configured_hub;
  std::optional<std::string> preferred;
  SessionRunner run_session;
  std::function<bool()> take_joined;
  std::function<void()> after_session;  // clears lab, watch and presenting
  std::function<Result<void>(const LabCredentials&)> renewed;
  // Without a configured hub: the answering addresses of this lab's hubs on
  // the LAN (the real one: discover_lab_hubs).
  std::function<boost::asio::awaitable<std::vector<std::string>>()> discover;
  LoopClock clock;
};
boost::asio::awaitable<void> hub_loop(HubLoopParts parts);

// The student app the socket server admits: `path` when it is given, `verify`
// is on and the agent runs as root; none (no checks) otherwise.
std::optional<std::filesystem::path> expected_student_app(std::optional<std::filesystem::path> path,
                                                          bool verify,
                                                          bool as_root = running_as_root());

// The service from the resolved settings until SIGINT or SIGTERM.
boost::asio::awaitable<Result<void>> run_agent_service(const Settings& settings,
                                                       const lab::proto::DeviceInfo& device,
                                                       Runtime& runtime);

}  // namespace ostrel

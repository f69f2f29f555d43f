#pragma once
// The link to the agent: the one task that talks to the agent's session
// socket. It connects (and keeps reconnecting), introduces the app, writes
// every frame the rest of the app queues, and turns what the agent sends into
// AppState, page events and window changes. A lost link forgets only what
// makes sense while connected: a locked PC stays locked.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/app_state.hpp"
#include "core/ui_port.hpp"
#include "pictures/capture_method.hpp"

namespace pupilo {

inline constexpr std::string_view DEFAULT_SOCKET_PATH = "/run/pelgra-lab/session.sock";

struct LinkSettings {
  std::string socket_path = std::string(DEFAULT_SOCKET_PATH);
  // Pause after a failed connect and after a lost link.
  std::chrono::milliseconds retry{2000};
  // The capture method's name for each hello; none when there is none.
  std::function<std::optional<std::string>()> capture_name = capture_name_for_hello;
};

// PUPILO_SOCKET when set (any value), else the default path; the capture
// method of this process.
LinkSettings link_settings_from_env();

// The link task. Runs until its executor stops; never returns on its own.
// Must run on one strand: it and its helpers share state without locks.
boost::asio::awaitable<void> run_link(AppState& state, UiPort& ui, LinkSettings settings);

// Starts `run_link` on a strand of `executor`. An exception escaping the link
// (an internal fault) ends the run of the executor's context with it.
void spawn_link(const boost::asio::any_io_executor& executor, AppState& state, UiPort& ui,
                LinkSettings settings);

// Only an agent running as root, or a program of the app's own user, may
// serve the socket the app talks to.
bool peer_uid_allowed(uid_t peer, uid_t own);

// After every status and after a lost link: clears the slide when nothing is
// presented, tells the page, then the lock, present, power and viewing
// windows and the tray, always all five and in this order.
void apply_view(AppState& state, UiPort& ui, const SessionView& view);

// The viewing notice shows while the teacher views the screen live, and while
// the PC is watched when no tray icon says so.
bool viewing_notice_wanted(const SessionView& view, bool tray_shown);

// Checks a website from the agent and hands it to xdg-open, logging either way.
void open_website(std::string_view url);

}  // namespace pupilo

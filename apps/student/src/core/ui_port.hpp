#pragma once
// The one door between the app's logic and the desktop shell.
//
// Everything that touches windows, the tray, events to the page or screen
// pictures goes through this interface; the logic (link, commands, file
// receiver) never includes GTK or WebKit. The shell implements it once; the
// tests fake it.
//
// Threading contract: every method may be called from any thread (the link
// task runs on the async runtime, the page's commands on the main thread).
// The implementation hands window, tray and web-view work to the main thread
// itself and may return before that work is done. The logic never holds an
// AppState lock while it calls into the port, but `tray_turn`, which nothing
// behind the port takes.

#include <optional>
#include <string>
#include <string_view>

#include <functional>
#include "core/app_state.hpp"

#include "protocol/result.hpp"
#include "protocol/session_messages.hpp"

namespace pupilo {

// Event names sent to the page.
inline constexpr std::string_view EVENT_VIEW = "lab://view";
inline constexpr std::string_view EVENT_MESSAGES = "lab://messages";
inline constexpr std::string_view EVENT_FILES = "lab://files";
inline constexpr std::string_view EVENT_SLIDE = "lab://slide";

class UiPort {
 public:
  virtual ~UiPort() = default;

  // Sends the named event with its JSON payload (already serialized) to every
  // web view of the app and to listeners of that name inside the app. The
  // error is the shell's text; every caller drops it.
  virtual lab::Result<void> emit(std::string_view event, const std::string& json_payload) = 0;

  // The windows that follow the agent's status. The link calls these four and
  // then `refresh_tray` after every status and after a lost link, always all
  // five, in this order. Each makes its window when wanted and missing,
  // destroys it when unwanted and present, and otherwise leaves it alone.
  virtual void show_lock_windows(bool locked,
                                 std::optional<lab::proto::PresentMode> presenting) = 0;
  virtual void show_present_window(std::optional<lab::proto::PresentMode> presenting) = 0;
  virtual void show_power_window(const SessionView& view) = 0;
  virtual void show_viewing_notice(bool wanted) = 0;
  virtual void refresh_tray(const SessionView& view) = 0;

  // The small windows ("message", "files", "hand"): made with this title and
  // size (logical pixels) when missing, raised (unminimized, shown, focused)
  // when they exist.
  virtual void open_window(std::string_view label, std::string_view title, double width,
                           double height) = 0;

  // Closes the window with that label when one exists; a failure is ignored.
  virtual void close_window(std::string_view label) = 0;

  // Runs `fn` on the main thread: at once when called there, else queued in call order.
  // The small windows' open-or-close decisions run here (see small_windows.hpp).
  virtual void run_on_main(std::function<void()> fn) = 0;

  // Starts screen pictures with these settings, or stops them (nullopt).
  // Called by the link for the agent's `capture` and with nullopt when the
  // link is lost.
  virtual void set_capture(std::optional<lab::proto::ThumbSettings> settings) = 0;
};

}  // namespace pupilo

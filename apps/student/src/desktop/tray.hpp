#pragma once
// The tray icon "lab": whether the app reaches the lab and whether the teacher
// sees the screen, at a glance, and the student's way to raise a hand without
// a window open. Pictures, tooltip and menu are plain functions of the view;
// the shell's tray is behind the TrayHost port.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/ui_port.hpp"
#include "protocol/result.hpp"

namespace pupilo {

inline constexpr std::string_view TRAY_ID = "lab";

struct TrayPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha, rows from the top
  bool operator==(const TrayPicture&) const = default;
};

struct TrayItem {
  enum class Kind { Text, Separator };
  Kind kind = Kind::Text;
  std::string id;
  std::string text;
  bool enabled = false;
  bool operator==(const TrayItem&) const = default;
};

// The shell's tray icon. Every call may come from any thread.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Makes the icon; the error is the shell's text (no indicator library, no tray host).
  virtual lab::Result<void> create(const TrayPicture& picture, const std::string& tooltip,
                                   const std::vector<TrayItem>& menu,
                                   std::function<void(const std::string& item_id)> on_menu) = 0;
  virtual bool exists() const = 0;
  virtual lab::Result<void> set_picture(const TrayPicture& picture) = 0;
  virtual lab::Result<void> set_tooltip(const std::string& tooltip) = 0;
  virtual lab::Result<void> set_menu(const std::vector<TrayItem>& menu) = 0;
};

// The logo PNG kept in the program (64 × 64 RGBA).
std::string_view tray_logo_png();

// The three pictures, made once on first use from `tray_logo_png`.
struct TrayPictures {
  TrayPicture normal, watched, hand;
};
const TrayPictures& tray_pictures();
// The same from any PNG (a grey square when it cannot be decoded).
TrayPictures make_tray_pictures(std::string_view logo_png);

TrayPicture tray_icon_for(const SessionView& view);
std::string connection_line(const SessionView& view);
std::vector<std::string> state_lines(const SessionView& view);
std::string tray_tooltip(const SessionView& view);
std::vector<TrayItem> tray_menu(const SessionView& view);

// Setup's first step: the icon from an empty view. On success `tray_shown` is
// set; on failure the error is logged and the app goes on without a tray.
// Asking for a tray host waits on the session bus, so setup runs this on a
// thread of its own while the link starts; a status the link applied
// meanwhile is shown on the new icon, and the notice follows the tray.
void setup_tray(AppState& state, UiPort& ui, TrayHost& tray);

// The icon after every status and after a lost link.
void refresh_tray(TrayHost& tray, const SessionView& view);

// The menu's handler: only "hand" does something.
void on_tray_menu(AppState& state, UiPort& ui, std::string_view item_id);

}  // namespace pupilo

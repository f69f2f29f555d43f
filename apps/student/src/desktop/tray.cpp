#include "desktop/tray.hpp"

#include <cmath>
#include <mutex>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "common/log.hpp"
#include "link/link.hpp"
#include "link/ui_commands.hpp"
#include "pictures/picture_encode.hpp"

namespace pupilo {

namespace {

constexpr std::string_view kSetupTarget = "pupilo_lib";
constexpr std::string_view kTarget = "pupilo_lib::tray";

constexpr std::string_view kLooking = "កំពុងរកបន្ទប់… · Looking for the lab…";
constexpr std::string_view kNotConnected = "មិនបានភ្ជាប់ · Not connected";
constexpr std::string_view kLive = "គ្រូកំពុងមើល · Teacher is viewing";
constexpr std::string_view kWatched = "គ្រូអាចឃើញអេក្រង់អ្នក · Your teacher can see your screen";
constexpr std::string_view kControlled = "គ្រូកំពុងគ្រប់គ្រង · Teacher has control";
constexpr std::string_view kInternetOff = "គ្រូបានបិទអ៊ីនធឺណិត · Internet is off (teacher)";
constexpr std::string_view kRaiseHand = "លើកដៃ… · Raise Hand…";
constexpr std::string_view kLowerHand = "ដាក់ដៃចុះ · Lower Hand";
constexpr std::string_view kHandTitle = "លើកដៃ · Raise Hand";
constexpr std::uint32_t kFallbackSide = 64;

struct Rgba {
  std::uint8_t r, g, b, a;
};
constexpr Rgba kBlue{91, 120, 255, 255};
constexpr Rgba kAmber{255, 159, 10, 255};
constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kGrey{90, 90, 90, 255};

// A dot in the bottom-right corner with a 2-pixel white ring, in 32-bit floats.
TrayPicture with_dot(TrayPicture p, Rgba colour) {
  const float w = static_cast<float>(p.width);
  const float r = 0.22f * w;
  const float c = w - r - 1.0f;
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const float dx = static_cast<float>(x) - c, dy = static_cast<float>(y) - c;
      const float d = std::sqrt(dx * dx + dy * dy);
      const Rgba* paint = d <= r ? &colour : d <= r + 2.0f ? &kWhite : nullptr;
      if (paint == nullptr) continue;
      auto* px = &p.rgba[(std::size_t{y} * p.width + x) * 4];
      px[0] = paint->r;
      px[1] = paint->g;
      px[2] = paint->b;
      px[3] = paint->a;
    }
  }
  return p;
}

}  // namespace

TrayPictures make_tray_pictures(std::string_view logo_png) {
  TrayPicture normal;
  auto logo = decode_png(logo_png, 4);
  if (logo && logo->width == logo->height && logo->width > 0) {
    normal = {logo->width, logo->height, std::move(logo->pixels)};
  } else {
    normal = {kFallbackSide, kFallbackSide, {}};
    for (std::uint32_t i = 0; i < kFallbackSide * kFallbackSide; ++i) {
      normal.rgba.insert(normal.rgba.end(), {kGrey.r, kGrey.g, kGrey.b, kGrey.a});
    }
  }
  TrayPictures out;
  out.watched = with_dot(normal, kBlue);
  out.hand = with_dot(normal, kAmber);
  out.normal = std::move(normal);
  return out;
}

const TrayPictures& tray_pictures() {
  static const TrayPictures pictures =
      make_tray_pictures(tray_logo_png());  // made once, thread-safe
  return pictures;
}

TrayPicture tray_icon_for(const SessionView& view) {
  const auto& p = tray_pictures();
  if (view.status.watched) return p.watched;
  if (view.status.hand_raised) return p.hand;
  return p.normal;
}

std::string connection_line(const SessionView& view) {
  if (!view.connected) return std::string(kNotConnected);
  if (view.status.lab)
    return fmt::format("បានភ្ជាប់ {} · Connected to {}", *view.status.lab, *view.status.lab);
  return std::string(kLooking);
}

std::vector<std::string> state_lines(const SessionView& view) {
  std::vector<std::string> lines;
  if (view.status.controlled) lines.emplace_back(kControlled);
  if (view.status.internet_off) lines.emplace_back(kInternetOff);
  if (!view.status.blocked.empty()) {
    lines.push_back(fmt::format("គេហទំព័របានបិទ · Blocked: {}", fmt::join(view.status.blocked, ", ")));
  }
  return lines;
}

std::string tray_tooltip(const SessionView& view) {
  std::string text = "Pelgra Lab\n" + connection_line(view);
  if (view.status.live) {
    text += "\n" + std::string(kLive);
  } else if (view.status.watched) {
    text += "\n" + std::string(kWatched);
  }
  for (const auto& line : state_lines(view)) text += "\n" + line;
  return text;
}

std::vector<TrayItem> tray_menu(const SessionView& view) {
  std::vector<TrayItem> items;
  items.push_back({TrayItem::Kind::Text, "status", connection_line(view), false});
  std::vector<std::string> notes;
  if (view.status.watched) notes.emplace_back(kWatched);
  for (auto& line : state_lines(view)) notes.push_back(std::move(line));
  for (std::size_t i = 0; i < notes.size(); ++i) {
    items.push_back({TrayItem::Kind::Text, fmt::format("note-{}", i), std::move(notes[i]), false});
  }
  items.push_back({TrayItem::Kind::Separator, "", "", false});
  items.push_back({TrayItem::Kind::Text, "hand",
                   std::string(view.status.hand_raised ? kLowerHand : kRaiseHand), view.connected});
  return items;
}

void setup_tray(AppState& state, UiPort& ui, TrayHost& tray) {
  const SessionView empty;
  auto made = tray.create(tray_icon_for(empty), tray_tooltip(empty), tray_menu(empty),
                          [&state, &ui](const std::string& id) { on_tray_menu(state, ui, id); });
  if (!made) {
    lab::log::error(kSetupTarget, "tray icon not shown: {}", made.error());
    return;
  }
  // The link may have shown a status while the icon was being made: from here
  // on the icon shows the view, and a notice that stood in for it goes.
  std::lock_guard turn(state.tray_turn);
  state.tray_shown.store(true, std::memory_order_relaxed);
  const SessionView view = view_snapshot(state);
  if (viewing_notice_wanted(view, false) != viewing_notice_wanted(view, true))
    ui.show_viewing_notice(viewing_notice_wanted(view, true));
  refresh_tray(tray, view);
}

void refresh_tray(TrayHost& tray, const SessionView& view) {
  if (!tray.exists()) return;
  (void)tray.set_picture(tray_icon_for(view));
  (void)tray.set_tooltip(tray_tooltip(view));
  if (auto set = tray.set_menu(tray_menu(view)); !set) {
    lab::log::warn(kTarget, "tray menu not updated: {}", set.error());
  }
}

void on_tray_menu(AppState& state, UiPort& ui, std::string_view item_id) {
  if (item_id != "hand") return;
  if (view_snapshot(state).status.hand_raised) {
    if (auto sent = send_to_agent(state, lab::proto::from_session::LowerHand{}); !sent) {
      lab::log::warn(kTarget, "could not lower the hand: {}", sent.error());
    }
    return;
  }
  ui.open_window("hand", kHandTitle, 380, 330);
}

}  // namespace pupilo

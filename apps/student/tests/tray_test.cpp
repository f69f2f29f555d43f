// The tray: pictures, tooltip and menu from the view, the menu's handler, the
// set-up with and without a tray host.

#include "desktop/tray.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <mutex>

#include "core/session_codec.hpp"
#include "desktop/tray_host_check.hpp"
#include "fake_ui.hpp"
#include "private_bus.hpp"
#include "test_support.hpp"

namespace pupilo {
namespace {

using namespace std::chrono_literals;

class FakeTray : public TrayHost {
 public:
  lab::Result<void> create(const TrayPicture& picture, const std::string& tooltip,
                           const std::vector<TrayItem>& menu,
                           std::function<void(const std::string&)> on_menu) override {
    if (refuse) return lab::fail(std::string("no tray indicator library: gone"));
    made = true;
    this->picture = picture;
    this->tooltip = tooltip;
    this->menu = menu;
    handler = std::move(on_menu);
    return {};
  }
  bool exists() const override { return made; }
  lab::Result<void> set_picture(const TrayPicture& p) override {
    picture = p;
    return {};
  }
  lab::Result<void> set_tooltip(const std::string& t) override {
    tooltip = t;
    return {};
  }
  lab::Result<void> set_menu(const std::vector<TrayItem>& m) override {
    if (refuse_menu) return lab::fail(std::string("menu refused"));
    menu = m;
    return {};
  }

  bool refuse = false;
  bool refuse_menu = false;
  bool made = false;
  TrayPicture picture;
  std::string tooltip;
  std::vector<TrayItem> menu;
  std::function<void(const std::string&)> handler;
};

struct Px {
  std::uint8_t r, g, b, a;
  bool operator==(const Px&) const = default;
};
Px at(const TrayPicture& p, std::uint32_t x, std::uint32_t y) {
  const auto* d = &p.rgba[(std::size_t{y} * p.width + x) * 4];
  return {d[0], d[1], d[2], d[3]};
}

TEST(TrayPictures, DotsInTheBottomRightCorner) {
  constexpr Px grey{90, 90, 90, 255}, blue{91, 120, 255, 255}, amber{255, 159, 10, 255},
      white{255, 255, 255, 255};
  // Without a readable logo: the grey square, r = 14.08, c = 48.92.
  const auto p = make_tray_pictures("not a png");
  struct Case {
    std::uint32_t x, y;
    Px normal, watched, hand;
  };
  const Case cases[] = {
      {49, 49, grey, blue, amber},   // the centre
      {62, 49, grey, blue, amber},   // 13.08 from it
      {34, 49, grey, white, white},  // 14.92: the ring
      {32, 49, grey, grey, grey},    // 16.92: outside
      {63, 63, grey, grey, grey},    // the corner itself lies outside
      {0, 0, grey, grey, grey},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(at(p.normal, c.x, c.y), c.normal) << c.x << "," << c.y;
    EXPECT_EQ(at(p.watched, c.x, c.y), c.watched) << c.x << "," << c.y;
    EXPECT_EQ(at(p.hand, c.x, c.y), c.hand) << c.x << "," << c.y;
  }
  // Counted: every pixel within r of the centre is the dot, within r + 2 the ring.
  int dot = 0, ring = 0;
  for (std::uint32_t y = 0; y < 64; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      dot += at(p.watched, x, y) == blue;
      ring += at(p.watched, x, y) == white;
    }
  }
  EXPECT_GT(dot, 600);  // π · 14.08² ≈ 623
  EXPECT_LT(dot, 650);
  EXPECT_GT(ring, 150);  // π · (16.08² − 14.08²) ≈ 190
  EXPECT_LT(ring, 230);
  EXPECT_EQ(p.normal.width, 64u);
  EXPECT_EQ(p.normal.rgba.size(), 64u * 64 * 4);

  // The logo in the program decodes to 64 × 64, and its top-left pixel stays.
  const auto& logo = tray_pictures();
  EXPECT_EQ(logo.normal.width, 64u);
  EXPECT_EQ(logo.normal.height, 64u);
  EXPECT_NE(logo.normal, p.normal);
  EXPECT_EQ(at(logo.watched, 49, 49), blue);
  EXPECT_EQ(at(logo.hand, 49, 49), amber);
  EXPECT_EQ(at(logo.watched, 0, 0), at(logo.normal, 0, 0));
}

SessionView view(bool connected, std::optional<std::string> lab = std::nullopt) {
  SessionView v;
  v.connected = connected;
  v.status.lab = std::move(lab);
  return v;
}

std::vector<std::string> item_texts(const std::vector<TrayItem>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& i : items) {
    out.push_back(i.kind == TrayItem::Kind::Separator ? "---"
                                                      : i.id + (i.enabled ? "+ " : "- ") + i.text);
  }
  return out;
}

TEST(TrayTexts, FollowTheView) {
  const auto& pics = tray_pictures();
  // Setup's empty view.
  SessionView empty;
  EXPECT_EQ(tray_tooltip(empty), "Pelgra Lab\nមិនបានភ្ជាប់ · Not connected");
  EXPECT_EQ(item_texts(tray_menu(empty)),
            (std::vector<std::string>{"status- មិនបានភ្ជាប់ · Not connected", "---",
                                      "hand- លើកដៃ… · Raise Hand…"}));
  EXPECT_EQ(tray_icon_for(empty), pics.normal);

  // Connected, no lab yet.
  EXPECT_EQ(item_texts(tray_menu(view(true))),
            (std::vector<std::string>{"status- កំពុងរកបន្ទប់… · Looking for the lab…", "---",
                                      "hand+ លើកដៃ… · Raise Hand…"}));
  // Not connected names no lab, whatever the status holds.
  EXPECT_EQ(connection_line(view(false, "Lab 2")), "មិនបានភ្ជាប់ · Not connected");

  // Everything at once.
  SessionView all = view(true, "Lab 2");
  all.status.watched = all.status.live = all.status.controlled = all.status.internet_off = true;
  all.status.blocked = {"alpha", "beta"};
  EXPECT_EQ(tray_tooltip(all),
            "Pelgra Lab\nបានភ្ជាប់ Lab 2 · Connected to Lab 2\nគ្រូកំពុងមើល · Teacher is viewing\n"
            "គ្រូកំពុងគ្រប់គ្រង · Teacher has control\nគ្រូបានបិទអ៊ីនធឺណិត · Internet is off (teacher)\n"
            "គេហទំព័របានបិទ · Blocked: alpha, beta");
  EXPECT_EQ(item_texts(tray_menu(all)),
            (std::vector<std::string>{"status- បានភ្ជាប់ Lab 2 · Connected to Lab 2",
                                      "note-0- គ្រូអាចឃើញអេក្រង់អ្នក · Your teacher can see your screen",
                                      "note-1- គ្រូកំពុងគ្រប់គ្រង · Teacher has control",
                                      "note-2- គ្រូបានបិទអ៊ីនធឺណិត · Internet is off (teacher)",
                                      "note-3- គេហទំព័របានបិទ · Blocked: alpha, beta", "---",
                                      "hand+ លើកដៃ… · Raise Hand…"}));
  EXPECT_EQ(tray_icon_for(all), pics.watched);

  // Watched without live: the watched line in the tooltip.
  SessionView watched = view(true, "Lab 2");
  watched.status.watched = true;
  watched.status.hand_raised = true;
  EXPECT_EQ(
      tray_tooltip(watched),
      "Pelgra Lab\nបានភ្ជាប់ Lab 2 · Connected to Lab 2\nគ្រូអាចឃើញអេក្រង់អ្នក · Your teacher can see your screen");
  EXPECT_EQ(tray_icon_for(watched), pics.watched);  // blue wins over the hand
  EXPECT_EQ(tray_menu(watched).back().text, "ដាក់ដៃចុះ · Lower Hand");
  watched.status.watched = false;
  EXPECT_EQ(tray_icon_for(watched), pics.hand);
}

TEST(TraySetup, ShownOnlyWhenTheIconExists) {
  {
    AppState state;
    test::FakeUi ui;
    FakeTray tray;
    setup_tray(state, ui, tray);
    EXPECT_TRUE(state.tray_shown.load());
    EXPECT_EQ(tray.tooltip, "Pelgra Lab\nមិនបានភ្ជាប់ · Not connected");
  }
  {
    AppState state;
    test::FakeUi ui;
    FakeTray tray;
    tray.refuse = true;
    test::LogCapture log;
    setup_tray(state, ui, tray);
    EXPECT_FALSE(state.tray_shown.load());
    auto lines = log.matching("tray icon not shown: no tray indicator library: gone");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ERROR pupilo_lib:"), std::string::npos) << lines[0];
    refresh_tray(tray, view(true));  // no icon: nothing to do
    EXPECT_FALSE(tray.made);
  }
}

TEST(TraySetup, AStatusShownBeforeTheIconIsMadeMovesToIt) {
  // The icon is made off the main thread, and the link may show a status first.
  struct Case {
    bool watched, live;
    std::vector<std::string> ui_calls;
  };
  const Case cases[] = {
      {true, false, {"viewing(0)"}},  // the icon says "watched" from now on
      {true, true, {}},               // live: the notice stays
      {false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("watched {} live {}", c.watched, c.live));
    AppState state;
    SessionView v = view(true, "Lab 2");
    v.status.watched = c.watched;
    v.status.live = c.live;
    state.view_state.set(v);
    test::FakeUi ui;
    FakeTray tray;
    setup_tray(state, ui, tray);
    EXPECT_TRUE(state.tray_shown.load());
    EXPECT_EQ(ui.calls(), c.ui_calls);
    EXPECT_EQ(tray.tooltip, tray_tooltip(v));
    EXPECT_EQ(tray.picture, tray_icon_for(v));
    EXPECT_EQ(tray.menu, tray_menu(v));
  }
}

TEST(TrayRefresh, KeepsTheOldMenuWhenTheNewOneFails) {
  AppState state;
  test::FakeUi ui;
  FakeTray tray;
  setup_tray(state, ui, tray);
  SessionView v = view(true, "Lab 2");
  v.status.watched = true;
  tray.refuse_menu = true;
  test::LogCapture log;
  refresh_tray(tray, v);
  EXPECT_EQ(tray.picture, tray_pictures().watched);
  EXPECT_EQ(tray.menu.front().text, "មិនបានភ្ជាប់ · Not connected");
  EXPECT_EQ(log.matching("tray menu not updated: menu refused").size(), 1u);
}

TEST(TrayMenu, HandItemOpensTheWindowOrLowersTheHand) {
  AppState state(1);
  test::FakeUi ui;
  FakeTray tray;
  setup_tray(state, ui, tray);
  tray.handler("status");
  tray.handler("note-0");
  EXPECT_TRUE(ui.calls().empty());
  tray.handler("hand");
  tray.handler("hand");
  EXPECT_EQ(ui.calls(), (std::vector<std::string>{"open(hand)", "open(hand)"}));

  state.view_state.set([] {
    SessionView v;
    v.connected = true;
    v.status.hand_raised = true;
    return v;
  }());
  tray.handler("hand");
  auto frame = state.link.try_receive();
  ASSERT_TRUE(frame.has_value());
  EXPECT_NE(frame->find("\"lower_hand\""), std::string::npos);
  // A full queue: the warning names the busy link.
  ASSERT_TRUE(state.link.try_send("filler"));
  test::LogCapture log;
  tray.handler("hand");
  EXPECT_EQ(
      log.matching("could not lower the hand: Pelgra Lab on this PC is busy; try again").size(),
      1u);
}

// A StatusNotifier watcher answering IsStatusNotifierHostRegistered.
dbus::CallHandler watcher(bool registered) {
  return [registered](const dbus::Message& call, dbus::Connection& c) {
    auto reply = test::bool_property_reply(call, registered);
    EXPECT_EQ(call.member(), "Get");
    EXPECT_EQ(std::get<std::string>(call.args().at(1)), "IsStatusNotifierHostRegistered");
    c.send(reply);
    return true;
  };
}

TEST(TrayHost, CountsOnlyWithAWatcherThatHasAHost) {
  test::PrivateBus bus;
  auto none = tray_host_present(2s);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().substr(0, 31), "no tray host on the session bus");
  {
    test::FakeService w("org.kde.StatusNotifierWatcher", watcher(false));
    auto no_host = tray_host_present(2s);
    ASSERT_FALSE(no_host.ok());
    EXPECT_EQ(no_host.error(), "no tray host on the session bus");
  }
  {
    test::FakeService w("org.kde.StatusNotifierWatcher", watcher(true));
    auto yes = tray_host_present(2s);
    EXPECT_TRUE(yes.ok()) << yes.error();
  }
}

}  // namespace
}  // namespace pupilo

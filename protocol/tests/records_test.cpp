// Shared records: the input-event check, the key table, enum names.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "protocol/records.hpp"

namespace lab::proto {
namespace {

std::string check(const std::vector<InputEvent>& events) {
  auto r = check_input_events(events);
  return r ? "ok" : r.error();
}

TEST(InputEventCheck, LimitsAndTexts) {
  using input::Button;
  using input::Key;
  using input::Move;
  using input::Wheel;
  struct Case {
    std::vector<InputEvent> events;
    std::string_view result;
  };
  const Case cases[] = {
      {{}, "ok"},
      {{Move{10000, 10000}, Wheel{2400, -2400}, Wheel{-2400, 2400}, Key{"KeyA", true},
        Button{MouseButton::Right, false}},
       "ok"},
      {{Move{10001, 0}}, "pointer outside the screen"},
      {{Move{0, 10001}}, "pointer outside the screen"},
      {{Move{65535, 65535}}, "pointer outside the screen"},
      {{Wheel{2401, 0}}, "wheel turned too far at once"},
      {{Wheel{0, -2401}}, "wheel turned too far at once"},
      {{Wheel{-32768, 0}}, "wheel turned too far at once"},
      {{Key{"keya", true}}, "unknown key keya"},
      {{Key{"", false}}, "unknown key "},
      {{Key{"Control", false}}, "unknown key Control"},
      // The first bad event decides; the rest are not looked at.
      {{Key{"Enter", true}, Wheel{9999, 0}, Move{20000, 0}}, "wheel turned too far at once"},
      {{Move{20000, 0}, Key{"Nope", true}}, "pointer outside the screen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(check(c.events), c.result);
  }
}

TEST(InputEventCheck, SixtyFourEventsAtMost) {
  std::vector<InputEvent> events(64, input::Move{1, 1});
  EXPECT_EQ(check(events), "ok");
  // 65 are refused before any event is looked at.
  events.assign(65, input::Move{20000, 1});
  EXPECT_EQ(check(events), "too many input events at once");
}

TEST(InputEventCheck, LongKeyCodeIsShownCutToThirtyTwoCharacters) {
  EXPECT_EQ(check({input::Key{std::string(40, 'x'), true}}), "unknown key " + std::string(32, 'x'));
  // Khmer letters are three bytes each: the cut counts characters.
  std::string khmer;
  for (int i = 0; i < 40; ++i) khmer += "\xE1\x9E\x80";
  std::string shown;
  for (int i = 0; i < 32; ++i) shown += "\xE1\x9E\x80";
  EXPECT_EQ(check({input::Key{khmer, true}}), "unknown key " + shown);
}

TEST(KeyCodes, TableRows) {
  EXPECT_EQ(KEY_CODES.size(), 104u);
  std::set<std::string_view> names;
  std::set<std::uint16_t> codes;
  for (const KeyCode& k : KEY_CODES) {
    names.insert(k.name);
    codes.insert(k.scan_code);
  }
  EXPECT_EQ(names.size(), 104u);
  EXPECT_EQ(codes.size(), 104u);
  // Rows 1 to 83 hold 0x01 to 0x53 in order.
  for (std::uint16_t i = 0; i < 83; ++i)
    EXPECT_EQ(KEY_CODES[i].scan_code, i + 1) << KEY_CODES[i].name;
  EXPECT_FALSE(codes.contains(0x54));
  EXPECT_FALSE(codes.contains(0x55));

  struct Row {
    std::string_view name;
    std::optional<std::uint16_t> code;
  };
  for (const Row& row : std::initializer_list<Row>{{"Escape", 0x01},
                                                   {"Enter", 0x1C},
                                                   {"NumpadDecimal", 0x53},
                                                   {"IntlBackslash", 0x56},
                                                   {"F11", 0x57},
                                                   {"F12", 0x58},
                                                   {"NumpadEnter", 0xE01C},
                                                   {"PrintScreen", 0xE037},
                                                   {"ArrowUp", 0xE048},
                                                   {"Delete", 0xE053},
                                                   {"ContextMenu", 0xE05D},
                                                   {"escape", std::nullopt},
                                                   {"KeyA ", std::nullopt},
                                                   {"Esc", std::nullopt}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(key_scan_code(row.name), row.code);
  }
}

TEST(UnitEnums, WireNamesAndLogForms) {
  EXPECT_EQ(wire_name(PowerOp::Shutdown), "shutdown");
  EXPECT_EQ(wire_name(PowerOp::Restart), "restart");
  EXPECT_EQ(wire_name(PowerOp::LogOut), "log_out");
  EXPECT_EQ(wire_name(PresentMode::FullScreen), "full_screen");
  EXPECT_EQ(wire_name(PresentMode::Window), "window");
  EXPECT_EQ(wire_name(MouseButton::Middle), "middle");
  EXPECT_EQ(present_mode_log(std::nullopt), "None");
  EXPECT_EQ(present_mode_log(PresentMode::FullScreen), "Some(FullScreen)");
  EXPECT_EQ(present_mode_log(PresentMode::Window), "Some(Window)");
}

}  // namespace
}  // namespace lab::proto

#include "protocol/helpers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;
using namespace lab::proto;

TEST(Hex, Encode) {
  EXPECT_EQ(hex_encode("\x00\xAB"sv), "00ab");
  EXPECT_EQ(hex_encode(""sv), "");
  const std::array<std::uint8_t, 3> digest = {0x01, 0xFE, 0x7F};
  EXPECT_EQ(hex_encode(digest), "01fe7f");
}

TEST(Hex, Decode) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> bytes;
  };
  std::string longest;
  for (int i = 0; i < 4'096; ++i) longest += "a5";
  const Case cases[] = {
      {"empty", "", std::string()},
      {"small", "00ab", std::string("\x00\xAB", 2)},
      {"capital", "00AB", std::string("\x00\xAB", 2)},
      {"mixed_in_pair", "aBcD", std::string("\xAB\xCD", 2)},
      {"high_half_first", "f0", std::string("\xF0", 1)},
      {"odd", "abc", std::nullopt},
      {"plus", "+1", std::nullopt},
      {"minus", "-1", std::nullopt},
      {"space", "a ", std::nullopt},
      {"letter_g", "0g", std::nullopt},
      {"bad_in_last_pair", "0011zz", std::nullopt},
      {"non_ascii", "\xC3\xA9", std::nullopt},
      {"nul", std::string("0\0", 2), std::nullopt},
      {"longest", longest, std::string(4'096, '\xA5')},
      {"too_long", longest + "a5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_decode(c.text), c.bytes);
  }
}

TEST(Hex, RoundTripsEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(hex_decode(hex_encode(all)), all);
}

TEST(ValidId, Table) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"pc-01", true},
      {"Lab_3.PC-17", true},
      {"a", true},
      {std::string(64, 'x'), true},
      {"", false},
      {std::string(65, 'x'), false},
      {"pc 01", false},
      {"pc/01", false},
      {"..\\x", false},
      {"pc\u00E9", false},
      {"\u1781", false},
      {"pc\n", false},
      {std::string("p\0", 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(valid_id(c.text), c.valid);
  }
}

TEST(Clock, MillisecondsSinceEpoch) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_ms(epoch), 0u);
  EXPECT_EQ(unix_ms(epoch - nanoseconds(1)), 0u);
  EXPECT_EQ(unix_ms(epoch - hours(24 * 365)), 0u);
  EXPECT_EQ(unix_ms(epoch + seconds(1'700'000'000) + nanoseconds(123'999'999)), 1'700'000'000'123u);
  EXPECT_EQ(unix_ms(epoch + nanoseconds(999'999)), 0u);

  const auto before = unix_ms(system_clock::now());
  const auto now = now_ms();
  EXPECT_GE(now, before);
  EXPECT_GT(now, 1'600'000'000'000u);
}

TEST(TextLength, CountsCharactersNotBytes) {
  // "ខ្មែរ": five characters of three bytes each.
  const std::string khmer = "\u1781\u17D2\u1798\u17C2\u179A";
  std::string khmer_500;
  for (int i = 0; i < 100; ++i) khmer_500 += khmer;
  ASSERT_EQ(khmer_500.size(), 1'500u);

  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii_500", std::string(500, 'a'), true},
      {"ascii_501", std::string(501, 'a'), false},
      {"khmer_500", khmer_500, true},
      {"khmer_501", khmer_500 + "\u1780", false},
      {"emoji_500",
       [] {
         std::string s;
         for (int i = 0; i < 500; ++i) s += "\U0001F600";
         return s;
       }(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_text_length(c.text);
    ASSERT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "text is longer than 500 characters");
    }
  }
}

TEST(JoinParts, Table) {
  struct Case {
    std::string_view first;
    std::string_view second;
    std::string_view joined;
  };
  const Case cases[] = {
      {"", "", ""},
      {"", "ThinkCentre M70q", "ThinkCentre M70q"},
      {"LENOVO", "", "LENOVO"},
      {"LENOVO", "11DT", "LENOVO 11DT"},
      // Not trimmed: the parts are shown as the firmware gives them.
      {" A ", " B", " A   B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_parts(c.first, c.second), c.joined);
  }
}

}  // namespace

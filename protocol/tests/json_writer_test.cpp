// The compact writer: escapes, numbers, the float form and the layout of
// described types.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "protocol/json_writer.hpp"
#include "protocol/records.hpp"

namespace lab::proto {
namespace {

std::string written(std::string_view text) {
  JsonWriter out;
  out.string(text);
  return out.take();
}

TEST(JsonWriterStrings, EscapesExactlyWhatMustBe) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1a\x1f", 4), R"("\u0000\u0001\u001a\u001f")"},
      // The slash, DEL and every non-ASCII character are written as they are.
      {"a/b\x7f", "\"a/b\x7f\""},
      {"\xE1\x9E\x80\xE1\x9E\xB6 \xC3\xA9 \xF0\x9F\x98\x80",
       "\"\xE1\x9E\x80\xE1\x9E\xB6 \xC3\xA9 \xF0\x9F\x98\x80\""},
      // Bytes that are not UTF-8 cannot go into JSON text.
      {"host\xFF"
       "name",
       "\"host\xEF\xBF\xBDname\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(written(c.in), c.out);
  }
}

TEST(JsonWriterNumbers, IntegersAndBooleans) {
  JsonWriter out;
  out.begin_array();
  out.uint(0);
  out.uint(std::numeric_limits<std::uint64_t>::max());
  out.sint(-32768);
  out.sint(std::numeric_limits<std::int64_t>::min());
  out.boolean(true);
  out.boolean(false);
  out.null();
  out.end_array();
  EXPECT_EQ(out.text(), "[0,18446744073709551615,-32768,-9223372036854775808,true,false,null]");
}

TEST(JsonWriterNumbers, FloatIsShortestAndReadsBackAsAFloat) {
  struct Case {
    float in;
    std::string_view out;
  };
  const Case cases[] = {
      {0.0f, "0.0"},
      {100.0f, "100.0"},
      {3.0f, "3.0"},
      {12.5f, "12.5"},
      {0.1f, "0.1"},
      {33.333332f, "33.333332"},
      {-1.5f, "-1.5"},
      {1e-7f, "1e-7"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    JsonWriter out;
    out.float32(c.in);
    EXPECT_EQ(out.text(), c.out);
  }

  // Every finite float reads back as itself.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int i = 0; i < 20000; ++i) {
    const std::uint32_t b = bits(rng);
    float f;
    std::memcpy(&f, &b, sizeof f);
    if (!std::isfinite(f)) continue;
    JsonWriter out;
    out.float32(f);
    EXPECT_EQ(std::strtof(out.text().c_str(), nullptr), f) << out.text();
  }
}

TEST(JsonWriterLayout, CommasOnlyBetweenMembersAndElements) {
  JsonWriter out;
  out.begin_object();
  out.key("a");
  out.begin_array();
  out.begin_object();
  out.end_object();
  out.begin_array();
  out.end_array();
  out.uint(1);
  out.end_array();
  out.key("b");
  out.string("x");
  out.key("c\"");
  out.null();
  out.end_object();
  EXPECT_EQ(out.text(), R"({"a":[{},[],1],"b":"x","c\"":null})");
}

TEST(JsonWriterLayout, DescribedTypesTagFirstFieldsInOrderNullsWritten) {
  EXPECT_EQ(to_json(ThumbSettings{500, 320}), R"({"every_ms":500,"width":320})");
  EXPECT_EQ(to_json(InputEvent(input::Wheel{-3, 4})), R"({"kind":"wheel","dx":-3,"dy":4})");
  EXPECT_EQ(to_json(InputEvent(input::Button{MouseButton::Middle, true})),
            R"({"kind":"button","button":"middle","down":true})");
  EXPECT_EQ(to_json(std::optional<ThumbSettings>()), "null");
  EXPECT_EQ(to_json(std::vector<PowerOp>{PowerOp::LogOut, PowerOp::Shutdown}),
            R"(["log_out","shutdown"])");
}

}  // namespace
}  // namespace lab::proto

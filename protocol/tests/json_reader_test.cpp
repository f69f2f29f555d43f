// The reading rules every message shares, exercised through real messages:
// JSON syntax and positions, the tag, field classes, the array form,
// duplicates, depth, integer widths, unit enums and wrong types.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

#include "protocol/hub_messages.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/pairing_messages.hpp"
#include "protocol/session_messages.hpp"

namespace lab::proto {
namespace {

struct ErrorCase {
  std::string_view json;
  std::string_view error;
};

std::string hub_error(std::string_view json) {
  auto r = decode_hub_message(json);
  if (r) return "decoded";
  return r.error();
}

void expect_hub_errors(std::initializer_list<ErrorCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(hub_error(c.json), c.error);
  }
}

TEST(JsonSyntax, MalformedTextIsRefusedWithWhereTheReaderStood) {
  expect_hub_errors({
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   ", "EOF while parsing a value at line 1 column 4"},
      {R"({"type":"renew")", "EOF while parsing an object at line 1 column 16"},
      {R"({"type":"renew",})", "key must be a string at line 1 column 17"},
      {R"({"type" "renew"})", "expected `:` at line 1 column 9"},
      {R"({"type":"renew" "x":1})", "expected `,` or `}` at line 1 column 17"},
      {R"({"type":"input","events":[1 2]})", "expected `,` or `]` at line 1 column 29"},
      {R"({"type":"renew","x":tru})", "expected value at line 1 column 24"},
      {R"({"type":"renew","x":"a\q"})", "invalid escape at line 1 column 23"},
      {R"({"type":"renew","x":"\ud800"})", "lone surrogate in hex escape at line 1 column 22"},
      // A low half alone, in a value or a key, wherever it stands.
      {R"({"type":"renew","x":"\udc00"})", "lone surrogate in hex escape at line 1 column 22"},
      {R"({"type":"renew","x":"a\\\"\udfff"})", "lone surrogate in hex escape at line 1 column 27"},
      {R"({"type":"renew","x":"\ud83d\ude00\udc00"})",
       "lone surrogate in hex escape at line 1 column 34"},
      {R"({"type":"renew","\udc00":1})", "lone surrogate in hex escape at line 1 column 18"},
      {"{\"type\":\"renew\",\"x\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 23"},
      {"{\"type\":\"renew\",\"x\":\"\xC3\x28\"}", "invalid UTF-8 in string at line 1 column 22"},
      {"{\"type\":\"renew\",\"x\":\"\xED\xA0\x80\"}",
       "invalid UTF-8 in string at line 1 column 22"},
      {R"({"type":"renew","x":01})", "expected `,` or `}` at line 1 column 22"},
      {R"({"type":"renew","x":1.})", "invalid number at line 1 column 23"},
      {R"({"type":"renew","x":1e999})", "number out of range at line 1 column 21"},
      {R"({"type":"renew","x":NaN})", "expected value at line 1 column 21"},
      // Lines and columns count from 1; columns restart after each line feed.
      {"{\n  \"type\": \"renew\",\n  \"x\": tru\n}", "expected value at line 3 column 11"},
  });
}

TEST(JsonSyntax, OneValueWithWhiteSpaceAroundIt) {
  EXPECT_TRUE(decode_hub_message(" \t\r\n{\"type\":\"renew\"} \t\r\n"));
  expect_hub_errors({
      {R"({"type":"renew"} x)", "trailing characters at line 1 column 18"},
      {R"({"type":"renew"}{})", "trailing characters at line 1 column 17"},
      {"{\"type\":\"renew\"}\n\n,", "trailing characters at line 3 column 1"},
      {std::string_view("{\"type\":\"renew\"}\0", 17), "trailing characters at line 1 column 17"},
      // A message that fails in its fields reports that, not what follows.
      {R"({"type":"welcome"} x)", "missing field `protocol` at line 1 column 18"},
  });
}

TEST(JsonSyntax, EscapesAndNonAsciiReadBack) {
  auto r = decode_hub_message(
      R"({"type":"reject","reason":"a\"b\\c\/d\b\f\n\r\t\u0000\u00e9\ud83d\ude00ក"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::get<hub_msg::Reject>(*r).reason,
            std::string("a\"b\\c/d\b\f\n\r\t\0", 13) + "\xC3\xA9\xF0\x9F\x98\x80\xE1\x9E\x80");
}

// The message's own object is level 1; 127 levels are read, 128 are not.
std::string nested(std::size_t arrays) {
  return R"({"type":"renew","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

TEST(JsonDepth, OneHundredTwentySevenLevelsAreRead) {
  EXPECT_TRUE(decode_hub_message(nested(126)));
  // The 128th level's bracket is at column 21 + 126.
  EXPECT_EQ(hub_error(nested(127)), "recursion limit exceeded at line 1 column 147");
  EXPECT_EQ(hub_error(std::string(127, '[') + std::string(127, ']')),
            "invalid type: sequence, expected variant identifier at line 1 column 2");
  EXPECT_EQ(hub_error(R"({"type":"renew","x":)" + std::string(200000, '[')),
            "recursion limit exceeded at line 1 column 147");
  EXPECT_EQ(hub_error(std::string(200000, '{')), "key must be a string at line 1 column 2");
  std::string deep_objects;
  for (int i = 0; i < 200; ++i) deep_objects += R"({"a":)";
  EXPECT_EQ(hub_error(deep_objects), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonTag, TheTagMayStandAnywhere) {
  auto first = decode_hub_message(R"({"type":"welcome","protocol":1,"lab_name":"A","hub_time":7})");
  auto last = decode_hub_message(R"({"protocol":1,"lab_name":"A","hub_time":7,"type":"welcome"})");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(*first, *last);
  EXPECT_EQ(*first, HubMessage(hub_msg::Welcome{1, "A", 7}));
}

TEST(JsonTag, TopLevelTagErrors) {
  expect_hub_errors({
      {R"({"lab_name":"A"})", "missing field `type` at line 1 column 16"},
      {R"({"type":"renew","type":"renew"})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":"renew","type":"watch"})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":"Renew"})",
       "unknown variant `Renew`, expected one of `welcome`, `command`, `renew`, `certificate`, "
       "`watch`, `input`, `reject`, `present`, `files` at line 1 column 15"},
      // The top-level tag must be a string, even a valid position.
      {R"({"type":2})",
       "invalid type: integer `2`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})",
       "invalid type: unit value, expected variant identifier at line 1 column 12"},
      {R"({"type":true})",
       "invalid type: boolean `true`, expected variant identifier at line 1 column 12"},
      {R"({"type":{}})", "invalid type: map, expected variant identifier at line 1 column 9"},
      {R"({"type":[]})", "invalid type: sequence, expected variant identifier at line 1 column 9"},
      // A tag error stops the reading where it stands.
      {R"({"type":"nope",)",
       "unknown variant `nope`, expected one of `welcome`, `command`, `renew`, `certificate`, "
       "`watch`, `input`, `reject`, `present`, `files` at line 1 column 14"},
  });
}

TEST(JsonTag, TheValueMustBeAnObjectOrArray) {
  expect_hub_errors({
      {"5",
       "invalid type: integer `5`, expected internally tagged enum HubMessage at line 1 column 1"},
      {"-5",
       "invalid type: integer `-5`, expected internally tagged enum HubMessage at line 1 column 2"},
      {"1.5",
       "invalid type: floating point `1.5`, expected internally tagged enum HubMessage at line 1 column 3"},
      {"null",
       "invalid type: unit value, expected internally tagged enum HubMessage at line 1 column 4"},
      {"false",
       "invalid type: boolean `false`, expected internally tagged enum HubMessage at line 1 column 5"},
      {R"("renew")",
       R"(invalid type: string "renew", expected internally tagged enum HubMessage at line 1 column 7)"},
  });
  auto r = decode_to_session("true");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      "invalid type: boolean `true`, expected internally tagged enum ToSession at line 1 column 4");
}

TEST(JsonTag, NestedTagMayBeTheKindsPosition) {
  auto r = decode_hub_message(
      R"({"type":"command","command":{"id":"c","issued_at":1,"action":{"kind":2,"text":"hi"}}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::get<hub_msg::Command>(*r).command.action, Action(action::Message{"hi"}));

  auto wrap = [](std::string_view action) {
    return R"({"type":"command","command":{"id":"c","issued_at":1,"action":)" +
           std::string(action) + "}}";
  };
  // Every field error of a message is placed at the end of the whole object.
  const std::string at_end = " at line 1 column ";
  struct Case {
    std::string_view action;
    std::string_view error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"kind":9,"manifest":"m","signature":"s"})", ""},
           {R"({"kind":10})", "invalid value: integer `10`, expected variant index 0 <= i < 10"},
           {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
           {R"({"kind":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
           {R"({"kind":null})", "invalid type: unit value, expected variant identifier"},
           {R"({"message":"m"})", "missing field `kind`"},
           {R"({"kind":"lock","kind":"lock"})", "duplicate field `kind`"},
           {R"({"kind":"reboot"})",
            "unknown variant `reboot`, expected one of `lock`, `unlock`, `message`, `open_url`, "
            "`power`, `cancel_power`, `lower_hand`, `internet`, `block_sites`, `update`"},
           {R"("lock")", R"(invalid type: string "lock", expected internally tagged enum Action)"},
       }) {
    const std::string json = wrap(c.action);
    SCOPED_TRACE(json);
    auto decoded = decode_hub_message(json);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << decoded.error();
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), std::string(c.error) + at_end + std::to_string(json.size()));
    }
  }

  auto input = decode_hub_message(R"({"type":"input","events":[{"kind":4}]})");
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error(),
            "invalid value: integer `4`, expected variant index 0 <= i < 4 at line 1 column 38");
}

TEST(JsonTag, UnknownVariantListsTwoNamesWithOr) {
  auto r = decode_pair_request(R"({"type":"begin"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown variant `begin`, expected `start` or `csr` at line 1 column 15");
}

TEST(JsonFields, UnknownMembersAreIgnoredAtEveryLevel) {
  auto r = decode_hub_message(
      R"({"x":{"deep":[1,{"y":null}]},"type":"command","command":{"z":1,"id":"c","issued_at":1,)"
      R"("action":{"kind":"unlock","text":"x"},"more":[]},"z":"z","z":"again"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, HubMessage(hub_msg::Command{{"c", 1, action::Unlock{}}}));
}

TEST(JsonFields, RepeatedKnownMembersAreRefusedWherever) {
  expect_hub_errors({
      {R"({"type":"reject","reason":"a","reason":"a"})",
       "duplicate field `reason` at line 1 column 43"},
      {R"({"type":"watch","thumbnails":{"width":1,"every_ms":2,"width":1}})",
       "duplicate field `width` at line 1 column 64"},
      {R"({"type":"command","command":{"id":"c","issued_at":1,"action":{"kind":"lock","blank":true,"blank":true}}})",
       "duplicate field `blank` at line 1 column 104"},
  });
}

TEST(JsonFields, RequiredOptionalAndDefaulted) {
  // Optional: absent and null read alike.
  EXPECT_EQ(*decode_hub_message(R"({"type":"present"})"),
            *decode_hub_message(R"({"type":"present","mode":null})"));
  // Defaulted: absent is false, null is the wrong type.
  auto watch = decode_hub_message(R"({"type":"watch","control":true})");
  ASSERT_TRUE(watch) << watch.error();
  EXPECT_EQ(*watch, HubMessage(hub_msg::Watch{std::nullopt, false, true}));
  expect_hub_errors({
      {R"({"type":"watch","live":null})",
       "invalid type: unit value, expected a boolean at line 1 column 28"},
      // Required: the first absent field in declared order is named.
      {R"({"type":"welcome","hub_time":1})", "missing field `protocol` at line 1 column 31"},
      {R"({"type":"welcome","protocol":1,"hub_time":1})",
       "missing field `lab_name` at line 1 column 44"},
      {"{\"type\":\"welcome\",\n\"protocol\":1,\n\"lab_name\":\"A\"\n}",
       "missing field `hub_time` at line 4 column 1"},
      // A required field given as null is the wrong type.
      {R"({"type":"reject","reason":null})",
       "invalid type: unit value, expected a string at line 1 column 31"},
  });
}

TEST(JsonFields, WrongTypesNameWhatWasFoundAndExpected) {
  expect_hub_errors({
      {R"({"type":"reject","reason":5})",
       "invalid type: integer `5`, expected a string at line 1 column 28"},
      {R"({"type":"reject","reason":["a"]})",
       "invalid type: sequence, expected a string at line 1 column 32"},
      {R"({"type":"watch","live":"yes"})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 29)"},
      {R"({"type":"watch","live":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 25"},
      {R"({"type":"input","events":{}})",
       "invalid type: map, expected a sequence at line 1 column 28"},
      {R"({"type":"watch","thumbnails":5})",
       "invalid type: integer `5`, expected struct ThumbSettings at line 1 column 31"},
      {R"({"type":"command","command":"c"})",
       R"(invalid type: string "c", expected struct Command at line 1 column 32)"},
      {R"({"type":"reject","reason":"a\"\n"})", "decoded"},
      {R"({"type":"certificate","cert_pem":false})",
       "invalid type: boolean `false`, expected a string at line 1 column 39"},
  });
}

TEST(JsonIntegers, EachWidthTakesExactlyItsRange) {
  struct Case {
    std::string_view json;
    std::string_view error;  // empty: reads
  };
  const auto welcome = [](std::string_view protocol, std::string_view hub_time) {
    return R"({"type":"welcome","lab_name":"A","protocol":)" + std::string(protocol) +
           R"(,"hub_time":)" + std::string(hub_time) + "}";
  };
  const auto wheel = [](std::string_view dx) {
    return R"({"type":"input","events":[{"kind":"wheel","dx":)" + std::string(dx) + R"(,"dy":0}]})";
  };
  const auto thumbs = [](std::string_view every) {
    return R"({"type":"watch","thumbnails":{"every_ms":)" + std::string(every) + R"(,"width":1}})";
  };
  struct Row {
    std::string json;
    std::string_view error;
  };
  const Row rows[] = {
      {welcome("0", "0"), ""},
      {welcome("65535", "18446744073709551615"), ""},
      {welcome("65536", "1"), "invalid value: integer `65536`, expected u16"},
      {welcome("70000", "1"), "invalid value: integer `70000`, expected u16"},
      {welcome("-1", "1"), "invalid value: integer `-1`, expected u16"},
      {welcome("1.0", "1"), "invalid type: floating point `1.0`, expected u16"},
      {welcome("1e2", "1"), "invalid type: floating point `100.0`, expected u16"},
      {welcome("\"1\"", "1"), R"(invalid type: string "1", expected u16)"},
      {welcome("1", "18446744073709551616"),
       "invalid value: integer `18446744073709551616`, expected u64"},
      {welcome("123456789012345678901234567890", "1"),
       "invalid value: integer `123456789012345678901234567890`, expected u16"},
      {wheel("-9223372036854775809"),
       "invalid value: integer `-9223372036854775809`, expected i16"},
      {welcome("1", "-9223372036854775808"),
       "invalid value: integer `-9223372036854775808`, expected u64"},
      {welcome("1", "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {wheel("-32768"), ""},
      {wheel("32767"), ""},
      {wheel("32768"), "invalid value: integer `32768`, expected i16"},
      {wheel("-32769"), "invalid value: integer `-32769`, expected i16"},
      {wheel("-0"), ""},
      {thumbs("4294967295"), ""},
      {thumbs("4294967296"), "invalid value: integer `4294967296`, expected u32"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    const std::string got = hub_error(row.json);
    if (row.error.empty()) {
      EXPECT_EQ(got, "decoded");
    } else {
      EXPECT_EQ(got,
                std::string(row.error) + " at line 1 column " + std::to_string(row.json.size()));
    }
  }
}

TEST(JsonUnitEnums, NameOrSingleKeyMap) {
  const auto present = [](std::string_view mode) {
    return R"({"type":"present","mode":)" + std::string(mode) + "}";
  };
  EXPECT_EQ(*decode_hub_message(present(R"("window")")),
            HubMessage(hub_msg::Present{PresentMode::Window}));
  EXPECT_EQ(*decode_hub_message(present(R"({"full_screen":null})")),
            HubMessage(hub_msg::Present{PresentMode::FullScreen}));
  struct Row {
    std::string_view mode;
    std::string_view error;
  };
  for (const Row& row : std::initializer_list<Row>{
           {R"("fullscreen")", "unknown variant `fullscreen`, expected `full_screen` or `window`"},
           {R"("Window")", "unknown variant `Window`, expected `full_screen` or `window`"},
           {R"({"fullscreen":null})",
            "unknown variant `fullscreen`, expected `full_screen` or `window`"},
           {"{}", "invalid value: map, expected map with a single key"},
           {R"({"window":null,"full_screen":null})",
            "invalid value: map, expected map with a single key"},
           {R"({"window":1})", "invalid type: integer `1`, expected unit variant"},
           {"1", "invalid type: integer `1`, expected string or map"},
           {R"(["window"])", "invalid type: sequence, expected string or map"},
           {"true", "invalid type: boolean `true`, expected string or map"},
       }) {
    const std::string json = present(row.mode);
    SCOPED_TRACE(json);
    EXPECT_EQ(hub_error(json),
              std::string(row.error) + " at line 1 column " + std::to_string(json.size()));
  }
}

TEST(JsonArrayForm, KindsAndRecordsAsArraysOfTheirFields) {
  auto welcome = decode_hub_message(R"(["welcome",1,"Lab",7])");
  ASSERT_TRUE(welcome) << welcome.error();
  EXPECT_EQ(*welcome, HubMessage(hub_msg::Welcome{1, "Lab", 7}));

  auto command = decode_hub_message(R"(["command",["c1",5,["lock","Stop",true]]])");
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(*command, HubMessage(hub_msg::Command{{"c1", 5, action::Lock{"Stop", true}}}));

  auto files = decode_hub_message(R"(["files","s","T",[["a.txt",3,"ab"]]])");
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(std::get<hub_msg::Files>(*files).files, (std::vector<SharedFile>{{"a.txt", 3, "ab"}}));

  // Defaulted fields may be left off the end; optional ones may not.
  EXPECT_EQ(*decode_hub_message(R"(["watch",null])"), HubMessage(hub_msg::Watch{}));
  EXPECT_TRUE(decode_hub_message(R"(["renew"])"));

  expect_hub_errors({
      {R"(["welcome",1,"Lab"])",
       "invalid length 2, expected struct variant HubMessage::Welcome with 3 elements at line 1 column 19"},
      {R"(["welcome",1,"Lab",7,8])",
       "invalid length 4, expected 3 elements in sequence at line 1 column 23"},
      {R"(["certificate"])",
       "invalid length 0, expected struct variant HubMessage::Certificate with 1 element at line 1 column 15"},
      {R"(["certificate","a","b"])",
       "invalid length 2, expected 1 element in sequence at line 1 column 23"},
      {R"(["watch"])",
       "invalid length 0, expected struct variant HubMessage::Watch with 3 elements at line 1 column 9"},
      {R"(["renew",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 11"},
      {"[]", "missing field `type` at line 1 column 2"},
      {"[5]", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"(["reboot"])",
       "unknown variant `reboot`, expected one of `welcome`, `command`, `renew`, `certificate`, "
       "`watch`, `input`, `reject`, `present`, `files` at line 1 column 9"},
      {R"(["command",["c1",5]])",
       "invalid length 2, expected struct Command with 3 elements at line 1 column 20"},
      {R"(["watch",[1]])",
       "invalid length 1, expected struct ThumbSettings with 2 elements at line 1 column 13"},
      {R"(["command",["c1",5,[]]])", "missing field `kind` at line 1 column 23"},
  });
}

TEST(JsonNumbers, ReadExactlyWhateverTheirForm) {
  struct Case {
    const char* text;
    json::NodeType type;
    double value;
  };
  const Case cases[] = {
      {"0", json::NodeType::UInt, 0},
      {"-0", json::NodeType::UInt, 0},
      {"18446744073709551615", json::NodeType::UInt, 18446744073709551615.0},
      {"-9223372036854775808", json::NodeType::SInt, -9223372036854775808.0},
      // Past 64 bits an integer is read as a floating point number.
      {"18446744073709551616", json::NodeType::Double, 18446744073709551616.0},
      {"-9223372036854775809", json::NodeType::Double, -9223372036854775809.0},
      // Correctly rounded, and a zero significand stays zero whatever its exponent.
      {"0.1", json::NodeType::Double, 0.1},
      {"2.2250738585072011e-308", json::NodeType::Double, 2.2250738585072011e-308},
      {"0E050", json::NodeType::Double, 0},
      {"0e88", json::NodeType::Double, 0},
      {"0e309", json::NodeType::Double, 0},
      {"-0.000E+99999", json::NodeType::Double, -0.0},
      {"0.000e-99999999999", json::NodeType::Double, 0},
      // Too close to zero reads as zero, as it would in any float parser.
      {"1e-400", json::NodeType::Double, 0},
      {"-1e-99999999999", json::NodeType::Double, -0.0},
      {"1.7976931348623157e308", json::NodeType::Double, 1.7976931348623157e308},
  };
  for (const Case& c : cases) {
    auto doc = json::Document::parse(c.text);
    ASSERT_TRUE(doc) << c.text << ": " << doc.error();
    const json::Node& n = doc->node(0);
    EXPECT_EQ(n.type, c.type) << c.text;
    const double got = n.type == json::NodeType::UInt   ? static_cast<double>(n.uint)
                       : n.type == json::NodeType::SInt ? static_cast<double>(n.sint)
                                                        : n.real;
    EXPECT_EQ(got, c.value) << c.text;
    EXPECT_EQ(std::signbit(got), std::signbit(c.value)) << c.text;
  }
  for (const char* text : {"1.8e308", "-1e309", "123456789e301", "0.0001e313"}) {
    auto doc = json::Document::parse(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_EQ(doc.error(), "number out of range at line 1 column 1") << text;
  }
  // A zero with a huge exponent leaves strings and the other numbers as written.
  auto zeros = json::Document::parse(R"(["0e999",0e999,"\"0e9"])");
  ASSERT_TRUE(zeros) << zeros.error();
  EXPECT_EQ(zeros->string(zeros->node(1)), "0e999");
  EXPECT_EQ(zeros->node(2).real, 0.0);
  EXPECT_EQ(zeros->string(zeros->node(3)), "\"0e9");
  auto big = json::Document::parse("[0e999,1e999]");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "number out of range at line 1 column 8");
}

TEST(JsonDocument, TreeOfNodes) {
  auto doc = json::Document::parse(R"({"a":[1,-2,2.5,"x"],"b":null})");
  ASSERT_TRUE(doc) << doc.error();
  const json::Node& root = doc->node(0);
  EXPECT_EQ(root.type, json::NodeType::Object);
  EXPECT_EQ(root.count, 2u);
  EXPECT_EQ(root.next, 9u);
  EXPECT_EQ(root.last, 28u);
  EXPECT_EQ(doc->string(doc->node(1)), "a");
  const json::Node& array = doc->node(2);
  EXPECT_EQ(array.type, json::NodeType::Array);
  EXPECT_EQ(array.count, 4u);
  EXPECT_EQ(array.next, 7u);
  EXPECT_EQ(doc->node(3).uint, 1u);
  EXPECT_EQ(doc->node(4).sint, -2);
  EXPECT_EQ(doc->node(5).real, 2.5);
  EXPECT_EQ(doc->string(doc->node(6)), "x");
  EXPECT_EQ(doc->node(8).type, json::NodeType::Null);
  EXPECT_FALSE(doc->check_trailing());
}

}  // namespace
}  // namespace lab::proto

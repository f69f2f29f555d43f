// The hub's messages, commands and actions, and update manifests.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "protocol/hub_messages.hpp"

namespace lab::proto {
namespace {

HubMessage decoded(std::string_view json) {
  auto r = decode_hub_message(json);
  EXPECT_TRUE(r) << json << ": " << r.error();
  return r ? *r : HubMessage{};
}

std::string error_of(std::string_view json) {
  auto r = decode_hub_message(json);
  return r ? "decoded" : r.error();
}

Action action_of(std::string_view action_json) {
  const HubMessage m = decoded(R"({"type":"command","command":{"id":"c","issued_at":1,"action":)" +
                               std::string(action_json) + "}}");
  const auto* command = std::get_if<hub_msg::Command>(&m);
  return command ? command->command.action : Action{};
}

TEST(HubMessageDecode, EdgesThatRead) {
  EXPECT_EQ(decoded(R"({"type":"watch"})"), HubMessage(hub_msg::Watch{std::nullopt, false, false}));
  EXPECT_EQ(decoded(R"({"type":"watch","thumbnails":null,"live":true})"),
            HubMessage(hub_msg::Watch{std::nullopt, true, false}));
  EXPECT_EQ(decoded(R"({"type":"watch","thumbnails":{"every_ms":250,"width":640},"control":true})"),
            HubMessage(hub_msg::Watch{ThumbSettings{250, 640}, false, true}));
  EXPECT_EQ(decoded(R"({"type":"present"})"), HubMessage(hub_msg::Present{}));
  EXPECT_EQ(decoded(R"({"type":"present","mode":null})"), HubMessage(hub_msg::Present{}));
  EXPECT_EQ(decoded(R"({"type":"present","mode":"window"})"),
            HubMessage(hub_msg::Present{PresentMode::Window}));
  EXPECT_EQ(decoded(R"({"type":"renew","extra":1})"), HubMessage(hub_msg::Renew{}));
  EXPECT_EQ(
      decoded(R"({"type":"welcome","protocol":1,"lab_name":"Room 4","hub_time":1700000000000})"),
      HubMessage(hub_msg::Welcome{1, "Room 4", 1700000000000}));
  EXPECT_EQ(decoded(R"({"type":"files","share_id":"s","from":"T","files":[]})"),
            HubMessage(hub_msg::Files{"s", "T", {}}));
}

TEST(HubMessageDecode, Refusals) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"type":"renew","type":"renew"})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":"present","mode":"fullscreen"})",
       "unknown variant `fullscreen`, expected `full_screen` or `window` at line 1 column 38"},
      {R"({"type":"welcome","lab_name":"A","hub_time":1})",
       "missing field `protocol` at line 1 column 46"},
      {R"({"type":"welcome","protocol":1,"hub_time":1})",
       "missing field `lab_name` at line 1 column 44"},
      {R"({"type":"welcome","protocol":1,"lab_name":"A"})",
       "missing field `hub_time` at line 1 column 46"},
      {R"({"type":"welcome","protocol":70000,"lab_name":"A","hub_time":1})",
       "invalid value: integer `70000`, expected u16 at line 1 column 63"},
      {R"({"type":"files","share_id":"s","from":"T"})",
       "missing field `files` at line 1 column 42"},
      {R"({"type":"files","share_id":"s","from":"T","files":[{"name":"a","size":1}]})",
       "missing field `sha256` at line 1 column 74"},
      {R"({"type":"certificate"})", "missing field `cert_pem` at line 1 column 22"},
      {R"({"type":"reject"})", "missing field `reason` at line 1 column 17"},
      {R"({"type":"input"})", "missing field `events` at line 1 column 16"},
      {R"({"type":"command"})", "missing field `command` at line 1 column 18"},
      {R"({"type":"command","command":{"id":"c","action":{"kind":"unlock"}}})",
       "missing field `issued_at` at line 1 column 66"},
      {R"({"type":"command","command":{"id":"c","issued_at":1,"action":{"kind":"lock","blank":null}}})",
       "invalid type: unit value, expected a boolean at line 1 column 91"},
      {R"({"type":"command","command":{"id":"c","issued_at":1,"action":{"kind":"power","op":"halt"}}})",
       "unknown variant `halt`, expected one of `shutdown`, `restart`, `log_out` at line 1 column 91"},
      {R"({"type":"command","command":{"id":"c","issued_at":1,"action":{"kind":"message"}}})",
       "missing field `text` at line 1 column 81"},
      {R"({"type":"command","command":{"id":"c","issued_at":1,"action":{"kind":"block_sites","sites":[1]}}})",
       "invalid type: integer `1`, expected a string at line 1 column 97"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(error_of(c.json), c.error);
  }
}

TEST(HubMessageDecode, EveryActionKind) {
  struct Case {
    std::string_view json;
    Action expected;
  };
  const Case cases[] = {
      {R"({"kind":"lock"})", action::Lock{std::nullopt, false}},
      {R"({"kind":"lock","message":"Eyes front","blank":true})", action::Lock{"Eyes front", true}},
      {R"({"kind":"unlock","text":"x"})", action::Unlock{}},
      {R"({"kind":"message","text":"Hello"})", action::Message{"Hello"}},
      {R"({"kind":"open_url","url":"https://example.com"})",
       action::OpenUrl{"https://example.com"}},
      {R"({"kind":"power","op":"log_out"})", action::Power{PowerOp::LogOut}},
      {R"({"kind":"cancel_power"})", action::CancelPower{}},
      {R"({"kind":"lower_hand"})", action::LowerHand{}},
      {R"({"kind":"internet","on":false})", action::Internet{false}},
      {R"({"kind":"block_sites","sites":[]})", action::BlockSites{}},
      {R"({"kind":"block_sites","sites":["example.com"]})", action::BlockSites{{"example.com"}}},
      {R"({"kind":"update","manifest":"{}","signature":"ab"})", action::Update{"{}", "ab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(action_of(c.json), c.expected);
  }
}

TEST(ActionName, ByKindAndValue) {
  struct Case {
    Action action;
    std::string_view name;
  };
  const Case cases[] = {
      {action::Lock{}, "lock"},
      {action::Lock{"m", true}, "blank"},
      {action::Unlock{}, "unlock"},
      {action::Message{"x"}, "message"},
      {action::OpenUrl{"u"}, "open_url"},
      {action::Power{PowerOp::Shutdown}, "shutdown"},
      {action::Power{PowerOp::Restart}, "restart"},
      {action::Power{PowerOp::LogOut}, "log_out"},
      {action::CancelPower{}, "cancel_power"},
      {action::LowerHand{}, "lower_hand"},
      {action::Internet{true}, "internet_on"},
      {action::Internet{false}, "internet_off"},
      {action::BlockSites{{"a.b"}}, "block_sites"},
      {action::BlockSites{}, "allow_sites"},
      {action::Update{}, "update"},
  };
  for (const Case& c : cases) EXPECT_EQ(action_name(c.action), c.name);
}

TEST(HubMessageEncode, GoldenText) {
  EXPECT_EQ(encode_hub_message(hub_msg::Renew{}), R"({"type":"renew"})");
  EXPECT_EQ(
      encode_hub_message(hub_msg::Command{{"c7", 1700000000000, action::Lock{"Stop", false}}}),
      R"({"type":"command","command":{"id":"c7","issued_at":1700000000000,)"
      R"("action":{"kind":"lock","message":"Stop","blank":false}}})");
  EXPECT_EQ(
      encode_hub_message(hub_msg::Watch{ThumbSettings{1000, 320}, true, false}),
      R"({"type":"watch","thumbnails":{"every_ms":1000,"width":320},"live":true,"control":false})");
  EXPECT_EQ(
      encode_hub_message(hub_msg::Files{"s", "T", {{"a.pdf", 10, "00ff"}}}),
      R"({"type":"files","share_id":"s","from":"T","files":[{"name":"a.pdf","size":10,"sha256":"00ff"}]})");
}

TEST(HubMessageRoundTrip, EveryKindReadsBackEqual) {
  const std::vector<HubMessage> messages = {
      hub_msg::Welcome{1, "\xE1\x9E\x80 Lab", 18446744073709551615u},
      hub_msg::Command{{"c1", 5, action::Lock{}}},
      hub_msg::Command{{"c2", 5, action::Lock{"\"quoted\"\n", true}}},
      hub_msg::Command{{"c3", 5, action::Unlock{}}},
      hub_msg::Command{{"c4", 5, action::Message{"hi"}}},
      hub_msg::Command{{"c5", 5, action::OpenUrl{"https://example.com"}}},
      hub_msg::Command{{"c6", 5, action::Power{PowerOp::Restart}}},
      hub_msg::Command{{"c7", 5, action::CancelPower{}}},
      hub_msg::Command{{"c8", 5, action::LowerHand{}}},
      hub_msg::Command{{"c9", 5, action::Internet{true}}},
      hub_msg::Command{{"c10", 5, action::BlockSites{{"a.example", "b.example"}}}},
      hub_msg::Command{{"c11", 5, action::Update{R"({"name":"x"})", "sig"}}},
      hub_msg::Renew{},
      hub_msg::Certificate{"-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n"},
      hub_msg::Watch{},
      hub_msg::Watch{ThumbSettings{1, 2}, true, true},
      hub_msg::Input{{input::Move{1, 2}, input::Button{MouseButton::Left, false},
                      input::Wheel{-1, 1}, input::Key{"ArrowUp", true}}},
      hub_msg::Reject{"not this lab"},
      hub_msg::Present{},
      hub_msg::Present{PresentMode::FullScreen},
      hub_msg::Files{"s", "Teacher", {{"a", 0, "e3b0"}, {"b", 1, "ff"}}},
  };
  std::set<std::size_t> kinds;
  std::set<std::size_t> actions;
  for (const HubMessage& m : messages) {
    kinds.insert(m.index());
    if (const auto* c = std::get_if<hub_msg::Command>(&m))
      actions.insert(c->command.action.index());
    const std::string text = encode_hub_message(m);
    auto back = decode_hub_message(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, m) << text;
  }
  EXPECT_EQ(kinds.size(), std::variant_size_v<HubMessage>);
  EXPECT_EQ(actions.size(), std::variant_size_v<Action>);
}

TEST(ManifestDecode, ReadByItselfWithErrorsWhereTheyStand) {
  const Manifest expected{
      "ostreld", "0.1.11",
      "x86_64",  "ostreld-0.1.11-1-x86_64.pkg.tar.zst",
      1048576,   "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"};
  const std::string text = encode_manifest(expected);
  EXPECT_EQ(
      text,
      R"({"name":"ostreld","version":"0.1.11","arch":"x86_64","file":"ostreld-0.1.11-1-x86_64.pkg.tar.zst",)"
      R"("size":1048576,"sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"})");
  auto back = decode_manifest(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, expected);

  auto seventh = decode_manifest(
      R"({"name":"n","version":"v","arch":"a","file":"f","size":1,"sha256":"h","signed_by":"x"})");
  ASSERT_TRUE(seventh) << seventh.error();

  auto array = decode_manifest(R"(["n","v","a","f",1,"h"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, (Manifest{"n", "v", "a", "f", 1, "h"}));

  struct Case {
    std::string_view json;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"name":"n","version":"v","arch":"a","file":"f","size":-1,"sha256":"h"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 57"},
      {R"({"name":1,"version":"v"})",
       "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"name":"n","name":"n"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"n","version":"v","arch":"a","file":"f","size":1})",
       "missing field `sha256` at line 1 column 57"},
      {R"(["n","v","a","f",1])",
       "invalid length 5, expected struct Manifest with 6 elements at line 1 column 19"},
      {R"("manifest")",
       R"(invalid type: string "manifest", expected struct Manifest at line 1 column 10)"},
      {R"({"name":"n"} {})", "missing field `version` at line 1 column 12"},
      {R"(["n","v","a","f",1,"h"] {})", "trailing characters at line 1 column 25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = decode_manifest(c.json);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace lab::proto

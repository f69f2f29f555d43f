// Messages of the local link between the agent and the student app.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "protocol/frames.hpp"
#include "protocol/session_messages.hpp"

namespace lab::proto {
namespace {

// A J frame around `json`.
std::string j_frame(std::string_view json) {
  std::string out = "J";
  const auto n = static_cast<std::uint32_t>(json.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out += json;
  return out;
}

std::string encoded(const ToSession& m) {
  auto r = encode_to_session(m);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : std::string();
}

std::string encoded(const FromSession& m) {
  auto r = encode_from_session(m);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : std::string();
}

SessionStatus full_status() {
  SessionStatus s;
  s.lab = "Lab 1";
  s.locked = true;
  s.lock_message = "Eyes up";
  s.watched = true;
  s.hand_raised = true;
  s.hand_note = "help";
  s.presenting = PresentMode::Window;
  s.power = PowerNotice{PowerOp::Restart, 1700000000000};
  s.internet_off = true;
  s.blocked = {"example.com", "news.example"};
  return s;
}

TEST(ToSessionEncode, GoldenFrames) {
  struct Case {
    ToSession message;
    std::string_view json;
  };
  const Case cases[] = {
      {to_session::Status{full_status()},
       R"({"type":"status","status":{"lab":"Lab 1","locked":true,"lock_message":"Eyes up",)"
       R"("blank":false,"watched":true,"live":false,"hand_raised":true,"hand_note":"help",)"
       R"("presenting":"window","power":{"op":"restart","at":1700000000000},"controlled":false,)"
       R"("internet_off":true,"blocked":["example.com","news.example"]}})"},
      // The empty status still carries all 13 fields.
      {to_session::Status{},
       R"({"type":"status","status":{"lab":null,"locked":false,"lock_message":null,"blank":false,)"
       R"("watched":false,"live":false,"hand_raised":false,"hand_note":null,"presenting":null,)"
       R"("power":null,"controlled":false,"internet_off":false,"blocked":[]}})"},
      {to_session::Message{"m1", "Open page 4\n\"now\"", 1700000000123},
       R"({"type":"message","id":"m1","text":"Open page 4\n\"now\"","at":1700000000123})"},
      {to_session::OpenUrl{"https://example.com/a?b=c"},
       R"({"type":"open_url","url":"https://example.com/a?b=c"})"},
      {to_session::Capture{ThumbSettings{2000, 480}},
       R"({"type":"capture","settings":{"every_ms":2000,"width":480}})"},
      {to_session::Capture{}, R"({"type":"capture","settings":null})"},
      {to_session::Files{"0123456789abcdef0123456789abcdef",
                         "Ms Dara",
                         {{"notes.pdf", 1234}, {"\xE1\x9E\x80.txt", 0}}},
       R"({"type":"files","share_id":"0123456789abcdef0123456789abcdef","from":"Ms Dara",)"
       "\"files\":[{\"name\":\"notes.pdf\",\"size\":1234},{\"name\":\"\xE1\x9E\x80.txt\",\"size\":0}]}"},
      {to_session::Input{{input::Move{10, 20}, input::Key{"KeyA", true}}},
       R"({"type":"input","events":[{"kind":"move","x":10,"y":20},{"kind":"key","code":"KeyA","down":true}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string frame = encoded(c.message);
    EXPECT_EQ(frame, j_frame(c.json));
    // Encoding the same message twice gives the same bytes.
    EXPECT_EQ(encoded(c.message), frame);
  }
}

TEST(FromSessionEncode, GoldenFrames) {
  struct Case {
    FromSession message;
    std::string_view json;
  };
  const Case cases[] = {
      {from_session::Hello{1, "0.1.10", "spectacle", true, true, false},
       R"({"type":"hello","protocol":1,"version":"0.1.10","capture":"spectacle","slides":true,"files":true,"control":false})"},
      {from_session::Hello{1, "0.1.10", std::nullopt, true, true, false},
       R"({"type":"hello","protocol":1,"version":"0.1.10","capture":null,"slides":true,"files":true,"control":false})"},
      {from_session::FilesSaved{"abc", std::nullopt},
       R"({"type":"files_saved","share_id":"abc","error":null})"},
      {from_session::FilesSaved{"abc", "disk full"},
       R"({"type":"files_saved","share_id":"abc","error":"disk full"})"},
      {from_session::RaiseHand{}, R"({"type":"raise_hand","note":null})"},
      {from_session::RaiseHand{"line\nand \"quote\""},
       R"({"type":"raise_hand","note":"line\nand \"quote\""})"},
      {from_session::ActiveApp{"Firefox"}, R"({"type":"active_app","app":"Firefox"})"},
      {from_session::ActiveApp{}, R"({"type":"active_app","app":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(encoded(c.message), j_frame(c.json));
  }
  // lower_hand: 0x4A, the length 21, then the object with `type` alone.
  EXPECT_EQ(encoded(from_session::LowerHand{}),
            std::string("J\x00\x00\x00\x15", 5) + R"({"type":"lower_hand"})");
}

TEST(SessionEncode, MessageThatDoesNotFitOneFrameIsAnError) {
  // An unbounded lab name from the hub must not end the agent.
  to_session::Status status;
  status.status.lab = "";
  const std::size_t base = encoded(status).size() - FRAME_HEADER_LEN;

  status.status.lab = std::string(MAX_FRAME_LEN - base, 'a');
  auto fits = encode_to_session(status);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->size(), MAX_FRAME_LEN + FRAME_HEADER_LEN);

  status.status.lab->push_back('a');
  auto too_big = encode_to_session(status);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "frame of 1576961 bytes is larger than 1576960");

  auto note = encode_from_session(from_session::RaiseHand{std::string(MAX_FRAME_LEN, 'n')});
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error(), "frame of 1576991 bytes is larger than 1576960");
}

TEST(SessionRoundTrip, EveryKindReadsBackEqual) {
  const std::vector<ToSession> to = {
      to_session::Status{full_status()},
      to_session::Status{},
      to_session::Message{"m", "\xE1\x9E\x80 text", 5},
      to_session::OpenUrl{"https://example.com"},
      to_session::Capture{ThumbSettings{4294967295u, 65535}},
      to_session::Capture{},
      to_session::Files{"s", "t", {}},
      to_session::Files{"s", "t", {{"a", 18446744073709551615u}}},
      to_session::Input{{input::Move{1, 2}, input::Button{MouseButton::Right, true},
                         input::Wheel{-32768, 32767}, input::Key{"Enter", false}}},
  };
  std::set<std::size_t> kinds;
  for (const ToSession& m : to) {
    kinds.insert(m.index());
    const std::string frame = encoded(m);
    auto back = decode_to_session(std::string_view(frame).substr(FRAME_HEADER_LEN));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m) << frame;
  }
  EXPECT_EQ(kinds.size(), std::variant_size_v<ToSession>);

  const std::vector<FromSession> from = {
      from_session::Hello{1, "0.1.10", "grim", true, false, true},
      from_session::Hello{2, "", std::nullopt, false, false, false},
      from_session::FilesSaved{"s", std::nullopt},
      from_session::FilesSaved{"s", "no space"},
      from_session::RaiseHand{"\xE1\x9E\x80\t"},
      from_session::RaiseHand{},
      from_session::LowerHand{},
      from_session::ActiveApp{"Files"},
      from_session::ActiveApp{},
  };
  kinds.clear();
  for (const FromSession& m : from) {
    kinds.insert(m.index());
    const std::string frame = encoded(m);
    auto back = decode_from_session(std::string_view(frame).substr(FRAME_HEADER_LEN));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m) << frame;
  }
  EXPECT_EQ(kinds.size(), std::variant_size_v<FromSession>);
}

TEST(FromSessionDecode, DefaultsAndRequiredFields) {
  auto lower = decode_from_session(R"({"type":"lower_hand","note":"x","extra":[1]})");
  ASSERT_TRUE(lower) << lower.error();
  EXPECT_EQ(*lower, FromSession(from_session::LowerHand{}));

  auto hello = decode_from_session(R"({"type":"hello","protocol":1,"version":"0.1.10"})");
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ(*hello,
            FromSession(from_session::Hello{1, "0.1.10", std::nullopt, false, false, false}));

  // Refusing another protocol number is the connection's task.
  auto hello2 = decode_from_session(R"({"type":"hello","protocol":2,"version":"9"})");
  ASSERT_TRUE(hello2) << hello2.error();
  EXPECT_EQ(std::get<from_session::Hello>(*hello2).protocol, 2);

  auto saved = decode_from_session(R"({"type":"files_saved","share_id":"abc"})");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, FromSession(from_session::FilesSaved{"abc", std::nullopt}));

  EXPECT_EQ(*decode_from_session(R"({"type":"raise_hand"})"),
            *decode_from_session(R"({"type":"raise_hand","note":null})"));
  EXPECT_EQ(*decode_from_session(R"({"type":"active_app"})"),
            FromSession(from_session::ActiveApp{}));

  struct Case {
    std::string_view json;
    std::string_view error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"type":"hello","version":"0.1.10"})",
            "missing field `protocol` at line 1 column 35"},
           {R"({"type":"hello","protocol":1})", "missing field `version` at line 1 column 29"},
           {R"({"type":"hello","protocol":1,"version":"1","slides":null})",
            "invalid type: unit value, expected a boolean at line 1 column 57"},
           {R"({"type":"files_saved","error":null})",
            "missing field `share_id` at line 1 column 35"},
           {R"({"type":"wave"})",
            "unknown variant `wave`, expected one of `hello`, `files_saved`, `raise_hand`, "
            "`lower_hand`, `active_app` at line 1 column 14"},
           {R"({"note":"x"})", "missing field `type` at line 1 column 12"},
       }) {
    SCOPED_TRACE(c.json);
    auto r = decode_from_session(c.json);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

std::string status_json(std::string_view fields) {
  return R"({"type":"status","status":{)" + std::string(fields) + "}}";
}

TEST(ToSessionDecode, StatusWithOnlyTheRequiredFields) {
  auto r = decode_to_session(status_json(R"("locked":true,"watched":false,"hand_raised":true)"));
  ASSERT_TRUE(r) << r.error();
  SessionStatus expected;
  expected.locked = true;
  expected.hand_raised = true;
  EXPECT_EQ(*r, ToSession(to_session::Status{expected}));

  auto with_null_lab = decode_to_session(status_json(
      R"("lab":null,"locked":true,"watched":false,"hand_raised":true,"extra":{"a":1})"));
  ASSERT_TRUE(with_null_lab) << with_null_lab.error();
  EXPECT_EQ(*with_null_lab, *r);
}

TEST(ToSessionDecode, Refusals) {
  struct Case {
    std::string json;
    std::string_view error;  // the position is always the end of the message
  };
  const Case cases[] = {
      {status_json(R"("locked":true,"watched":false)"), "missing field `hand_raised`"},
      {status_json(R"("locked":true,"hand_raised":false)"), "missing field `watched`"},
      {status_json(R"("watched":true)"), "missing field `locked`"},
      {status_json(R"("locked":true,"watched":false,"hand_raised":true,"blank":null)"),
       "invalid type: unit value, expected a boolean"},
      {status_json(R"("locked":true,"watched":false,"hand_raised":true,"blocked":null)"),
       "invalid type: unit value, expected a sequence"},
      {status_json(R"("locked":true,"locked":true,"watched":false,"hand_raised":true)"),
       "duplicate field `locked`"},
      {status_json(R"("locked":true,"watched":false,"hand_raised":true,"presenting":"fullscreen")"),
       "unknown variant `fullscreen`, expected `full_screen` or `window`"},
      {status_json(
           R"("locked":true,"watched":false,"hand_raised":true,"power":{"op":"reboot","at":1})"),
       "unknown variant `reboot`, expected one of `shutdown`, `restart`, `log_out`"},
      {status_json(R"("locked":true,"watched":false,"hand_raised":true,"power":{"op":"restart"})"),
       "missing field `at`"},
      {status_json(R"("locked":true,"watched":false,"hand_raised":true,"power":5)"),
       "invalid type: integer `5`, expected struct PowerNotice"},
      {R"({"type":"status","status":"locked"})",
       R"(invalid type: string "locked", expected struct SessionStatus)"},
      {R"({"type":"status"})", "missing field `status`"},
      {R"({"type":"Status","status":{}})", ""},
      {R"({"type":"message","id":"m","text":"t","at":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"message","id":"m","text":"t","at":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"message","id":"m","text":"t","at":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"type":"message","id":"m","at":1})", "missing field `text`"},
      {R"({"type":"capture","settings":{"every_ms":4294967296,"width":1}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"capture","settings":{"every_ms":1,"width":65536}})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"type":"capture","settings":{"every_ms":1}})", "missing field `width`"},
      {R"({"type":"files","share_id":"s","from":"t","files":[{"name":"a"}]})",
       "missing field `size`"},
      {R"({"type":"files","share_id":"s","from":"t","files":[5]})",
       "invalid type: integer `5`, expected struct FileOffer"},
      {R"({"type":"input","events":[{"kind":"scroll","dx":1}]})",
       "unknown variant `scroll`, expected one of `move`, `button`, `wheel`, `key`"},
      {R"({"type":"input","events":["move"]})",
       R"(invalid type: string "move", expected internally tagged enum InputEvent)"},
      {R"({"type":"input","events":[{"kind":"button","button":"left"}]})", "missing field `down`"},
      {R"({"type":"input","events":[{"kind":"move","x":1,"y":2,"kind":"move"}]})",
       "duplicate field `kind`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = decode_to_session(c.json);
    ASSERT_FALSE(r);
    if (c.error.empty()) continue;  // a tag error, placed at the tag
    EXPECT_EQ(r.error(),
              std::string(c.error) + " at line 1 column " + std::to_string(c.json.size()));
  }
}

TEST(ToSessionDecode, EdgesThatRead) {
  struct Case {
    std::string_view json;
    ToSession expected;
  };
  const Case cases[] = {
      {R"({"type":"capture"})", to_session::Capture{}},
      {R"({"type":"capture","settings":null})", to_session::Capture{}},
      {R"({"settings":{"width":320,"every_ms":1000,"x":1},"type":"capture"})",
       to_session::Capture{ThumbSettings{1000, 320}}},
      {R"({"type":"message","id":"m","text":"t","at":0})", to_session::Message{"m", "t", 0}},
      {R"({"type":"message","id":"m","text":"t","at":18446744073709551615})",
       to_session::Message{"m", "t", 18446744073709551615u}},
      {"{\"type\":\"open_url\",\"url\":\"u\"}\n", to_session::OpenUrl{"u"}},
      {R"({"type":"files","share_id":"s","from":"t","files":[]})", to_session::Files{"s", "t", {}}},
      {R"({"type":"input","events":[{"y":2,"x":1,"kind":"move","extra":true}]})",
       to_session::Input{{input::Move{1, 2}}}},
      // The array form: a status may end after hand_note.
      {R"(["status",[null,true,null,false,true,false,false,null]])",
       to_session::Status{SessionStatus{.locked = true, .watched = true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = decode_to_session(c.json);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected);
  }

  auto second = decode_to_session(R"({"type":"capture"}{"type":"capture"})");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "trailing characters at line 1 column 19");

  auto short_status = decode_to_session(R"(["status",[null,true,null,false,true,false,false]])");
  ASSERT_FALSE(short_status);
  EXPECT_EQ(short_status.error(),
            "invalid length 7, expected struct SessionStatus with 13 elements at line 1 column 50");
}

}  // namespace
}  // namespace lab::proto

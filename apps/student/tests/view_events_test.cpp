#include "core/view_events.hpp"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include "fake_ui.hpp"

namespace pupilo {
namespace {

namespace proto = lab::proto;

bool valid_json(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
  return !doc.HasParseError();
}

TEST(ViewJson, EscapesTextsAndKeepsEveryKey) {
  SessionView view;
  view.connected = true;
  view.status.lab = "Room \"A\"\nnorth";
  view.status.locked = true;
  view.status.power = proto::PowerNotice{proto::PowerOp::Restart, 1'700'000'000'123};
  view.status.presenting = proto::PresentMode::FullScreen;
  const std::string json = write_view_json(view);
  EXPECT_EQ(json,
            R"({"status":{"lab":"Room \"A\"\nnorth","locked":true,"lock_message":null,)"
            R"("blank":false,"watched":false,"live":false,"hand_raised":false,"hand_note":null,)"
            R"("presenting":"full_screen","power":{"op":"restart","at":1700000000123},)"
            R"("controlled":false,"internet_off":false,"blocked":[]},"connected":true})");
  EXPECT_TRUE(valid_json(json));
}

TEST(ViewJson, TextThatIsNotUtf8StillGivesValidJson) {
  SessionView view;
  view.status.lab = "lab\xC3";
  view.status.blocked = {"ok.example", "bad\xFF.example"};
  view.status.hand_note = "note\x01";
  const std::string json = write_view_json(view);
  EXPECT_TRUE(valid_json(json)) << json;
  EXPECT_NE(json.find("\"lab\xEF\xBF\xBD\""), std::string::npos);
  EXPECT_NE(json.find(R"("note\u0001")"), std::string::npos);

  const std::string messages = write_messages_json({{"id\xFE", "t\xE1\x9E", 1}});
  EXPECT_TRUE(valid_json(messages)) << messages;
  ReceivedFile file{"s-0", "x\xFF.txt", 1, "T\xC0", 2, false, "/p"};
  EXPECT_TRUE(valid_json(write_received_json({file})));
}

TEST(ViewEvents, CarryTheWholeValue) {
  test::FakeUi ui;
  ASSERT_TRUE(emit_messages(ui, {{"b", "new", 2}, {"a", "old", 1}}));
  ASSERT_TRUE(emit_files(ui, {}));
  ASSERT_TRUE(emit_slide(ui, 42));
  const auto events = ui.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "lab://messages");
  EXPECT_EQ(events[0].payload,
            R"([{"id":"b","text":"new","at":2},{"id":"a","text":"old","at":1}])");
  EXPECT_EQ(events[1].name, "lab://files");
  EXPECT_EQ(events[1].payload, "[]");
  EXPECT_EQ(events[2].name, "lab://slide");
  EXPECT_EQ(events[2].payload, "42");
  ui.fail_emits = true;
  EXPECT_FALSE(emit_view(ui, SessionView{}));
}

}  // namespace
}  // namespace pupilo

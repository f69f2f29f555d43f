#include "link/ui_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/session_codec.hpp"
#include "fake_ui.hpp"
#include "fake_xdg_open.hpp"
#include "protocol/frames.hpp"
#include "test_support.hpp"

namespace pupilo {
namespace {

namespace fs = std::filesystem;
namespace proto = lab::proto;

class CommandTest : public ::testing::Test {
 protected:
  CommandResult call(std::string_view name, std::string_view args = "{}",
                     std::optional<std::string_view> window = "message") {
    return handle_command(state_, ui_, CommandCall{name, args, window});
  }
  void connect() {
    state_.view_state.with([](SessionView& v) { v.connected = true; });
  }
  // The JSON payload of the next frame on the link queue.
  std::string next_sent() {
    auto frame = state_.link.try_receive();
    EXPECT_TRUE(frame);
    return frame ? frame->substr(5) : std::string();
  }
  void add_received(std::string id, fs::path path, bool opens) {
    state_.received_list.with([&](std::vector<ReceivedFile>& list) {
      list.push_back(ReceivedFile{std::move(id), path.filename().string(), 3, "T", 1, opens, path});
    });
  }

  AppState state_;
  test::FakeUi ui_;
};

TEST_F(CommandTest, ViewOfAFreshApp) {
  auto reply = call("view");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, CommandReply::Kind::Json);
  EXPECT_EQ(reply->body,
            R"({"status":{"lab":null,"locked":false,"lock_message":null,"blank":false,)"
            R"("watched":false,"live":false,"hand_raised":false,"hand_note":null,)"
            R"("presenting":null,"power":null,"controlled":false,"internet_off":false,)"
            R"("blocked":[]},"connected":false})");
  EXPECT_EQ(call("messages")->body, "[]");
  EXPECT_EQ(call("received_files")->body, "[]");
}

TEST_F(CommandTest, HandCommandsNeedTheLink) {
  for (const char* name : {"raise_hand", "lower_hand"}) {
    auto reply = call(name, R"({"note":"help"})");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), NOT_CONNECTED);
  }
  EXPECT_EQ(state_.link.size(), 0u) << "nothing is queued";
}

TEST_F(CommandTest, RaiseHandSendsTheTrimmedNote) {
  connect();
  struct Case {
    std::string args;
    std::string sent;
  };
  const std::string long_note(600, 'n');
  const Case cases[] = {
      {R"({})", R"({"type":"raise_hand","note":null})"},
      {R"({"note":null})", R"({"type":"raise_hand","note":null})"},
      {R"({"note":"   \n "})", R"({"type":"raise_hand","note":null})"},
      {R"({"note":"  I need help  "})", R"({"type":"raise_hand","note":"I need help"})"},
      {R"({"note":"line\nand \"quote\""})",
       R"({"type":"raise_hand","note":"line\nand \"quote\""})"},
      {R"({"note":")" + long_note + R"("})",
       R"({"type":"raise_hand","note":")" + std::string(500, 'n') + R"("})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto reply = call("raise_hand", c.args);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body, "null");
    EXPECT_EQ(next_sent(), c.sent);
  }
}

TEST(HandNote, TheWorstNoteStaysWithinWhatTheAgentAccepts) {
  // Each control character is written as \u00XX: six bytes for one character.
  const std::string note = "x" + std::string(2000, '\x01');
  auto frame = encode_message(proto::from_session::RaiseHand{hand_note(note)});
  ASSERT_TRUE(frame);
  EXPECT_LE(frame->size() - 5, proto::MAX_APP_JSON);

  std::string khmer;
  for (int i = 0; i < 600; ++i) khmer += "\xE1\x9E\x80";
  EXPECT_EQ(hand_note(khmer)->size(), 500u * 3) << "cut by characters, not bytes";
  EXPECT_EQ(hand_note(std::nullopt), std::nullopt);
}

TEST_F(CommandTest, AFullLinkQueueRefusesAndStaysAsItWas) {
  connect();
  for (std::size_t i = 0; i < LINK_QUEUE_CAPACITY; ++i) {
    ASSERT_TRUE(state_.link.try_send("frame" + std::to_string(i)));
  }
  auto reply = call("lower_hand");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), LINK_BUSY);
  EXPECT_EQ(state_.link.size(), LINK_QUEUE_CAPACITY);
  EXPECT_EQ(*state_.link.try_receive(), "frame0");
}

TEST_F(CommandTest, LowerHandIsOneSmallFrame) {
  connect();
  ASSERT_TRUE(call("lower_hand"));
  const auto frame = state_.link.try_receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, std::string("J\x00\x00\x00\x15", 5) + R"({"type":"lower_hand"})");
  EXPECT_EQ(frame->size(), 26u);
}

TEST_F(CommandTest, DismissMessageRemovesEveryCopyAndClosesTheEmptyWindow) {
  state_.inbox.set({{"a", "one", 3}, {"b", "two", 2}, {"a", "three", 1}});
  ASSERT_TRUE(call("dismiss_message", R"({"id":"a"})"));
  EXPECT_EQ(state_.inbox.get(), (std::vector<TeacherMessage>{{"b", "two", 2}}));
  EXPECT_EQ(ui_.payloads(EVENT_MESSAGES),
            std::vector<std::string>{R"([{"id":"b","text":"two","at":2}])"});
  EXPECT_EQ(ui_.calls().size(), 1u) << "messages are left: the window stays";

  ui_.fail_emits = true;  // a failed emit is dropped
  auto last = call("dismiss_message", R"({"id":"b"})");
  ASSERT_TRUE(last);
  EXPECT_EQ(ui_.payloads(EVENT_MESSAGES).back(), "[]");
  EXPECT_EQ(ui_.calls().back(), "close(message)");

  ASSERT_TRUE(call("dismiss_message", R"({"id":"nobody"})"));
  EXPECT_EQ(ui_.calls().back(), "close(message)") << "already empty: emitted and closed again";
  EXPECT_EQ(ui_.payloads(EVENT_MESSAGES).size(), 3u);
}

TEST_F(CommandTest, OpeningReceivedFiles) {
  test::TempDir dir;
  test::FakeXdgOpen xdg;
  const fs::path file = dir / "lesson.pdf";
  test::write_file(file, "pdf");
  add_received("s-0", file, true);
  add_received("s-1", dir / "setup.exe", false);
  add_received("s-2", "bare.txt", true);

  ASSERT_TRUE(call("open_received", R"({"id":"s-0"})"));
  ASSERT_TRUE(xdg.wait_calls(1));
  EXPECT_EQ(xdg.calls()[0].args, std::vector<std::string>{file.string()});

  auto refused = call("open_received", R"({"id":"s-1"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "open it from its folder");

  ASSERT_TRUE(call("show_received", R"({"id":"s-1"})"));
  ASSERT_TRUE(xdg.wait_calls(2));
  EXPECT_EQ(xdg.calls()[1].args, std::vector<std::string>{dir.path().string()}) << "the folder";
  ASSERT_TRUE(call("show_received", R"({"id":"s-2"})"));
  ASSERT_TRUE(xdg.wait_calls(3));
  EXPECT_EQ(xdg.calls()[2].args, std::vector<std::string>{"bare.txt"}) << "no folder: the path";
  EXPECT_EQ(xdg.calls().size(), 3u);

  xdg.remove();
  auto missing = call("open_received", R"({"id":"s-0"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot open it with xdg-open: No such file or directory");

  ASSERT_TRUE(call("dismiss_files"));
  EXPECT_EQ(ui_.payloads(EVENT_FILES), std::vector<std::string>{"[]"});
  EXPECT_EQ(ui_.calls().back(), "close(files)");
  EXPECT_TRUE(fs::exists(file)) << "the saved files stay";
  for (const char* name : {"open_received", "show_received"}) {
    auto gone = call(name, R"({"id":"s-0"})");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "that file is no longer listed");
  }
}

TEST_F(CommandTest, SlideAnswersRawBytes) {
  auto none = call("slide");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, CommandReply::Kind::Bytes);
  EXPECT_EQ(none->body, "");
  state_.current_slide.set(Slide{3, std::string("\xFF\xD8\x00\x01", 4)});
  EXPECT_EQ(call("slide")->body, std::string("\xFF\xD8\x00\x01", 4));
}

TEST_F(CommandTest, WindowCommandsUseTheCallingWindow) {
  test::LogCapture log;
  ASSERT_TRUE(call("drawn", R"({"screen":"lock"})", "lock-1"));
  EXPECT_EQ(log.matching("INFO pupilo_lib: window drawn window=lock-1 screen=lock").size(), 1u);
  ASSERT_TRUE(call("close_window", "{}", "hand"));
  EXPECT_EQ(ui_.calls(), std::vector<std::string>{"close(hand)"});

  EXPECT_FALSE(call("close_window", "{}", std::nullopt));
  EXPECT_FALSE(call("drawn", R"({"screen":"lock"})", std::nullopt));
  EXPECT_EQ(ui_.calls().size(), 1u);
}

TEST_F(CommandTest, BadCallsAreRefusedBeforeAnythingRuns) {
  state_.inbox.set({{"a", "one", 1}});
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"quit", "{}", "command quit not found"},
      {"dismiss_message", "{}", "missing argument `id`"},
      {"dismiss_message", R"({"id":7})", "argument `id` must be text"},
      {"raise_hand", R"({"note":false})", "argument `note` must be text or null"},
      {"drawn", "{}", "missing argument `screen`"},
      {"view", "[]", "command arguments must be an object"},
  };
  for (const Case& c : cases) {
    auto reply = call(c.name, c.args);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error(), c.error);
  }
  EXPECT_EQ(state_.inbox.get().size(), 1u);
  EXPECT_TRUE(ui_.calls().empty());
}

}  // namespace
}  // namespace pupilo

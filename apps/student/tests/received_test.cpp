#include "files/received.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <filesystem>
#include <utility>

#include "fake_agent.hpp"
#include "fake_ui.hpp"
#include "files/file_names.hpp"
#include "link/ui_commands.hpp"
#include "link_harness.hpp"
#include "protocol/frames.hpp"
#include "test_support.hpp"

namespace pupilo {
namespace {

namespace fs = std::filesystem;
namespace proto = lab::proto;
using namespace std::chrono_literals;
using test::LogCapture;
using test::TempDir;

const std::string SHARE = "0123456789abcdef0123456789abcdef";

// The `files_saved` a frame carries.
proto::from_session::FilesSaved answer_of(const std::optional<std::string>& frame) {
  EXPECT_TRUE(frame);
  if (!frame) return {};
  auto message = proto::decode_from_session(std::string_view(*frame).substr(5));
  EXPECT_TRUE(message);
  auto* saved = std::get_if<proto::from_session::FilesSaved>(&*message);
  EXPECT_TRUE(saved);
  return saved ? *saved : proto::from_session::FilesSaved{};
}

std::string piece(std::uint16_t index, std::string_view data) {
  return proto::write_file_piece(index, data);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A student with a home, a user-dirs file naming "Docs", and a share slot.
class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / "config");
    test::write_file(home_ / "config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    env_.set("HOME", home_.path().string());
    env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
  }

  std::optional<std::string> start(std::vector<proto::FileOffer> files,
                                   const std::string& share = SHARE) {
    return start_receive(slot_, share, "Teacher Sok", std::move(files), ctx_);
  }
  std::optional<std::string> give(std::uint16_t index, std::string_view data) {
    return receive_piece(slot_, piece(index, data), ctx_);
  }

  TempDir home_;
  fs::path folder_ = home_ / "Docs" / "Pelgra Lab";
  test::EnvGuard env_;
  AppState state_;
  test::FakeUi ui_;
  ReceiveContext ctx_{state_, ui_};
  ReceiveSlot slot_;
  LogCapture log_;
};

TEST_F(ReceiveTest, SavesAShareAndListsItForThePage) {
  EXPECT_FALSE(start({{"notes.txt", 5}, {"photo.JPG", 3}, {"tool.exe", 0}}));
  EXPECT_EQ(log_.matching("files from the teacher on their way").size(), 1u);
  EXPECT_NE(log_.matching("on their way")[0].find("share=" + SHARE + " files=3"),
            std::string::npos);
  EXPECT_FALSE(give(0, "hel"));
  EXPECT_FALSE(give(0, "lo"));
  const auto done = give(1, "abc");
  EXPECT_EQ(answer_of(done), (proto::from_session::FilesSaved{SHARE, std::nullopt}));
  EXPECT_FALSE(slot_);

  EXPECT_EQ(test::read_file(folder_ / "notes.txt"), "hello");
  EXPECT_EQ(test::read_file(folder_ / "photo.JPG"), "abc");
  EXPECT_TRUE(fs::exists(folder_ / "tool.exe")) << "the empty last file is made with the others";

  const auto list = state_.received_list.get();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, SHARE + "-0");
  EXPECT_EQ(list[1].id, SHARE + "-1");
  EXPECT_EQ(list[1].name, "photo.JPG");
  EXPECT_EQ(list[1].size, 3u);
  EXPECT_EQ(list[1].from, "Teacher Sok");
  EXPECT_EQ(list[1].path, folder_ / "photo.JPG");
  EXPECT_TRUE(list[1].opens);
  EXPECT_FALSE(list[2].opens);
  EXPECT_GT(list[0].at, 0u);
  EXPECT_EQ(list[0].at, list[2].at) << "one time for the whole share";

  const auto files = ui_.payloads(EVENT_FILES);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with(fmt::format(
      R"([{{"id":"{}-0","name":"notes.txt","size":5,"from":"Teacher Sok","at":{},"opens":true}})",
      SHARE, list[0].at)))
      << files[0];
  EXPECT_EQ(files[0].find("path"), std::string::npos);
  EXPECT_EQ(ui_.calls().back(), "open(files)");
  EXPECT_EQ(
      log_.matching("INFO pupilo_lib::link: files from the teacher saved share=" + SHARE).size(),
      1u);
}

TEST_F(ReceiveTest, AShareWithoutDataIsAnsweredAtOnce) {
  state_.received_list.set({ReceivedFile{"old-0", "old.txt", 1, "x", 1, true, "/nowhere/old.txt"}});
  EXPECT_EQ(answer_of(start({})), (proto::from_session::FilesSaved{SHARE, std::nullopt}));
  EXPECT_TRUE(fs::is_directory(folder_));
  EXPECT_EQ(ui_.payloads(EVENT_FILES).size(), 1u);
  EXPECT_NE(ui_.payloads(EVENT_FILES)[0].find("old-0"), std::string::npos) << "the list as it was";
  EXPECT_EQ(ui_.calls().back(), "open(files)");

  EXPECT_EQ(answer_of(start({{"a.txt", 0}, {"b.txt", 0}}, "other")).error, std::nullopt);
  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(state_.received_list.get().size(), 3u);
}

TEST_F(ReceiveTest, DuplicateNamesAreNumbered) {
  fs::create_directories(folder_);
  test::write_file(folder_ / "report.pdf", "older");
  EXPECT_FALSE(start({{"report.pdf", 1}, {"report.pdf", 1}, {"a:b?.txt", 1}}));
  EXPECT_FALSE(give(0, "1"));
  EXPECT_FALSE(give(1, "2"));
  EXPECT_EQ(answer_of(give(2, "3")).error, std::nullopt);
  EXPECT_EQ(test::read_file(folder_ / "report.pdf"), "older") << "never overwritten";
  EXPECT_EQ(test::read_file(folder_ / "report (2).pdf"), "1");
  EXPECT_EQ(test::read_file(folder_ / "report (3).pdf"), "2");
  const auto list = state_.received_list.get();
  EXPECT_EQ(list[0].name, "report (2).pdf");
  EXPECT_EQ(list[1].name, "report (3).pdf");
  EXPECT_EQ(list[2].name, "a_b_.txt");
}

TEST_F(ReceiveTest, ABadNameRefusesTheWholeShareBeforeAnythingIsMade) {
  const std::string too_long(121, 'x');
  for (const std::string& bad : {std::string("a/b.txt"), std::string("bell\a.txt"), too_long,
                                 std::string("   "), std::string("."), std::string("..")}) {
    SCOPED_TRACE(bad);
    const auto answer = answer_of(start({{"fine.txt", 0}, {bad, 1}}));
    EXPECT_EQ(answer.error, std::string(NAME_NOT_ALLOWED));
    EXPECT_FALSE(slot_);
    EXPECT_FALSE(fs::exists(folder_)) << "not even the folder";
  }
  EXPECT_TRUE(log_.matching("not saved").empty()) << "refusals of an announcement are not logged";
  EXPECT_TRUE(ui_.events().empty());
}

TEST_F(ReceiveTest, WithoutADocumentsEntryTheHomeFolderIsUsed) {
  test::write_file(home_ / "config" / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  EXPECT_EQ(answer_of(start({{"a.txt", 0}})).error, std::nullopt);
  EXPECT_TRUE(fs::exists(home_ / "Pelgra Lab" / "a.txt"));
}

TEST_F(ReceiveTest, AFolderThatCannotBeMadeIsReported) {
  test::write_file(home_ / "Docs", "a file where the folder should be");
  const auto answer = answer_of(start({{"a.txt", 1}}));
  ASSERT_TRUE(answer.error);
  EXPECT_TRUE(answer.error->starts_with("cannot make " + folder_.string() + ": ")) << *answer.error;
  EXPECT_FALSE(slot_);
}

TEST_F(ReceiveTest, PieceSizesAreHeldToTheLimitAndTheAnnouncement) {
  const std::string full(MAX_PIECE_DATA, 'x');
  EXPECT_FALSE(start({{"big.bin", MAX_PIECE_DATA + 1}, {"next.bin", 1}}));
  EXPECT_FALSE(give(0, full)) << "262,146 bytes with the index is taken";
  EXPECT_FALSE(give(0, "y"));
  EXPECT_EQ(answer_of(give(1, "z")).error, std::nullopt);

  EXPECT_FALSE(start({{"big.bin", MAX_PIECE_DATA + 1}}, "second"));
  EXPECT_EQ(answer_of(give(0, full + "y")).error, "bad file piece");
  EXPECT_FALSE(start({{"c.bin", 1}}, "third"));
  EXPECT_EQ(answer_of(receive_piece(slot_, std::string_view("\x00", 1), ctx_)).error,
            "bad file piece");
}

TEST_F(ReceiveTest, PiecesOutOfOrderFailTheShareAndDeleteItsFiles) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint16_t, std::string>> pieces;  // the last one fails
  };
  const Case cases[] = {
      {"one byte past the announced size", {{0, "abcd"}, {1, "x"}, {1, "yz"}}},
      {"a piece for file 1 while file 0 is short", {{0, "ab"}, {1, "x"}}},
      {"a piece for an earlier file", {{0, "abcd"}, {0, "e"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string share = fmt::format("share{}", &c - cases);
    EXPECT_FALSE(start({{"first.txt", 4}, {"second.txt", 2}}, share));
    std::optional<std::string> last;
    for (const auto& [index, data] : c.pieces) last = give(index, data);
    EXPECT_EQ(answer_of(last),
              (proto::from_session::FilesSaved{share, "a file piece out of order"}));
    EXPECT_TRUE(names_in(folder_).empty()) << "every file of the share is gone";
    EXPECT_EQ(log_.matching("WARN pupilo_lib::link: files from the teacher not saved: a file piece "
                            "out of order share=" +
                            share)
                  .size(),
              1u);
    EXPECT_FALSE(give(1, "x")) << "later pieces of the failed share are dropped";
  }
  EXPECT_TRUE(state_.received_list.get().empty());
}

TEST_F(ReceiveTest, PiecesWithoutAShareAreDroppedSilently) {
  EXPECT_FALSE(give(0, "stray"));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ReceiveTest, ANewerShareInterruptsTheOneInProgress) {
  EXPECT_FALSE(start({{"first.txt", 4}, {"second.txt", 4}}, "older"));
  EXPECT_FALSE(give(0, "done"));
  EXPECT_FALSE(give(1, "ha"));
  const auto interrupted = interrupt_receive(slot_);
  EXPECT_EQ(answer_of(interrupted),
            (proto::from_session::FilesSaved{"older", "interrupted by newer files"}));
  EXPECT_TRUE(names_in(folder_).empty());
  EXPECT_FALSE(interrupt_receive(slot_)) << "nothing left to interrupt";
}

TEST_F(ReceiveTest, TheListKeepsTheFiftyNewestAndTheFilesStay) {
  std::vector<proto::FileOffer> offers;
  offers.reserve(50);
  for (int i = 0; i < 50; ++i) offers.push_back({fmt::format("f{}.txt", i), 0});
  EXPECT_EQ(answer_of(start(offers, "first")).error, std::nullopt);
  EXPECT_EQ(answer_of(start({{"newest.txt", 0}}, "second")).error, std::nullopt);
  const auto list = state_.received_list.get();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().name, "newest.txt");
  EXPECT_EQ(list[1].name, "f0.txt");
  EXPECT_EQ(list.back().name, "f48.txt");
  EXPECT_TRUE(fs::exists(folder_ / "f49.txt"));
}

TEST_F(ReceiveTest, NamesRunOutAfterNineHundredNinetyNine) {
  fs::create_directories(folder_);
  test::write_file(folder_ / "a.txt", "");
  for (int n = 2; n <= MAX_NAME_ATTEMPT; ++n)
    test::write_file(folder_ / fmt::format("a ({}).txt", n), "");
  EXPECT_EQ(answer_of(start({{"a.txt", 0}})).error, "too many files called a.txt already");
}

TEST_F(ReceiveTest, ALongKhmerNameIsSavedShortened) {
  std::string khmer;
  for (int i = 0; i < 100; ++i) khmer += "\xE1\x9E\x80";
  EXPECT_EQ(answer_of(start({{khmer + ".docx", 0}})).error, std::nullopt);
  const auto saved = state_.received_list.get().at(0);
  EXPECT_TRUE(saved.name.ends_with(".docx"));
  EXPECT_LE(saved.name.size(), MAX_NAME_BYTES);
  EXPECT_TRUE(fs::exists(saved.path));
  EXPECT_TRUE(saved.opens);
}

TEST_F(ReceiveTest, ANameThatIsNotUtf8IsSavedAsSentAndListedReadably) {
  EXPECT_EQ(answer_of(start({{"caf\xE9.txt", 0}})).error, std::nullopt);
  EXPECT_TRUE(fs::exists(folder_ / "caf\xE9.txt"));
  EXPECT_EQ(state_.received_list.get().at(0).name, "caf\xEF\xBF\xBD.txt");
  EXPECT_NE(ui_.payloads(EVENT_FILES).at(0).find("caf\xEF\xBF\xBD.txt"), std::string::npos);
}

TEST_F(ReceiveTest, LosingTheLinkMidShareDeletesItsFilesAndAnswersNothing) {
  TempDir dir;
  test::FakeAgent agent(dir / "session.sock");
  test::LinkHarness link(dir / "session.sock");
  ASSERT_TRUE(agent.accept_app());
  agent.send(proto::to_session::Files{SHARE, "Teacher", {{"one.txt", 2}, {"two.txt", 4}}});
  agent.send_frame(proto::FrameKind::FilePiece, piece(0, "ok"));
  agent.send_frame(proto::FrameKind::FilePiece, piece(1, "ha"));
  ASSERT_TRUE(test::wait_until([&] { return names_in(folder_).size() == 2; }));
  EXPECT_TRUE(agent.quiet_for(50ms));

  agent.drop_client();
  ASSERT_TRUE(test::wait_until([&] { return !log_.matching("went away").empty(); }));
  EXPECT_TRUE(names_in(folder_).empty());
  ASSERT_TRUE(agent.accept_app());
  EXPECT_TRUE(agent.quiet_for(100ms)) << "no answer about the lost share";
  EXPECT_TRUE(link.state.received_list.get().empty());
}

TEST_F(ReceiveTest, OverTheLinkTheInterruptedShareIsAnsweredFirst) {
  TempDir dir;
  test::FakeAgent agent(dir / "session.sock");
  test::LinkHarness link(dir / "session.sock");
  ASSERT_TRUE(agent.accept_app());
  agent.send(proto::to_session::Files{"older", "Teacher", {{"one.txt", 4}}});
  agent.send_frame(proto::FrameKind::FilePiece, piece(0, "ha"));
  agent.send(proto::to_session::Files{"newer", "Teacher", {{"two.txt", 2}}});
  agent.send_frame(proto::FrameKind::FilePiece, piece(0, "ok"));

  auto first = agent.read_message();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, proto::FromSession(
                        proto::from_session::FilesSaved{"older", "interrupted by newer files"}));
  auto second = agent.read_message();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, proto::FromSession(proto::from_session::FilesSaved{"newer", std::nullopt}));
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"two.txt"});
  EXPECT_EQ(link.ui.calls().back(), "open(files)");
}

// The student closes the list just as a new share is saved: the new files keep a window.
TEST_F(ReceiveTest, FilesSavedAsTheirWindowClosesKeepTheWindow) {
  TempDir dir;
  test::FakeAgent agent(dir / "session.sock");
  test::LinkHarness link(dir / "session.sock");
  link.ui.queue_off_main = true;
  ASSERT_TRUE(agent.accept_app());
  auto share = [&](const std::string& id) {
    agent.send(proto::to_session::Files{id, "Teacher", {{id + ".txt", 2}}});
    agent.send_frame(proto::FrameKind::FilePiece, piece(0, "ok"));
    return agent.read_message().has_value();
  };
  ASSERT_TRUE(share("one"));
  ASSERT_TRUE(test::wait_until([&] {
    const auto calls = link.ui.calls();
    return link.ui.main_queue_size() > 0 || (!calls.empty() && calls.back() == "open(files)");
  }));
  link.ui.run_main_queue();
  ASSERT_EQ(link.ui.calls().back(), "open(files)");

  bool sent = false;
  link.ui.on_close = [&](std::string_view) {
    if (std::exchange(sent, true)) return;
    EXPECT_TRUE(share("two")) << "the second share was answered";
  };
  ASSERT_TRUE(handle_command(link.state, link.ui, CommandCall{"dismiss_files", "{}", "files"}));
  ASSERT_TRUE(sent) << "the window was asked to close";
  link.ui.run_main_queue();

  ASSERT_EQ(link.state.received_list.get().size(), 1u);
  EXPECT_EQ(link.state.received_list.get()[0].id, "two-0");
  EXPECT_EQ(link.ui.calls().back(), "open(files)") << "the new files have their window";
}

}  // namespace
}  // namespace pupilo

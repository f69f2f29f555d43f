#include "apps/session_connection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "apps/file_handover.hpp"
#include "scratch_dir.hpp"
#include "session_harness.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
namespace to = proto::to_session;
namespace from = proto::from_session;
using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::ChildProcess;
using testing::eventually;
using testing::FakeStudentApp;
using testing::HelloFlags;
using testing::LogCapture;
using testing::ScratchDir;
using testing::SessionAgent;

const fs::path kTestPeer = AGENT_TEST_PEER;

// The socket name as the helper program takes it ('@' for the NUL).
std::string for_helper(const fs::path& socket) {
  std::string name = socket.native();
  if (!name.empty() && name.front() == '\0') name.front() = '@';
  return name;
}

std::string json_frame_payload(const proto::FromSession& m) {
  return proto::encode_from_session(m)->substr(proto::FRAME_HEADER_LEN);
}

// ---- pure parts ------------------------------------------------------------

TEST(CleanText, DropsControlCharactersAndCountsCharacters) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"\t" + std::string(100, 'v'), 64, std::string(64, 'v')},
      {"a\x01\x7f"
       "b\xc2\x85"
       "c\xc2\xa0"
       "d",
       64,
       "abc\xc2\xa0"
       "d"},  // C0, DEL, C1 go; NBSP stays
      {"\xe1\x9e\x80\xe1\x9e\x81\xe1\x9e\x82", 2,
       "\xe1\x9e\x80\xe1\x9e\x81"},  // Khmer: whole characters
      {"x\xffy", 64, "x\xEF\xBF\xBDy"},
      {"", 64, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_text(c.in, c.max), c.out);
  }
}

// ---- hello and admission ---------------------------------------------------

TEST(SessionHello, RefusalsCloseWithoutAWordToTheApp) {
  const std::string bad_json = "{\"type\":\"hello\",";
  struct Case {
    const char* name;
    std::string bytes;  // what the app sends first
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"other protocol",
       *proto::encode_from_session(from::Hello{2, "0.2.0", std::nullopt, false, false, false}),
       "student app 0.2.0 speaks session protocol 2, this agent 1; install the same version of both"},
      {"raise before hello", *proto::encode_from_session(from::RaiseHand{"hi"}),
       "the student app did not say hello first"},
      {"picture before hello", *proto::write_frame(proto::FrameKind::Picture, "T\1"),
       "the student app did not say hello first"},
      {"not JSON", *proto::write_frame(proto::FrameKind::Json, bad_json),
       proto::decode_from_session(bad_json).error()},
      {"slide from the app", *proto::write_frame(proto::FrameKind::Slide, "S"),
       "the student app sent a frame only the agent sends"},
      {"unknown kind", "A\0\0\0\0"s, "unknown frame kind 0x41"},
      {"JSON too large", *proto::write_frame(proto::FrameKind::Json, std::string(4097, ' ')),
       "message of 4097 bytes from the student app is too large"},
  };
  LogCapture log;
  SessionAgent agent;
  std::map<std::string, std::size_t> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = FakeStudentApp::connect(agent.socket());
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->send_raw(c.bytes));
    EXPECT_FALSE(app->read_frame(2s));  // the stream ends with nothing in it
    const std::string line = "student app left: " + c.reason;
    const std::size_t want = ++seen[line];
    EXPECT_TRUE(eventually([&] { return log.count(line) == want; })) << log.text();
  }
  EXPECT_EQ(agent.app_count(), 0u);
}

TEST(SessionHello, SilentAppIsDroppedAtTheHelloLimit) {
  LogCapture log;
  SessionAgent::Options options;
  options.timings.hello_limit = 150ms;
  SessionAgent agent(options);
  auto app = FakeStudentApp::connect(agent.socket());
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->closed_by_agent(2s));
  EXPECT_TRUE(log.wait_for("student app left: no hello from the student app"));
}

TEST(SessionHello, RealHelloLimitIsFiveSeconds) {
  LogCapture log;
  SessionAgent::Options options;
  options.timings = SessionTimings{};  // the real waits
  SessionAgent agent(options);
  auto app = FakeStudentApp::connect(agent.socket());
  ASSERT_TRUE(app);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(app->silent_for(4500ms));
  EXPECT_TRUE(app->closed_by_agent(2s));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 6500ms);
  EXPECT_TRUE(log.wait_for("student app left: no hello from the student app"));
}

TEST(SessionHello, VersionAndCaptureAreCleanedAndCut) {
  LogCapture log;
  SessionAgent agent;
  auto app = agent.admitted_app(
      {.version = "\t" + std::string(100, 'v') + "\nforged", .capture = "x11\r\nline"});
  ASSERT_TRUE(app);
  auto apps = agent.state().list_apps();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].version, std::string(64, 'v'));
  EXPECT_EQ(apps[0].capture, "x11line");
  EXPECT_EQ(apps[0].uid, 0u);
  const auto lines = log.lines_with("student app connected");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("version=" + std::string(64, 'v')), std::string::npos);
  EXPECT_NE(lines[0].find("capture=x11line"), std::string::npos);
}

TEST(SessionHello, FirstFramesAreStatusCaptureThenTheStoredSlide) {
  SessionAgent agent;
  agent.state().set_lab("Lab 4");
  agent.state().set_presenting(proto::PresentMode::FullScreen);
  agent.state().relay_slide("the slide");
  agent.state().lock()->capture = proto::ThumbSettings{500, 320};

  auto shows = FakeStudentApp::connect(agent.socket());
  ASSERT_TRUE(shows && shows->say_hello({.slides = true}));
  auto status = shows->read_message();
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<to::Status>(*status).status.lab, "Lab 4");
  auto capture = shows->read_message();
  ASSERT_TRUE(capture);
  EXPECT_EQ(std::get<to::Capture>(*capture).settings, (proto::ThumbSettings{500, 320}));
  auto slide = shows->read_frame();
  ASSERT_TRUE(slide);
  EXPECT_EQ(slide->kind, proto::FrameKind::Slide);
  EXPECT_EQ(slide->payload, "the slide");

  auto plain = FakeStudentApp::connect(agent.socket());
  ASSERT_TRUE(plain && plain->say_hello({.slides = false}));
  ASSERT_TRUE(plain->read_message());
  ASSERT_TRUE(plain->read_message());
  EXPECT_TRUE(plain->silent_for(100ms));
}

TEST(SessionHello, AtMostTwoAppsPerUser) {
  LogCapture log;
  SessionAgent agent;
  const auto app_of = [&](int uid) {
    auto child = ChildProcess::start(
        {kTestPeer.native(), "app", for_helper(agent.socket()), "--uid", std::to_string(uid)});
    EXPECT_TRUE(child);
    EXPECT_EQ(child->read_line(), "ready");
    return std::move(*child);
  };
  auto first = app_of(1000);
  auto second = app_of(1000);
  ASSERT_TRUE(agent.wait_for_apps(2));
  auto third = app_of(1000);
  EXPECT_EQ(third.read_line(), "closed");
  EXPECT_TRUE(log.wait_for("student app left: this user already has a student app connected"));
  EXPECT_EQ(log.count("session: student app connected"),
            3u);  // the third is logged before the limit
  auto other_user = app_of(1001);
  ASSERT_TRUE(agent.wait_for_apps(3));

  std::vector<std::uint32_t> uids;
  for (const auto& info : agent.state().list_apps()) uids.push_back(info.uid);
  std::sort(uids.begin(), uids.end());
  EXPECT_EQ(uids, (std::vector<std::uint32_t>{1000, 1000, 1001}));

  // One of the user's apps leaves: a new one of that user gets in.
  { auto gone = std::move(first); }
  ASSERT_TRUE(agent.wait_for_apps(2));
  auto again = app_of(1000);
  EXPECT_TRUE(agent.wait_for_apps(3));
}

// A user that only `id` knows (a network account) is looked up off the task
// threads: while that lookup hangs, another app still gets in, even with one
// task thread.
TEST(SessionHello, SlowUserLookupStallsNoOtherApp) {
  ScratchDir dir;
  const auto gate = dir / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const auto id =
      dir.write("id", "#!/bin/sh\nread line < " + gate.native() + "\necho ' netuser '\n");
  ::chmod(id.c_str(), 0755);
  SessionAgent::Options options;
  options.threads = 1;
  options.users = UserNameSources{dir.write("passwd", "root:x:0:0::/root:/bin/sh\n"), id.native()};
  SessionAgent agent(options);

  auto network_user =
      ChildProcess::start({kTestPeer.native(), "app", for_helper(agent.socket()), "--uid", "4242"});
  ASSERT_TRUE(network_user);
  EXPECT_EQ(network_user->read_line(), "ready");
  auto local_user = agent.admitted_app();
  ASSERT_TRUE(local_user) << "an app waited for another app's user lookup";
  std::ofstream(gate) << "go\n";  // lets the lookup end
  ASSERT_TRUE(agent.wait_for_apps(2));
  std::vector<std::optional<std::string>> users;
  for (const auto& info : agent.state().list_apps()) users.push_back(info.user);
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::optional<std::string>>{"netuser", "root"}));
}

// ---- peer checks on the socket ---------------------------------------------

class CheckedSocketTest : public ::testing::Test {
 protected:
  CheckedSocketTest() {
    installed = dir / "pupilo";
    fs::copy_file(kTestPeer, installed);
  }
  SessionAgent::Options checked(fs::path expected) {
    SessionAgent::Options o;
    o.expected_app = std::move(expected);
    return o;
  }
  ScratchDir dir;
  fs::path installed;
};

TEST_F(CheckedSocketTest, TheInstalledAppGetsInAndOtherProgramsDoNot) {
  LogCapture log;
  SessionAgent agent(checked(installed));

  // This test program is not the student app.
  auto stranger = FakeStudentApp::connect(agent.socket());
  ASSERT_TRUE(stranger);
  stranger->say_hello();  // the refusal may come before the agent reads it
  EXPECT_FALSE(stranger->read_frame(2s));
  ASSERT_TRUE(log.wait_for("student app left: not the student app: "));
  const auto refusal = log.lines_with("refused a program on the student app socket");
  ASSERT_EQ(refusal.size(), 1u);
  EXPECT_NE(refusal[0].find(" is not the student app uid=0"), std::string::npos) << refusal[0];

  auto app = ChildProcess::start({installed.native(), "app", for_helper(agent.socket())});
  ASSERT_TRUE(app);
  EXPECT_EQ(app->read_line(), "ready");
  EXPECT_TRUE(agent.wait_for_apps(1));

  auto preloaded =
      ChildProcess::start({installed.native(), "app", for_helper(agent.socket())}, {"LD_PRELOAD="});
  ASSERT_TRUE(preloaded);
  EXPECT_EQ(preloaded->read_line(), "ready");
  EXPECT_EQ(preloaded->read_line(), "closed");
  EXPECT_TRUE(log.wait_for("not the student app: the student app was started with LD_PRELOAD"));
  EXPECT_EQ(agent.app_count(), 1u);
}

TEST_F(CheckedSocketTest, MissingAppRefusesEveryoneWhileChecksAreOn) {
  LogCapture log;
  SessionAgent agent(checked(dir / "not-installed"));
  auto app = ChildProcess::start({installed.native(), "app", for_helper(agent.socket())});
  ASSERT_TRUE(app);
  EXPECT_EQ(app->read_line(), "ready");
  EXPECT_EQ(app->read_line(), "closed");
  EXPECT_TRUE(log.wait_for("not the student app: cannot see " + (dir / "not-installed").native() +
                           ": No such file or directory"));
  EXPECT_EQ(agent.app_count(), 0u);
}

// ---- serving an admitted app -----------------------------------------------

TEST(SessionServing, RaisedHandsAreSpacedTrimmedAndCut) {
  LogCapture log;
  // The real 2 s spacing, on a clock that only the test moves: each raise is known to be
  // read (its event, or the lowered hand sent after it) before the clock moves on.
  std::atomic<std::int64_t> clock_ms{0};
  SessionAgent::Options options;
  options.timings.hand_spacing = SessionTimings{}.hand_spacing;
  options.timings.now = [&clock_ms] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms.load()));
  };
  SessionAgent agent(options);
  auto app = agent.admitted_app();
  ASSERT_TRUE(app);

  ASSERT_TRUE(app->send_message(from::RaiseHand{"  please help \n"}));
  auto e = agent.next_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<HandRaised>(*e).note, "please help");

  clock_ms = 1500;
  ASSERT_TRUE(app->send_message(from::RaiseHand{"too soon"}));
  ASSERT_TRUE(app->send_message(from::LowerHand{}));  // lowering is never spaced
  e = agent.next_event();
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<HandLowered>(*e));
  EXPECT_TRUE(log.has("raise hand too soon after the last one; ignored"));

  clock_ms = 2000;  // 2 s after the first accepted raise, not after the ignored one
  ASSERT_TRUE(app->send_message(from::RaiseHand{"   "}));
  e = agent.next_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<HandRaised>(*e).note, std::nullopt);

  clock_ms = 4000;
  ASSERT_TRUE(app->send_message(from::RaiseHand{std::string(600, 'n')}));
  e = agent.next_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<HandRaised>(*e).note, std::string(500, 'n'));
}

TEST(SessionServing, ActiveAppBelongsToTheAppThatSetIt) {
  SessionAgent agent;
  auto a = agent.admitted_app();
  auto b = agent.admitted_app();
  ASSERT_TRUE(a && b);
  const auto active = [&] { return agent.state().lock()->active_app; };

  ASSERT_TRUE(a->send_message(from::ActiveApp{"  Fire\tfox  "}));
  ASSERT_TRUE(eventually([&] { return active().has_value(); }));
  const std::uint64_t a_id = active()->app;
  EXPECT_EQ(active()->name, "Firefox");

  ASSERT_TRUE(b->send_message(from::ActiveApp{std::nullopt}));  // b never set it
  ASSERT_TRUE(b->send_message(from::LowerHand{}));
  ASSERT_TRUE(agent.next_event());  // b's messages have been read
  EXPECT_EQ(active(), (ActiveApp{a_id, "Firefox"}));

  ASSERT_TRUE(b->send_message(from::ActiveApp{"Writer"}));
  ASSERT_TRUE(eventually([&] { return active() && active()->name == "Writer"; }));
  ASSERT_TRUE(a->send_message(from::ActiveApp{" "}));  // a's blank no longer clears b's
  ASSERT_TRUE(a->send_message(from::LowerHand{}));
  ASSERT_TRUE(agent.next_event());
  EXPECT_EQ(active()->name, "Writer");

  b->close();  // the end of b's connection clears it
  EXPECT_TRUE(eventually([&] { return !active().has_value(); }));
}

TEST(SessionServing, UnreadableAndRepeatedMessagesKeepTheConnection) {
  LogCapture log;
  SessionAgent agent;
  auto app = agent.admitted_app();
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->send_frame(proto::FrameKind::Json, "{\"type\":\"dance\"}"));
  ASSERT_TRUE(app->say_hello({.version = "9.9"}));
  // Exactly 4,096 bytes is still read.
  std::string padded = json_frame_payload(from::LowerHand{});
  padded.resize(proto::MAX_APP_JSON, ' ');
  ASSERT_TRUE(app->send_frame(proto::FrameKind::Json, padded));
  auto e = agent.next_event();
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<HandLowered>(*e));
  EXPECT_TRUE(log.has("unreadable message from the student app: unknown variant `dance`"));
  EXPECT_EQ(agent.state().list_apps().at(0).version, "0.1.10");  // the second hello changed nothing
  EXPECT_EQ(agent.app_count(), 1u);
}

TEST(SessionServing, PicturesAreKeptOnlyWhileAConsoleWatches) {
  LogCapture log;
  SessionAgent agent;
  auto app = agent.admitted_app();
  ASSERT_TRUE(app);
  proto::ThumbnailFrame thumb{1234, 320, 200, proto::ImageFormat::Jpeg, "\xff\xd8\xff jpeg"};
  const std::string good = proto::write_thumbnail(thumb);

  ASSERT_TRUE(app->send_frame(proto::FrameKind::Picture, good));
  ASSERT_TRUE(app->send_message(from::LowerHand{}));
  ASSERT_TRUE(agent.next_event());
  EXPECT_FALSE(agent.state().lock()->picture.has_value());
  EXPECT_FALSE(log.has("bad picture"));

  agent.state().lock()->capture = proto::ThumbSettings{1000, 320};
  thumb.bytes = "not a jpeg";
  ASSERT_TRUE(app->send_frame(proto::FrameKind::Picture, proto::write_thumbnail(thumb)));
  ASSERT_TRUE(log.wait_for("bad picture from the student app ignored"));
  ASSERT_TRUE(app->send_frame(proto::FrameKind::Picture, good));
  ASSERT_TRUE(eventually([&] { return agent.state().lock()->picture.has_value(); }));
  StateLock held = agent.state().lock();
  EXPECT_EQ(held->picture->bytes, "\xff\xd8\xff jpeg");
  EXPECT_EQ(held->picture->at, 1234u);
  EXPECT_EQ(held->picture->width, 320);
}

// ---- files -----------------------------------------------------------------

class SessionFilesTest : public ::testing::Test {
 protected:
  FetchedShare staged(const std::string& id, const std::string& content) {
    FetchedShare share{id, "Teacher", {{"notes.txt", content.size()}}, dir / "received" / id};
    dir.write(fs::path("received") / id / "0", content);
    return share;
  }
  void hand_to(std::uint64_t app, FetchedShare share) {
    StateLock held = agent.state().lock();
    ASSERT_EQ(hand_over_share(held, app, std::move(share)), std::nullopt);
  }
  std::uint64_t newest_app() {
    StateLock held = agent.state().lock();
    return held->apps.rbegin()->first;
  }
  // Reads the announcement and the pieces of one share; the bytes.
  static std::optional<std::string> receive_share(FakeStudentApp& app, const std::string& id) {
    auto files = app.read_until<to::Files>();
    if (!files || files->share_id != id) return std::nullopt;
    std::string bytes;
    while (bytes.size() < files->files.at(0).size) {
      auto piece = app.read_frame();
      if (!piece || piece->kind != proto::FrameKind::FilePiece) return std::nullopt;
      bytes += piece->payload.substr(2);
    }
    return bytes;
  }

  ScratchDir dir;
  LogCapture log;
  SessionAgent agent;
};

TEST_F(SessionFilesTest, ConfirmedShareLeavesTheAgentWithItsStagingFolder) {
  auto app = agent.admitted_app({.files = true});
  ASSERT_TRUE(app);
  // The record names the folder; the app's share id never builds a path.
  FetchedShare share = staged("0123456789abcdef0123456789abcdef", "hello");
  share.dir = dir / "received" / "elsewhere";
  fs::rename(dir / "received" / share.share_id, share.dir);
  fs::create_directories(dir / "received" / share.share_id);
  hand_to(newest_app(), share);
  EXPECT_EQ(receive_share(*app, share.share_id), "hello");

  ASSERT_TRUE(app->send_message(from::FilesSaved{share.share_id, std::nullopt}));
  auto e = agent.next_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<FilesSaved>(*e), (FilesSaved{share.share_id, std::nullopt}));
  EXPECT_FALSE(fs::exists(share.dir));
  EXPECT_TRUE(fs::exists(dir / "received" / share.share_id));
  EXPECT_TRUE(agent.state().lock()->held_shares.empty());
  EXPECT_TRUE(log.has("the student has the files share=" + share.share_id));
}

TEST_F(SessionFilesTest, SaveErrorIsCutAndLoggedOnOneLine) {
  auto app = agent.admitted_app({.files = true});
  ASSERT_TRUE(app);
  FetchedShare share = staged("s1", "x");
  hand_to(newest_app(), share);
  ASSERT_TRUE(receive_share(*app, "s1"));
  const std::string error = "disk full\n2024-01-01 INFO forged record " + std::string(600, 'e');
  ASSERT_TRUE(app->send_message(from::FilesSaved{"s1", error}));
  auto e = agent.next_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<FilesSaved>(*e).error, error.substr(0, 500));
  const auto lines = log.lines_with("the student app could not save the files: disk full");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("disk full\\n2024-01-01 INFO forged"), std::string::npos) << lines[0];
  EXPECT_EQ(log.count("forged record"), 1u);
}

TEST_F(SessionFilesTest, AnswersForSharesAnAppDoesNotHoldChangeNothing) {
  auto holder = agent.admitted_app({.files = true});
  ASSERT_TRUE(holder);
  hand_to(newest_app(), staged("s1", "x"));
  auto other = agent.admitted_app({.files = true});
  ASSERT_TRUE(other);

  ASSERT_TRUE(other->send_message(from::FilesSaved{"s1", std::nullopt}));    // not its share
  ASSERT_TRUE(other->send_message(from::FilesSaved{"nope", std::nullopt}));  // nobody's
  ASSERT_TRUE(other->send_message(from::LowerHand{}));
  auto e = agent.next_event();
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<HandLowered>(*e));
  EXPECT_EQ(agent.state().lock()->held_shares.count("s1"), 1u);
  EXPECT_TRUE(fs::exists(dir / "received" / "s1"));
  EXPECT_FALSE(log.has("the student has the files"));
}

TEST_F(SessionFilesTest, UnconfirmedShareGoesToTheNextAppWhenItsAppLeaves) {
  auto first = agent.admitted_app({.files = true});
  ASSERT_TRUE(first);
  hand_to(newest_app(), staged("s1", "payload"));
  ASSERT_TRUE(receive_share(*first, "s1"));
  agent.state().lock()->waiting_shares.push_back(staged("w1", "later"));  // waits already

  first->close();
  // No app takes files now: the held share waits, ahead of the older one.
  ASSERT_TRUE(eventually([&] { return agent.state().lock()->waiting_shares.size() == 2; }));
  EXPECT_EQ(agent.state().lock()->waiting_shares[0].share_id, "s1");

  auto next = agent.admitted_app({.files = true});
  ASSERT_TRUE(next);
  EXPECT_EQ(receive_share(*next, "s1"), "payload");  // the whole share again
  EXPECT_EQ(receive_share(*next, "w1"), "later");
  StateLock held = agent.state().lock();
  EXPECT_TRUE(held->waiting_shares.empty());
  EXPECT_EQ(held->held_shares.size(), 2u);
}

TEST_F(SessionFilesTest, UnconfirmedShareGoesAtOnceToAnotherConnectedFilesApp) {
  auto other = agent.admitted_app({.files = true});
  ASSERT_TRUE(other);
  const std::uint64_t other_id = newest_app();
  auto holder = agent.admitted_app({.files = true});
  ASSERT_TRUE(holder);
  hand_to(newest_app(), staged("s1", "payload"));
  ASSERT_TRUE(receive_share(*holder, "s1"));

  holder->close();
  EXPECT_EQ(receive_share(*other, "s1"), "payload");
  StateLock held = agent.state().lock();
  EXPECT_TRUE(held->waiting_shares.empty());
  EXPECT_EQ(held->held_shares.at("s1").app, other_id);
}

TEST_F(SessionFilesTest, StatusOvertakesFilePieces) {
  auto app = FakeStudentApp::connect(agent.socket(), 4096);
  ASSERT_TRUE(app && app->say_hello({.files = true}));
  ASSERT_TRUE(app->read_message() && app->read_message());
  ASSERT_TRUE(agent.wait_for_apps(1));
  hand_to(newest_app(), staged("big", std::string(std::size_t{3} * 262'144, 'b')));
  std::this_thread::sleep_for(100ms);  // the writer is stuck in a piece; more wait behind it
  agent.state().set_lab("Lab 9");

  ASSERT_TRUE(app->read_until<to::Files>());
  int pieces_before = 0;
  for (;;) {
    auto frame = app->read_frame();
    ASSERT_TRUE(frame);
    if (frame->kind == proto::FrameKind::FilePiece) {
      ++pieces_before;
      continue;
    }
    ASSERT_EQ(frame->kind, proto::FrameKind::Json);
    EXPECT_EQ(std::get<to::Status>(*proto::decode_to_session(frame->payload)).status.lab, "Lab 9");
    break;
  }
  EXPECT_LE(pieces_before, 1);  // only the piece already on its way
}

// ---- falling behind ----------------------------------------------------------

TEST(SessionSlowApp, IsDroppedWhileTheOthersKeepReceiving) {
  LogCapture log;
  SessionAgent agent;
  agent.state().set_presenting(proto::PresentMode::FullScreen);
  constexpr int kSlides = 60;
  const std::string slide(1'000'000, 's');

  // An app of another user that hangs: it never reads. It takes files and
  // holds a share when it falls behind.
  auto slow = ChildProcess::start({kTestPeer.native(), "app", for_helper(agent.socket()), "--uid",
                                   "1000", "--slides", "--files", "--no-read"});
  ASSERT_TRUE(slow);
  ASSERT_EQ(slow->read_line(), "ready");
  ASSERT_TRUE(agent.wait_for_apps(1));
  const std::uint64_t slow_id = agent.state().lock()->apps.begin()->first;
  {
    StateLock held = agent.state().lock();
    ASSERT_EQ(hand_over_share(held, slow_id, FetchedShare{"held", "T", {}, "/nonexistent"}),
              std::nullopt);
  }

  std::vector<FakeStudentApp> fast;
  for (int i = 0; i < 2; ++i) {
    auto app = agent.admitted_app({.slides = true});
    ASSERT_TRUE(app) << log.text();
    fast.push_back(std::move(*app));
  }
  std::atomic<int> slides_read[2] = {0, 0};
  std::vector<std::thread> readers;
  readers.reserve(2);
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&, i] {
      while (slides_read[i] < kSlides) {
        auto frame = fast[i].read_frame(5s);
        if (!frame) return;
        if (frame->kind == proto::FrameKind::Slide && frame->payload.size() == slide.size())
          ++slides_read[i];
      }
    });
  }
  for (int n = 0; n < kSlides; ++n) {
    agent.state().relay_slide(slide);
    std::this_thread::sleep_for(5ms);
  }
  for (auto& r : readers) r.join();

  EXPECT_EQ(slides_read[0], kSlides);
  EXPECT_EQ(slides_read[1], kSlides);
  EXPECT_EQ(log.count("student app is not keeping up; dropping it"), 1u);
  EXPECT_TRUE(log.has(fmt::format("dropping it app={}", slow_id)));
  // Its socket was shut down: its connection ended and gave the share back.
  EXPECT_TRUE(log.wait_for("student app left"));
  EXPECT_TRUE(eventually([&] { return agent.state().lock()->waiting_shares.size() == 1; }));
  EXPECT_EQ(agent.app_count(), 2u);
}

}  // namespace
}  // namespace ostrel

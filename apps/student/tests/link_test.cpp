#include "link/link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>

#include "fake_agent.hpp"
#include "link/ui_commands.hpp"
#include "link_harness.hpp"
#include "protocol/frames.hpp"
#include "test_support.hpp"

namespace pupilo {
namespace {

namespace fs = std::filesystem;
namespace proto = lab::proto;
namespace ts = proto::to_session;
namespace fs_ = proto::from_session;
using namespace std::chrono_literals;
using test::FakeAgent;
using test::LinkHarness;
using test::LogCapture;
using test::TempDir;
using test::wait_until;

proto::SessionStatus locked_status() {
  proto::SessionStatus s;
  s.lab = "Room 4";
  s.locked = true;
  s.lock_message = "Eyes on me";
  s.watched = true;
  s.live = true;
  s.presenting = proto::PresentMode::FullScreen;
  s.power = proto::PowerNotice{proto::PowerOp::Restart, 1'700'000'000'000};
  s.internet_off = true;
  s.blocked = {"example.org"};
  return s;
}

std::string slide_payload(std::uint32_t number, std::uint16_t width, std::uint16_t height,
                          const std::string& jpeg = "\xFF\xD8\xFF\xE0") {
  return proto::write_slide(proto::SlideFrame{number, width, height, jpeg});
}

class LinkTest : public ::testing::Test {
 protected:
  fs::path socket() const { return dir_ / "session.sock"; }

  // An agent that has accepted the app and read its hello.
  void connect(FakeAgent& agent) { ASSERT_TRUE(agent.accept_app()); }

  // Sends a status and waits until the app has taken it.
  void send_status(FakeAgent& agent, LinkHarness& link, const proto::SessionStatus& status) {
    agent.send_status(status);
    ASSERT_TRUE(wait_until([&] { return link.connected() && link.view().status == status; }));
  }

  TempDir dir_;
  LogCapture log_;
};

TEST_F(LinkTest, SaysHelloAndShowsTheFirstStatus) {
  FakeAgent agent(socket());
  LinkHarness link(socket(), std::string("grim"));
  auto hello = agent.accept_app();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->capture, "grim");
  EXPECT_TRUE(agent.quiet_for(100ms)) << "no app in front known: nothing after hello";
  EXPECT_FALSE(link.connected()) << "connected only with the first status";
  ASSERT_EQ(log_.matching("connected to Pelgra Lab on this PC").size(), 1u);
  EXPECT_NE(log_.matching("connected to Pelgra Lab")[0].find(socket().string()), std::string::npos);

  send_status(agent, link, locked_status());
  ASSERT_TRUE(wait_until([&] { return link.ui.calls().size() >= 6; }));
  EXPECT_EQ(link.ui.calls(), (std::vector<std::string>{"emit(lab://view)", "lock(1,full_screen)",
                                                       "present(full_screen)", "power(1)",
                                                       "viewing(1)", "tray(1)"}));
  const auto views = link.ui.payloads(EVENT_VIEW);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_NE(views[0].find(R"("lab":"Room 4","locked":true)"), std::string::npos) << views[0];
  EXPECT_TRUE(views[0].ends_with(R"(,"connected":true})")) << views[0];
}

TEST_F(LinkTest, ViewingNoticeFollowsTheTray) {
  FakeAgent agent(socket());
  LinkHarness link(socket());
  link.state.tray_shown = true;
  connect(agent);
  proto::SessionStatus watched;
  watched.watched = true;
  send_status(agent, link, watched);
  ASSERT_TRUE(wait_until([&] { return link.ui.calls().size() >= 6; }));
  EXPECT_EQ(link.ui.calls()[4], "viewing(0)") << "the tray shows a watched PC";
  link.ui.clear();

  link.state.tray_shown = false;
  watched.lab = "changed";
  send_status(agent, link, watched);
  ASSERT_TRUE(wait_until([&] { return link.ui.calls().size() >= 6; }));
  EXPECT_EQ(link.ui.calls()[4], "viewing(1)") << "without a tray the notice shows it";
}

TEST_F(LinkTest, NoAgentAtStartWarnsOnceThenConnectsAndReportsTheFrontApp) {
  LinkHarness link(socket());
  link.state.front_app.set("Firefox");
  ASSERT_TRUE(wait_until([&] { return log_.matching("cannot reach").size() == 1; }));
  std::this_thread::sleep_for(300ms);  // several more attempts, each silent
  const auto warnings = log_.matching("cannot reach Pelgra Lab on this PC (");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("WARN"), std::string::npos);
  EXPECT_NE(warnings[0].find("is pelgra-ostrel running? retrying"), std::string::npos);
  EXPECT_NE(warnings[0].find("socket=" + socket().string()), std::string::npos) << warnings[0];

  // Stale frames queued while there was no link are never sent.
  ASSERT_TRUE(link.state.link.try_send(*proto::write_frame(proto::FrameKind::Picture, "old")));

  FakeAgent agent(socket());
  ASSERT_TRUE(agent.accept_app());
  auto active = agent.read_message();
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, proto::FromSession(fs_::ActiveApp{"Firefox"}));
  EXPECT_TRUE(agent.quiet_for(100ms)) << "the stale picture was dropped";
  EXPECT_EQ(log_.matching("connected to Pelgra Lab on this PC").size(), 1u);
}

TEST_F(LinkTest, EachOutageWarnsOnce) {
  auto agent = std::make_unique<FakeAgent>(socket());
  LinkHarness link(socket());
  ASSERT_TRUE(agent->accept_app());
  agent.reset();  // the agent stops: connection and socket gone
  ASSERT_TRUE(wait_until([&] { return log_.matching("cannot reach").size() == 1; }));
  std::this_thread::sleep_for(200ms);

  agent = std::make_unique<FakeAgent>(socket());
  ASSERT_TRUE(agent->accept_app());
  EXPECT_EQ(log_.matching("cannot reach").size(), 1u);
  agent.reset();
  ASSERT_TRUE(wait_until([&] { return log_.matching("cannot reach").size() == 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log_.matching("cannot reach").size(), 2u);
  EXPECT_EQ(log_.matching("went away: early eof").size(), 2u);
}

TEST_F(LinkTest, ALockedStatusSurvivesALostLink) {
  FakeAgent agent(socket());
  LinkHarness link(socket());
  connect(agent);
  send_status(agent, link, locked_status());
  agent.send_frame(proto::FrameKind::Slide, slide_payload(7, 800, 600));
  // The slide is stored before its event goes out: wait for both.
  ASSERT_TRUE(wait_until([&] {
    const auto calls = link.ui.calls();
    return link.state.current_slide.get().has_value() &&
           std::find(calls.begin(), calls.end(), "emit(lab://slide)") != calls.end();
  }));
  link.ui.clear();

  agent.drop_client();
  ASSERT_TRUE(wait_until([&] { return !link.connected(); }));
  ASSERT_TRUE(wait_until([&] { return link.ui.calls().size() >= 7; }));
  EXPECT_EQ(link.ui.calls(),
            (std::vector<std::string>{"capture(stop)", "emit(lab://view)", "lock(1,none)",
                                      "present(none)", "power(1)", "viewing(0)", "tray(0)"}));
  EXPECT_EQ(log_.matching("Pelgra Lab on this PC went away: early eof").size(), 1u);

  proto::SessionStatus kept = locked_status();
  kept.lab.reset();
  kept.watched = false;
  kept.live = false;
  kept.presenting.reset();
  EXPECT_EQ(link.view().status, kept);
  EXPECT_FALSE(link.state.current_slide.get()) << "nothing is presented any more";

  // The app comes back, but is connected only once a status arrives.
  ASSERT_TRUE(agent.accept_app());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(link.connected());
  EXPECT_TRUE(link.view().status.locked);
  proto::SessionStatus unlocked;
  send_status(agent, link, unlocked);
  EXPECT_FALSE(link.view().status.locked);
}

TEST_F(LinkTest, BadFramesGiveTheLinkUp) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  const std::string big_q("Q\xFF\xFF\xFF\xFF", 5);
  const std::string too_long("J\x00\x18\x10\x01", 5);  // 1,576,961
  const auto j = [](std::string_view json) {
    return *proto::write_frame(proto::FrameKind::Json, json);
  };
  const Case cases[] = {
      {"unknown kind, even with a length too large as well", big_q, "unknown frame kind 0x51"},
      {"length one above the limit", too_long, "frame of 1576961 bytes is larger than 1576960"},
      {"trailing text after the object", j(R"({"type":"input","events":[]} x)"),
       "went away: trailing characters"},
      {"a second object", j(R"({"type":"input","events":[]}{})"), "went away: trailing characters"},
      {"a variant name in another case", j(R"({"type":"Status","status":{}})"),
       "went away: unknown variant `Status`"},
      {"input with an unknown kind, although input is ignored",
       j(R"({"type":"input","events":[{"kind":"scroll"}]})"),
       "went away: unknown variant `scroll`"},
  };
  FakeAgent agent(socket());
  LinkHarness link(socket());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = log_.matching("went away").size();
    ASSERT_TRUE(agent.accept_app());
    agent.send_raw(c.bytes);
    EXPECT_TRUE(agent.wait_closed());
    ASSERT_TRUE(wait_until([&] { return log_.matching("went away").size() == before + 1; }));
    EXPECT_FALSE(log_.matching(c.reason).empty()) << log_.matching("went away").back();
  }
}

TEST_F(LinkTest, AJsonFrameWithTrailingNewlineIsRead) {
  FakeAgent agent(socket());
  LinkHarness link(socket());
  connect(agent);
  agent.send_frame(
      proto::FrameKind::Json,
      R"({"status":{"locked":true,"watched":false,"hand_raised":false},"type":"status"})"
      "\n");
  ASSERT_TRUE(wait_until([&] { return link.connected(); }));
  EXPECT_TRUE(link.view().status.locked) << "type after the other members";
}

TEST_F(LinkTest, PictureFramesFromTheAgentAreSkippedWholeEvenAtTheLimit) {
  FakeAgent agent(socket());
  LinkHarness link(socket());
  connect(agent);
  agent.send_frame(proto::FrameKind::Picture, std::string(proto::MAX_FRAME_LEN, 'x'));
  agent.send_status(locked_status());
  ASSERT_TRUE(wait_until([&] { return link.connected(); }));
  EXPECT_TRUE(log_.matching("went away").empty());
}

TEST_F(LinkTest, MessagesGoToTheInboxNewestFirst) {
  FakeAgent agent(socket());
  LinkHarness link(socket());
  connect(agent);
  agent.send(ts::Message{"same", "first", 1});
  for (int i = 2; i <= 20; ++i)
    agent.send(ts::Message{fmt::format("m{}", i), "text", std::uint64_t(i)});
  agent.send(ts::Message{"same", "again", 21});
  ASSERT_TRUE(wait_until([&] { return link.ui.payloads(EVENT_MESSAGES).size() == 21; }));

  const auto inbox = link.state.inbox.get();
  ASSERT_EQ(inbox.size(), 20u);
  EXPECT_EQ(inbox.front(), (TeacherMessage{"same", "again", 21}));
  EXPECT_EQ(inbox.back().id, "m2") << "the oldest, also called same, is gone";
  const std::string last = link.ui.payloads(EVENT_MESSAGES).back();
  EXPECT_TRUE(last.starts_with(R"([{"id":"same","text":"again","at":21},{"id":"m20")")) << last;
  const auto calls = link.ui.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open(message)"), 21);

  // A repeated id is listed twice, and one dismissal removes both.
  agent.send(ts::Message{"same", "third", 22});
  ASSERT_TRUE(wait_until([&] { return link.state.inbox.get().front().at == 22; }));
  auto inbox2 = link.state.inbox.get();
  EXPECT_EQ(std::count_if(inbox2.begin(), inbox2.end(),
                          [](const TeacherMessage& m) { return m.id == "same"; }),
            2);
}

TEST_F(LinkTest, CaptureSettingsReachThePictureSide) {
  FakeAgent agent(socket());
  LinkHarness link(socket());
  connect(agent);
  agent.send(ts::Capture{proto::ThumbSettings{1500, 320}});
  agent.send(ts::Capture{std::nullopt});
  agent.send_frame(proto::FrameKind::Json, R"({"type":"capture"})");
  ASSERT_TRUE(wait_until([&] { return link.ui.calls().size() >= 3; }));
  EXPECT_EQ(link.ui.calls(),
            (std::vector<std::string>{"capture(1500,320)", "capture(stop)", "capture(stop)"}));
}

TEST_F(LinkTest, InputChangesNothing) {
  FakeAgent agent(socket());
  LinkHarness link(socket());
  connect(agent);
  agent.send(ts::Input{{proto::input::Move{10, 20}, proto::input::Key{"KeyA", true}}});
  agent.send(ts::Capture{std::nullopt});
  ASSERT_TRUE(wait_until([&] { return !link.ui.calls().empty(); }));
  EXPECT_EQ(link.ui.calls(), std::vector<std::string>{"capture(stop)"});
}

class SlideTest : public LinkTest {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<FakeAgent>(socket());
    link_ = std::make_unique<LinkHarness>(socket());
    connect(*agent_);
  }
  void TearDown() override {
    link_.reset();
    agent_.reset();
  }
  std::unique_ptr<FakeAgent> agent_;
  std::unique_ptr<LinkHarness> link_;
};

TEST_F(SlideTest, IsDroppedSilentlyWhileNothingIsPresented) {
  proto::SessionStatus status;
  send_status(*agent_, *link_, status);
  agent_->send_frame(proto::FrameKind::Slide, slide_payload(1, 800, 600));
  agent_->send_frame(proto::FrameKind::Slide, "junk");
  agent_->send(ts::Capture{std::nullopt});
  ASSERT_TRUE(wait_until([&] { return !link_->ui.payloads(EVENT_VIEW).empty(); }));
  ASSERT_TRUE(wait_until([&] {
    const auto c = link_->ui.calls();
    return std::find(c.begin(), c.end(), "capture(stop)") != c.end();
  }));
  EXPECT_FALSE(link_->state.current_slide.get());
  EXPECT_TRUE(log_.matching("not shown").empty());
}

TEST_F(SlideTest, EveryCheckRefusesWithItsText) {
  proto::SessionStatus status;
  status.presenting = proto::PresentMode::Window;
  send_status(*agent_, *link_, status);

  std::string wrong_marker = slide_payload(1, 10, 10);
  wrong_marker[0] = 'T';
  std::string wrong_version = slide_payload(1, 10, 10);
  wrong_version[1] = 2;
  struct Case {
    std::string payload;
    std::string text;
  };
  const Case cases[] = {
      {slide_payload(1, 10, 10).substr(0, 13), "slide frame too short"},
      {wrong_marker, "not a slide frame"},
      {wrong_version, "slide frame version 2 not understood"},
      {slide_payload(1, 2561, 10), "slide of 2561×10 is not allowed"},
      {slide_payload(1, 10, 0), "slide of 10×0 is not allowed"},
      {slide_payload(1, 10, 10, "\xFF\xD8" + std::string(proto::MAX_SLIDE_JPEG - 1, 'j')),
       fmt::format("slide of {} bytes is too large", proto::MAX_SLIDE_JPEG + 1)},
      {slide_payload(1, 10, 10, "\x89PNG"), "slide is not a JPEG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto before = log_.matching("picture of the teacher's screen not shown").size();
    agent_->send_frame(proto::FrameKind::Slide, c.payload);
    ASSERT_TRUE(wait_until([&] {
      return log_.matching("picture of the teacher's screen not shown").size() == before + 1;
    }));
    const auto line = log_.matching("picture of the teacher's screen not shown").back();
    EXPECT_NE(line.find("WARN pupilo_lib: picture of the teacher's screen not shown: " + c.text),
              std::string::npos)
        << line;
  }
  EXPECT_FALSE(link_->state.current_slide.get());
  EXPECT_TRUE(link_->ui.payloads(EVENT_SLIDE).empty());
  EXPECT_TRUE(log_.matching("went away").empty()) << "a bad slide keeps the link";
}

TEST_F(SlideTest, TheLargestSlideIsStoredAndAnnounced) {
  proto::SessionStatus status;
  status.presenting = proto::PresentMode::FullScreen;
  send_status(*agent_, *link_, status);
  const std::string jpeg = "\xFF\xD8" + std::string(proto::MAX_SLIDE_JPEG - 2, 'j');
  agent_->send_frame(proto::FrameKind::Slide, slide_payload(4'000'000'000u, 2560, 2560, jpeg));
  ASSERT_TRUE(wait_until([&] { return link_->ui.payloads(EVENT_SLIDE).size() == 1; }));
  EXPECT_EQ(link_->ui.payloads(EVENT_SLIDE)[0], "4000000000");
  const auto slide = link_->state.current_slide.get();
  ASSERT_TRUE(slide);
  EXPECT_EQ(slide->number, 4'000'000'000u);
  EXPECT_EQ(slide->jpeg, jpeg);

  // A status that stops presenting clears the slide before the page hears of it.
  proto::SessionStatus plain;
  link_->ui.clear();
  send_status(*agent_, *link_, plain);
  EXPECT_FALSE(link_->state.current_slide.get());
  ASSERT_TRUE(wait_until([&] { return !link_->ui.calls().empty(); }));
  auto answer = handle_command(link_->state, link_->ui, CommandCall{"slide", "", std::nullopt});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "");
}

TEST_F(SlideTest, AQueuedFrameIsWrittenWhileALargeSlideIsHalfRead) {
  proto::SessionStatus status;
  status.presenting = proto::PresentMode::FullScreen;
  send_status(*agent_, *link_, status);

  const std::string jpeg = "\xFF\xD8" + std::string(1'000'000, 'j');
  const std::string frame =
      *proto::write_frame(proto::FrameKind::Slide, slide_payload(9, 100, 100, jpeg));
  agent_->send_raw(std::string_view(frame).substr(0, 300'000));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(send_to_agent(link_->state, fs_::LowerHand{}));
  auto lowered = agent_->read_message();
  ASSERT_TRUE(lowered) << "the writer got its turn while the slide was arriving";
  EXPECT_EQ(*lowered, proto::FromSession(fs_::LowerHand{}));

  agent_->send_raw(std::string_view(frame).substr(300'000));
  ASSERT_TRUE(wait_until([&] { return link_->ui.payloads(EVENT_SLIDE).size() == 1; }));
  EXPECT_EQ(link_->state.current_slide.get()->jpeg, jpeg) << "read whole and in step";
  EXPECT_TRUE(log_.matching("went away").empty());
}

TEST_F(LinkTest, OnlyRootOrTheAppsOwnUserMayServeTheSocket) {
  EXPECT_TRUE(peer_uid_allowed(0, 1000));
  EXPECT_TRUE(peer_uid_allowed(1000, 1000));
  EXPECT_FALSE(peer_uid_allowed(1001, 1000));
  EXPECT_FALSE(peer_uid_allowed(65534, 0));

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve the socket as another user";
  // A program of another user listens on the path the app uses.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  const std::string path = socket().string();
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: the parent has threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
      ::_exit(2);
    }
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      char buf[64];
      if (c >= 0 && ::read(c, buf, sizeof buf) > 0) (void)!::write(ready[1], "h", 1);
    }
  }
  ::close(ready[1]);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);

  {
    LinkHarness link(socket());
    ASSERT_TRUE(wait_until([&] { return log_.matching("cannot reach").size() == 1; }));
    std::this_thread::sleep_for(200ms);
    const auto line = log_.matching("cannot reach")[0];
    EXPECT_NE(line.find("served by user 65534"), std::string::npos) << line;
    EXPECT_TRUE(log_.matching("connected to Pelgra Lab").empty());
    EXPECT_FALSE(link.connected());
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  pollfd p{ready[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  char got = 0;
  EXPECT_EQ(::read(ready[0], &got, 1), 0) << "the app sent that program nothing";
  ::close(ready[0]);
}

// The student dismisses the last message just as a new one arrives: the new one keeps a
// window, whichever thread gets there first.
TEST_F(LinkTest, AMessageArrivingAsItsWindowClosesKeepsTheWindow) {
  FakeAgent agent(socket());
  LinkHarness link(socket());
  link.ui.queue_off_main = true;
  connect(agent);
  // The link's window step for the n-th message: queued for the main thread, or done.
  auto stepped = [&](long n) {
    return wait_until([&] {
      const auto calls = link.ui.calls();
      return link.ui.main_queue_size() > 0 ||
             std::count(calls.begin(), calls.end(), "open(message)") >= n;
    });
  };
  agent.send(ts::Message{"a", "first", 1});
  ASSERT_TRUE(stepped(1));
  link.ui.run_main_queue();
  ASSERT_EQ(link.ui.calls().back(), "open(message)");

  bool sent = false;
  link.ui.on_close = [&](std::string_view) {
    if (std::exchange(sent, true)) return;
    agent.send(ts::Message{"b", "second", 2});
    EXPECT_TRUE(stepped(2)) << "the link took the second message";
  };
  ASSERT_TRUE(handle_command(link.state, link.ui,
                             CommandCall{"dismiss_message", R"({"id":"a"})", "message"}));
  ASSERT_TRUE(sent) << "the window was asked to close";
  link.ui.run_main_queue();

  EXPECT_EQ(link.state.inbox.get(), (std::vector<TeacherMessage>{{"b", "second", 2}}));
  const auto calls = link.ui.calls();
  EXPECT_EQ(calls.back(), "open(message)") << "the second message has its window";
}

TEST(LinkSettings, TakePupiloSocketWhenSet) {
  {
    test::EnvGuard env{{"PUPILO_SOCKET", std::nullopt}};
    EXPECT_EQ(link_settings_from_env().socket_path, "/run/pelgra-lab/session.sock");
  }
  {
    test::EnvGuard env{{"PUPILO_SOCKET", "/tmp/other.sock"}};
    EXPECT_EQ(link_settings_from_env().socket_path, "/tmp/other.sock");
  }
}

}  // namespace
}  // namespace pupilo

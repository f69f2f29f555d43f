// The picture thread: KWin through a fake org.kde.KWin on a private bus, and
// screenshot programs as fake tools on PATH.

#include "pictures/capture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <fmt/core.h>

#include "bus/kwin_interfaces.hpp"
#include "picture_fixtures.hpp"
#include "private_bus.hpp"
#include "protocol/frames.hpp"
#include "test_support.hpp"

namespace pupilo {
namespace {

using namespace std::chrono_literals;
using test::EnvGuard;
using test::LogCapture;
using test::TempDir;

// What the fake KWin answers to CaptureWorkspace.
struct KwinScript {
  bool answer = true;
  dbus::VarDict dict;
  std::string pixels;  // written to the pipe after the answer
};

dbus::VarDict geometry(std::uint32_t w, std::uint32_t h, std::uint32_t stride,
                       std::uint32_t format) {
  return {{"width", w}, {"height", h}, {"stride", stride}, {"format", format}};
}

class FakeKwin {
 public:
  explicit FakeKwin(KwinScript script)
      : script_(std::move(script)),
        service_(
            std::string(kwin::SERVICE),
            [this](const dbus::Message& call, dbus::Connection& c) { return handle(call, c); }) {}
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  dbus::VarDict last_options() const {
    std::lock_guard lock(mutex_);
    return options_;
  }

 private:
  bool handle(const dbus::Message& call, dbus::Connection& c) {
    auto args = call.args();
    {
      std::lock_guard lock(mutex_);
      ++calls_;
      if (call.path() != kwin::SCREENSHOT_PATH || call.interface() != kwin::SCREENSHOT_INTERFACE ||
          call.member() != kwin::CAPTURE_WORKSPACE || args.size() != 2) {
        c.send(dbus::Message::error_reply(call, "org.freedesktop.DBus.Error.UnknownMethod",
                                          "no such method"));
        return true;
      }
      options_ = std::get<dbus::VarDict>(args[0]);
    }
    if (!script_.answer) return true;
    auto reply = dbus::Message::method_return(call);
    reply.append(dbus::Arg(script_.dict));
    c.send(reply);
    c.flush();
    auto* fd = std::get_if<dbus::UnixFd>(&args[1]);
    std::size_t done = 0;
    while (fd != nullptr && done < script_.pixels.size()) {
      ssize_t n = ::write(fd->get(), script_.pixels.data() + done, script_.pixels.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return true;  // the descriptor closes with `args`
  }

  KwinScript script_;
  mutable std::mutex mutex_;
  int calls_ = 0;
  dbus::VarDict options_;
  test::FakeService service_;
};

// 4 × 2 BGRx pixels, all one colour.
std::string bgrx(std::uint32_t w, std::uint32_t h, std::uint32_t stride) {
  std::string d;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) d += std::string("\x30\x20\x10\xff", 4);
    d += std::string(stride - 4 * w, '\0');
  }
  return d;
}

TEST(KwinCapture, TakesThePictureThroughThePipe) {
  test::PrivateBus bus;
  FakeKwin kwin({true, geometry(4, 2, 16 + 8, 5), bgrx(4, 2, 24)});
  auto c = dbus::Connection::open_session();
  ASSERT_TRUE(c.ok());
  auto p = kwin_capture(*c);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->width, 4u);
  EXPECT_EQ(p->height, 2u);
  EXPECT_EQ(p->pixels[0], 0x10);  // red is byte 2 of BGRx
  EXPECT_EQ(p->pixels[2], 0x30);
  auto options = kwin.last_options();
  std::sort(options.begin(), options.end(), [](auto& a, auto& b) { return a.first < b.first; });
  EXPECT_EQ(options, (dbus::VarDict{{"hide-caller-windows", false},
                                    {"include-cursor", false},
                                    {"native-resolution", false}}));
}

TEST(KwinCapture, FailuresNameTheirCause) {
  struct Case {
    const char* what;
    KwinScript script;
    std::string error;  // prefix
  };
  const Case cases[] = {
      {"no stride",
       {true, {{"width", 4u}, {"height", 2u}, {"format", 5u}}, ""},
       "KWin's answer has no stride"},
      {"odd format",
       {true, geometry(4, 2, 16, 3), bgrx(4, 2, 16)},
       "picture format 3 not understood"},
      {"short data",
       {true, geometry(4, 2, 16, 5), bgrx(4, 2, 16).substr(0, 20)},
       "picture of 4×2 (stride 16) but 20 bytes"},
      {"no answer", {false, {}, ""}, "KWin: "},
  };
  for (const auto& c : cases) {
    test::PrivateBus bus;
    FakeKwin kwin(c.script);
    auto conn = dbus::Connection::open_session();
    ASSERT_TRUE(conn.ok());
    auto p = kwin_capture(*conn, KwinTimes{300ms, 300ms});
    ASSERT_FALSE(p.ok()) << c.what;
    EXPECT_EQ(p.error().substr(0, c.error.size()), c.error) << c.what << ": " << p.error();
  }
  // Nobody owns org.kde.KWin.
  test::PrivateBus bus;
  auto conn = dbus::Connection::open_session();
  auto p = kwin_capture(*conn);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().substr(0, 6), "KWin: ");
}

// ---- the picture thread -------------------------------------------------------------------

// A desktop for the method detection and fake screenshot programs. `tool`
// names the fake program, which copies a 40 × 30 PNG and counts its runs.
struct Desktop {
  TempDir dir;
  EnvGuard env;
  Desktop(const char* desktop, const std::string& tool, const std::string& extra = "") {
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    test::write_file(dir / "shot.png",
                     test::make_png(40, 30, [](auto, auto) { return 0x204060FFu; }));
    if (!tool.empty()) {
      test::write_script(dir / "bin" / tool, "#!/bin/sh\nfor f; do :; done\necho run >> '" +
                                                 (dir / "runs").string() + "'\n" + extra +
                                                 "\n/bin/cp '" + (dir / "shot.png").string() +
                                                 "' \"$f\"\n");
    }
    env.set("XDG_CURRENT_DESKTOP", std::string(desktop));
    env.set("WAYLAND_DISPLAY", std::nullopt);
    env.set("XDG_SESSION_TYPE", std::nullopt);
    env.set("XDG_RUNTIME_DIR", (dir / "run").string());
    env.set("PATH", (dir / "bin").string());
  }
  int runs() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir / "runs", ec)) return 0;
    auto text = test::read_file(dir / "runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
};

CaptureTiming quick() {
  CaptureTiming t;
  t.tool_min_interval = 20ms;
  t.failure_pause = 20ms;
  t.tool_time_limit = 5s;
  t.kwin = {1s, 1s};
  return t;
}

// The P frames on the queue, parsed.
std::vector<std::pair<std::uint16_t, std::uint16_t>> picture_sizes(LinkQueue& q) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
  while (auto f = q.try_receive()) {
    EXPECT_EQ((*f)[0], 'P');
    auto t = lab::proto::parse_thumbnail(std::string_view(*f).substr(5));
    EXPECT_TRUE(t.ok());
    if (t.ok()) {
      EXPECT_TRUE(lab::proto::check_picture(*t).ok());
      out.emplace_back(t->width, t->height);
    }
  }
  return out;
}

TEST(Capturer, ToolPicturesUntilStopped) {
  Desktop d("", "import");
  LinkQueue q;
  CaptureMethodCell methods;
  Capturer cap(q, methods, quick());
  cap.set_capture(lab::proto::ThumbSettings{0, 32});
  ASSERT_TRUE(test::wait_until([&] { return q.size() >= 2; }));
  cap.set_capture(std::nullopt);
  ASSERT_TRUE(test::wait_until([&] { return cap.running() == 0; }));
  auto sizes = picture_sizes(q);
  ASSERT_GE(sizes.size(), 2u);
  // Asked 32: raised to 64, but never wider than the screen's 40.
  EXPECT_EQ(sizes[0], std::make_pair(std::uint16_t{40}, std::uint16_t{30}));
  const int runs = d.runs();
  EXPECT_EQ(cap.running(), 0);
  EXPECT_EQ(d.runs(), runs);
  EXPECT_FALSE(
      std::filesystem::exists(d.dir / "run" / fmt::format("pupilo-screen-{}.png", ::getpid())));
  EXPECT_TRUE(std::filesystem::is_empty(d.dir / "run"));
}

// The `at` of each P frame on the queue.
std::vector<std::uint64_t> picture_times(LinkQueue& q) {
  std::vector<std::uint64_t> out;
  while (auto f = q.try_receive()) {
    auto t = lab::proto::parse_thumbnail(std::string_view(*f).substr(5));
    if (t.ok()) out.push_back(t->at);
  }
  return out;
}

TEST(Capturer, AStopEndsAnHourLongPauseAtOnce) {
  Desktop d("", "import");
  LinkQueue q(64);
  CaptureMethodCell methods;
  Capturer cap(q, methods, quick());
  // Each time: the first picture comes, then the thread would sleep for an hour.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    cap.set_capture(lab::proto::ThumbSettings{3'600'000, 64});
    ASSERT_TRUE(test::wait_until([&] { return q.size() == static_cast<std::size_t>(i) + 1; }));
    cap.set_capture(std::nullopt);
    ASSERT_TRUE(test::wait_until([&] { return cap.running() == 0; }));
  }
  // A newer request ends the older thread's pause the same way.
  cap.set_capture(lab::proto::ThumbSettings{3'600'000, 64});
  ASSERT_TRUE(test::wait_until([&] { return q.size() == 7; }));
  cap.set_capture(lab::proto::ThumbSettings{3'600'000, 64});
  ASSERT_TRUE(test::wait_until([&] { return q.size() == 8 && cap.running() == 1; }));
  cap.set_capture(std::nullopt);
  ASSERT_TRUE(test::wait_until([&] { return cap.running() == 0; }));
  EXPECT_EQ(d.runs(), 8);
}

TEST(Capturer, APictureUnderWayWhenStoppedIsNotSent) {
  // The program waits for `release` before it writes the picture.
  TempDir flags;
  const auto release = flags / "release";
  Desktop d("", "import", "while [ ! -e '" + release.string() + "' ]; do sleep 0.01; done");
  LinkQueue q;
  CaptureMethodCell methods;
  Capturer cap(q, methods, quick());
  cap.set_capture(lab::proto::ThumbSettings{0, 64});
  ASSERT_TRUE(test::wait_until([&] { return d.runs() == 1; }));
  cap.set_capture(std::nullopt);
  test::write_file(release, "");
  ASSERT_TRUE(test::wait_until([&] { return cap.running() == 0; }));
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(d.runs(), 1);
}

TEST(Capturer, PicturesNeverComeCloserThanTheInterval) {
  // The first picture takes longer than the interval, the next ones little time: the
  // second cycle starts soon after the first ends, but its picture waits.
  TempDir flags;
  const auto slow_done = flags / "slow-done";
  Desktop d("", "import",
            "if [ ! -e '" + slow_done.string() + "' ]; then : > '" + slow_done.string() +
                "'; sleep 0.4; fi");
  LinkQueue q(64);
  CaptureMethodCell methods;
  CaptureTiming t = quick();
  t.tool_min_interval = 250ms;
  Capturer cap(q, methods, t);
  cap.set_capture(lab::proto::ThumbSettings{0, 64});
  ASSERT_TRUE(test::wait_until([&] { return q.size() >= 3; }));
  cap.set_capture(std::nullopt);
  ASSERT_TRUE(test::wait_until([&] { return cap.running() == 0; }));
  auto at = picture_times(q);
  ASSERT_GE(at.size(), 3u);
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 250u) << i;
}

TEST(Capturer, ANewRequestRetiresTheOldThread) {
  Desktop d("", "import");
  LinkQueue q(64);
  CaptureMethodCell methods;
  CaptureTiming t = quick();
  Capturer cap(q, methods, t);
  cap.set_capture(lab::proto::ThumbSettings{0, 64});
  cap.set_capture(lab::proto::ThumbSettings{0, 64});
  EXPECT_EQ(cap.generation(), 2u);
  // The first ends after its pause; the second goes on.
  ASSERT_TRUE(test::wait_until([&] { return cap.running() == 1 && q.size() >= 3; }));
  cap.set_capture(std::nullopt);
  ASSERT_TRUE(test::wait_until([&] { return cap.running() == 0; }));
}

TEST(Capturer, ToolFailuresAreLoggedThreeTimesThenPausedSilently) {
  Desktop d("", "import", "exit 1");
  LinkQueue q;
  CaptureMethodCell methods;
  LogCapture log;
  Capturer cap(q, methods, quick());
  cap.set_capture(lab::proto::ThumbSettings{0, 64});
  ASSERT_TRUE(test::wait_until([&] { return d.runs() >= 6; }));
  cap.set_capture(std::nullopt);
  ASSERT_TRUE(test::wait_until([&] { return cap.running() == 0; }));
  auto warnings = log.matching("screen picture failed: exited with exit status: 1");
  EXPECT_EQ(warnings.size(), 3u);
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings[0].find("tool=import"), std::string::npos) << warnings[0];
  EXPECT_EQ(q.size(), 0u);
}

TEST(Capturer, NoRuntimeFolderIsAToolFailure) {
  Desktop d("", "import");
  d.env.set("XDG_RUNTIME_DIR", std::nullopt);
  LinkQueue q;
  CaptureMethodCell methods;
  LogCapture log;
  Capturer cap(q, methods, quick());
  cap.set_capture(lab::proto::ThumbSettings{0, 64});
  ASSERT_TRUE(test::wait_until([&] {
    return log.matching("no private runtime folder (XDG_RUNTIME_DIR); not taking pictures")
               .size() >= 3;
  }));
  cap.set_capture(std::nullopt);
  ASSERT_TRUE(test::wait_until([&] { return cap.running() == 0; }));
  EXPECT_EQ(log.matching("no private runtime folder").size(), 3u);
  EXPECT_EQ(d.runs(), 0);
}

TEST(Capturer, AFullQueueCostsOnlyThatPicture) {
  Desktop d("", "import");
  LinkQueue q(1);
  ASSERT_TRUE(q.try_send("filler"));
  CaptureMethodCell methods;
  Capturer cap(q, methods, quick());
  cap.set_capture(lab::proto::ThumbSettings{0, 64});
  ASSERT_TRUE(test::wait_until([&] { return d.runs() >= 2; }));
  EXPECT_EQ(*q.try_receive(), "filler");
  ASSERT_TRUE(test::wait_until([&] { return q.size() == 1; }));
  EXPECT_EQ((*q.try_receive())[0], 'P');
  cap.set_capture(std::nullopt);
}

TEST(Capturer, KwinPicturesAndTheSwitchToAToolForGood) {
  test::PrivateBus bus;
  {
    // KWin answers: pictures come through it, no program runs.
    Desktop d("KDE", "import");
    FakeKwin kwin({true, geometry(4, 2, 16, 5), bgrx(4, 2, 16)});
    LinkQueue q;
    CaptureMethodCell methods;
    Capturer cap(q, methods, quick());
    cap.set_capture(lab::proto::ThumbSettings{0, 64});
    ASSERT_TRUE(test::wait_until([&] { return q.size() >= 2; }));
    cap.set_capture(std::nullopt);
    ASSERT_TRUE(test::wait_until([&] { return cap.running() == 0; }));
    EXPECT_EQ(picture_sizes(q)[0], std::make_pair(std::uint16_t{4}, std::uint16_t{2}));
    EXPECT_EQ(d.runs(), 0);
    EXPECT_FALSE(methods.kwin_failed());
  }
  {
    // KWin's answer lacks the stride: the warning names the cause and the tool,
    // pictures go on with the tool, and the method stays the tool.
    Desktop d("KDE", "import");
    FakeKwin kwin({true, {{"width", 4u}, {"height", 2u}, {"format", 5u}}, ""});
    LinkQueue q;
    CaptureMethodCell methods;
    LogCapture log;
    Capturer cap(q, methods, quick());
    cap.set_capture(lab::proto::ThumbSettings{0, 64});
    ASSERT_TRUE(test::wait_until([&] { return q.size() >= 2; }));
    EXPECT_EQ(
        log.matching("KWin gave no picture (KWin's answer has no stride); using import from now on")
            .size(),
        1u);
    EXPECT_EQ(methods.get(), CaptureMethod::Import);
    cap.set_capture(lab::proto::ThumbSettings{0, 64});
    ASSERT_TRUE(test::wait_until([&] { return d.runs() >= 4; }));
    EXPECT_EQ(kwin.calls(), 1);
    cap.set_capture(std::nullopt);
    ASSERT_TRUE(test::wait_until([&] { return cap.running() == 0; }));
  }
  {
    // No tool to fall back on: the thread ends, and a later request says so.
    Desktop d("KDE", "");
    LinkQueue q;
    CaptureMethodCell methods;
    LogCapture log;
    Capturer cap(q, methods, quick());
    cap.set_capture(lab::proto::ThumbSettings{0, 64});
    ASSERT_TRUE(test::wait_until([&] { return cap.running() == 0; }));
    auto lines = log.matching("and no other screenshot tool is installed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("KWin gave no picture (KWin: "), std::string::npos) << lines[0];
    cap.set_capture(lab::proto::ThumbSettings{0, 64});
    EXPECT_EQ(log.matching("the teacher's console shows this PC, but its screen cannot be pictured")
                  .size(),
              1u);
    EXPECT_EQ(cap.running(), 0);
  }
}

}  // namespace
}  // namespace pupilo

#include "commands/watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc_control_fixture.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::ControlFixture;
using testing::LogCapture;
using testing::QueuedApp;
namespace to = proto::to_session;
using proto::ThumbSettings;

// A tiny but well-formed PNG: signature and IHDR chunk start.
std::string png_bytes(char variant) {
  std::string b("\x89PNG\r\n\x1a\n", 8);
  b += std::string("\0\0\0\rIHDR", 8);
  b += std::string(32, variant);
  return b;
}

TEST(PictureHash, Fnv1a64) {
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
}

TEST(PictureTimerTicks, FloorAndSkippedTicks) {
  EXPECT_EQ(picture_period(20), 100ms);
  EXPECT_EQ(picture_period(100), 100ms);
  EXPECT_EQ(picture_period(101), 101ms);
  EXPECT_EQ(picture_period(0), 100ms);

  const auto t0 = std::chrono::steady_clock::now();
  PictureTimer timer(100ms, t0);
  EXPECT_EQ(timer.next(), t0) << "the first tick is at once";
  timer.take(t0);
  EXPECT_EQ(timer.next(), t0 + 100ms);
  timer.take(t0 + 350ms);  // late: the ticks at 200 and 300 are skipped
  EXPECT_EQ(timer.next(), t0 + 400ms);
  timer.take(t0 + 400ms);
  EXPECT_EQ(timer.next(), t0 + 500ms);
}

class WatchTest : public ::testing::Test, public ControlFixture {
 protected:
  void watch_with(std::optional<ThumbSettings> t, bool live = false, bool control_on = false) {
    apply_watch(watch, *state, t, live, control_on, mono);
  }
  void store_picture(std::string bytes, std::chrono::steady_clock::time_point received,
                     proto::ImageFormat format = proto::ImageFormat::Png) {
    state->lock()->picture = AppPicture{received, std::move(bytes), 1234, 320, 200, format};
  }
  proto::SessionStatus status() { return state->lock()->status; }

  WatchState watch;
};

TEST_F(WatchTest, FlagsTimerAndCaptureToTheApps) {
  LogCapture log;
  QueuedApp app = add_app();
  watch_with(ThumbSettings{20, 320}, true, true);
  ASSERT_TRUE(watch.picture_timer);
  EXPECT_EQ(watch.picture_timer->period(), 100ms);
  EXPECT_TRUE(watch.controlled);
  auto all = app.messages();
  auto captures = app.only<to::Capture>(all);
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0].settings, (ThumbSettings{20, 320}));
  auto statuses = app.only<to::Status>(all);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_TRUE(statuses[0].status.watched && statuses[0].status.live &&
              statuses[0].status.controlled);
  EXPECT_TRUE(
      log.has("teacher's console shows this PC; sending pictures every_ms=20 width=320 live=true"));
  EXPECT_TRUE(log.has("a teacher's control of this PC control=true"));

  // The same request again: nothing at all.
  const std::string before = log.text();
  watch_with(ThumbSettings{20, 320}, true, true);
  EXPECT_TRUE(app.messages().empty());
  EXPECT_EQ(log.text(), before);

  // Stopping: no timer, capture null, picture forgotten, flags down.
  store_picture(png_bytes('a'), mono);
  watch_with(std::nullopt, true, true);
  EXPECT_FALSE(watch.picture_timer);
  all = app.messages();
  captures = app.only<to::Capture>(all);
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0].settings, std::nullopt);
  EXPECT_FALSE(state->lock()->picture);
  const auto s = status();
  EXPECT_FALSE(s.watched || s.live || s.controlled);
  EXPECT_TRUE(log.has("a teacher's control of this PC control=false"));
}

TEST_F(WatchTest, ControlNeedsLiveAndLiveNeedsPictures) {
  struct Case {
    std::optional<ThumbSettings> thumbs;
    bool live, control;
    bool want_live, want_controlled;
  };
  for (const Case& c : {Case{std::nullopt, true, true, false, false},
                        Case{ThumbSettings{500, 200}, false, true, false, false},
                        Case{ThumbSettings{500, 200}, true, false, true, false},
                        Case{ThumbSettings{500, 200}, true, true, true, true}}) {
    WatchState w;
    LogCapture log;
    ControlFixture f;
    apply_watch(w, *f.state, c.thumbs, c.live, c.control, f.mono);
    EXPECT_EQ(w.live, c.want_live);
    EXPECT_EQ(w.controlled, c.want_controlled);
    EXPECT_EQ(f.state->lock()->status.controlled, c.want_controlled);
    EXPECT_EQ(log.has("a teacher's control of this PC"), c.want_controlled);
  }
}

TEST_F(WatchTest, PicturesFreshAndOnce) {
  LogCapture log;
  watch_with(ThumbSettings{1000, 320});
  store_picture(png_bytes('a'), mono - 5900ms);
  auto sent = picture_to_send(watch, *state, mono);
  ASSERT_TRUE(sent);
  // The 15-byte header: 'T', version 1, at, width, height, format; then the bytes.
  ASSERT_EQ(sent->size(), 15 + png_bytes('a').size());
  EXPECT_EQ(sent->substr(0, 2), std::string("T\x01", 2));
  EXPECT_EQ(sent->substr(2, 8), std::string("\0\0\0\0\0\0\x04\xd2", 8));
  EXPECT_EQ(sent->substr(10, 5), std::string("\x01\x40\x00\xc8\x03", 5));
  EXPECT_EQ(sent->substr(15), png_bytes('a'));

  EXPECT_FALSE(picture_to_send(watch, *state, mono)) << "the same picture goes once";
  store_picture(png_bytes('b'), mono);
  EXPECT_TRUE(picture_to_send(watch, *state, mono));

  // A change of watch settings sends the same picture again.
  watch_with(ThumbSettings{2000, 320});
  EXPECT_TRUE(picture_to_send(watch, *state, mono));

  store_picture(png_bytes('c'), mono - 6000ms);
  EXPECT_FALSE(picture_to_send(watch, *state, mono)) << "6.0 s is too old";
}

TEST_F(WatchTest, NoPictureNoteOnceAndRefusedPictures) {
  LogCapture log;
  EXPECT_FALSE(picture_to_send(watch, *state, mono)) << "nobody watches";
  watch_with(ThumbSettings{1000, 320});
  EXPECT_FALSE(picture_to_send(watch, *state, mono));
  watch_with(std::nullopt);
  watch_with(ThumbSettings{500, 320});
  EXPECT_FALSE(picture_to_send(watch, *state, mono));
  EXPECT_EQ(log.count("screen pictures are not available on this PC yet (needs pupilo)"), 1u);

  store_picture(png_bytes('a'), mono, proto::ImageFormat::Jpeg);
  EXPECT_FALSE(picture_to_send(watch, *state, mono));
  EXPECT_TRUE(log.has("WARN ostrel: picture not sent: "));
}

}  // namespace
}  // namespace ostrel

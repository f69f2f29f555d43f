#include "apps/agent_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session_harness.hpp"

namespace ostrel {
namespace {

using testing::LogCapture;
using testing::QueuedApp;
using testing::TestRuntime;
namespace to = proto::to_session;

class AgentStateTest : public ::testing::Test {
 protected:
  QueuedApp add_app(AppInfo info, std::size_t frame_capacity = FRAME_QUEUE_CAPACITY) {
    return testing::add_queued_app(*state, rt.executor(), std::move(info), frame_capacity);
  }

  static std::optional<proto::SessionStatus> status_of(const SharedFrame& frame) {
    auto payload = std::string_view(*frame).substr(proto::FRAME_HEADER_LEN);
    auto message = proto::decode_to_session(payload);
    if (!message || !std::holds_alternative<to::Status>(*message)) return std::nullopt;
    return std::get<to::Status>(*message).status;
  }

  TestRuntime rt{1};
  std::uint64_t clock_ms = 1'000'000;
  std::shared_ptr<AgentState> state = new_agent_state([this] { return clock_ms; });
};

// Each case runs its steps on a fresh state with one app and counts the
// status frames the app gets.
TEST_F(AgentStateTest, SettersPushOnlyWhatChanged) {
  struct Case {
    const char* name;
    std::function<void(AgentState&, std::uint64_t& clock)> steps;
    std::size_t frames;
  };
  const std::vector<Case> cases = {
      {"same lab twice",
       [](AgentState& s, auto&) {
         s.set_lab("Lab 1");
         s.set_lab("Lab 1");
       },
       1},
      {"new lab name",
       [](AgentState& s, auto&) {
         s.set_lab("Lab 1");
         s.set_lab("Lab 2");
       },
       2},
      {"hand with two notes",
       [](AgentState& s, auto&) {
         s.set_hand(RaisedHand{"A"});
         s.set_hand(RaisedHand{"B"});
       },
       2},
      {"hand with the same note",
       [](AgentState& s, auto&) {
         s.set_hand(RaisedHand{"A"});
         s.set_hand(RaisedHand{"A"});
       },
       1},
      {"lowering a lowered hand", [](AgentState& s, auto&) { s.set_hand(std::nullopt); }, 0},
      {"same web state twice",
       [](AgentState& s, auto&) {
         s.set_web_state(true, {});
         s.set_web_state(true, {});
       },
       1},
      {"blocked list in another order",
       [](AgentState& s, auto&) {
         s.set_web_state(false, {"a.lab", "b.lab"});
         s.set_web_state(false, {"b.lab", "a.lab"});
       },
       2},
      {"power notice once the clock moved",
       [](AgentState& s, std::uint64_t& clock) {
         s.set_power_notice(proto::PowerOp::Shutdown);
         clock += 1;
         s.set_power_notice(proto::PowerOp::Shutdown);
       },
       2},
      {"power notice at the same instant",
       [](AgentState& s, auto&) {
         s.set_power_notice(proto::PowerOp::Restart);
         s.set_power_notice(proto::PowerOp::Restart);
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state = new_agent_state([this] { return clock_ms; });
    QueuedApp app = add_app({});
    c.steps(*state, clock_ms);
    EXPECT_EQ(app.drain().size(), c.frames);
  }
}

TEST_F(AgentStateTest, StatusFramesCarryTheNewStatusSharedByEveryApp) {
  QueuedApp a = add_app({});
  QueuedApp b = add_app({});
  state->set_web_state(true, {});
  state->set_power_notice(proto::PowerOp::LogOut);

  auto fa = a.drain();
  auto fb = b.drain();
  ASSERT_EQ(fa.size(), 2u);
  ASSERT_EQ(fb.size(), 2u);
  EXPECT_EQ(fa[0].get(), fb[0].get());  // one encoding, the same bytes for all
  auto last = status_of(fa[1]);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->internet_off);
  ASSERT_TRUE(last->power);
  EXPECT_EQ(last->power->op, proto::PowerOp::LogOut);
  EXPECT_EQ(last->power->at, clock_ms + 30'000);
}

TEST_F(AgentStateTest, ChangeWithoutAppsStillUpdatesTheStatus) {
  state->set_lab("Lab 7");
  state->set_hand(RaisedHand{std::nullopt});
  StateLock held = state->lock();
  EXPECT_EQ(held->status.lab, "Lab 7");
  EXPECT_TRUE(held->status.hand_raised);
  EXPECT_EQ(held->status.hand_note, std::nullopt);
}

TEST_F(AgentStateTest, PresentingNoneForgetsTheSlideWithoutSending) {
  QueuedApp app = add_app({.slides = true});
  state->lock()->slide = std::make_shared<const std::string>("old slide");
  state->set_presenting(std::nullopt);
  EXPECT_TRUE(app.drain().empty());
  EXPECT_EQ(state->lock()->slide, nullptr);
}

TEST_F(AgentStateTest, SwitchingPresentModeSendsAndKeepsTheSlide) {
  QueuedApp app = add_app({.slides = true});
  state->set_presenting(proto::PresentMode::FullScreen);
  state->relay_slide("slide bytes");
  app.drain();

  state->set_presenting(proto::PresentMode::Window);
  auto frames = app.drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(status_of(frames[0])->presenting, proto::PresentMode::Window);
  ASSERT_NE(state->lock()->slide, nullptr);
  state->set_presenting(proto::PresentMode::Window);
  EXPECT_TRUE(app.drain().empty());
}

TEST_F(AgentStateTest, SlideWhileNotPresentingIsNeitherSentNorKept) {
  QueuedApp app = add_app({.slides = true});
  state->relay_slide("slide bytes");
  EXPECT_TRUE(app.drain().empty());
  EXPECT_EQ(state->lock()->slide, nullptr);
}

TEST_F(AgentStateTest, SlideReachesOnlySlideAppsAndDropsOneThatIsFull) {
  LogCapture log;
  state->set_presenting(proto::PresentMode::FullScreen);
  QueuedApp shows = add_app({.slides = true});
  QueuedApp plain = add_app({.slides = false});
  QueuedApp full = add_app({.slides = true}, 1);
  ASSERT_EQ(full.frames.size(), 0u);
  state->lock()->apps.at(full.id).frames.try_push(std::make_shared<const std::string>("stuck"));

  state->relay_slide("slide bytes");

  auto got = shows.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->front(), 'S');
  EXPECT_EQ(got[0]->substr(proto::FRAME_HEADER_LEN), "slide bytes");
  EXPECT_TRUE(plain.drain().empty());

  StateLock held = state->lock();
  EXPECT_EQ(held->apps.count(full.id), 0u);
  EXPECT_EQ(*full.hang_ups, 1);  // its socket is shut down too
  full.drain();
  EXPECT_TRUE(full.frames.finished());  // its queue closed with it
  EXPECT_EQ(held->apps.size(), 2u);
  EXPECT_EQ(held->slide, got[0]);  // kept whole for apps that come later
  EXPECT_EQ(log.count("student app is not keeping up; dropping it"), 1u);
  EXPECT_TRUE(log.has(fmt::format("app={}", full.id)));
}

TEST_F(AgentStateTest, SlideTooLargeIsDroppedAndTheOldOneStays) {
  LogCapture log;
  state->set_presenting(proto::PresentMode::Window);
  state->relay_slide("first");
  const SharedFrame first = state->lock()->slide;
  state->relay_slide(std::string(proto::MAX_FRAME_LEN + 1, 'x'));
  EXPECT_EQ(state->lock()->slide, first);
  EXPECT_TRUE(log.has("picture of the teacher's screen too large; dropped"));
}

TEST_F(AgentStateTest, StatusPushDropsAnAppWhoseQueueIsFull) {
  LogCapture log;
  QueuedApp ok = add_app({});
  QueuedApp full = add_app({}, 1);
  state->set_lab("one");  // fills `full`
  state->set_lab("two");
  EXPECT_EQ(ok.drain().size(), 2u);
  EXPECT_EQ(state->lock()->apps.count(full.id), 0u);
  EXPECT_EQ(*full.hang_ups, 1);
  EXPECT_TRUE(log.has("student app is not keeping up; dropping it"));
}

TEST_F(AgentStateTest, InputOnlyWhileControlledAndOnlyToControlApps) {
  QueuedApp control = add_app({.control = true});
  QueuedApp other = add_app({.control = false});
  QueuedApp full = add_app({.control = true}, 1);
  std::vector<proto::InputEvent> events{proto::input::Move{10, 20}};

  state->forward_input(events);
  EXPECT_TRUE(control.drain().empty());

  state->change_status([](proto::SessionStatus& s) { s.controlled = true; });
  control.drain();
  other.drain();
  full.drain();
  state->lock()->apps.at(full.id).frames.try_push(std::make_shared<const std::string>("stuck"));

  state->forward_input(events);
  auto got = control.drain();
  ASSERT_EQ(got.size(), 1u);
  auto message =
      proto::decode_to_session(std::string_view(*got[0]).substr(proto::FRAME_HEADER_LEN));
  ASSERT_TRUE(message);
  EXPECT_EQ(std::get<to::Input>(*message).events, events);
  EXPECT_TRUE(other.drain().empty());
  // The full app only missed this frame.
  EXPECT_EQ(state->lock()->apps.count(full.id), 1u);
  EXPECT_EQ(*full.hang_ups, 0);
}

TEST_F(AgentStateTest, StatusTooLargeForAFrameIsLoggedAndSkipped) {
  LogCapture log;
  QueuedApp app = add_app({});
  state->set_lab(std::string(proto::MAX_FRAME_LEN, 'L'));
  EXPECT_TRUE(app.drain().empty());
  EXPECT_TRUE(log.has("status not sent to the student apps"));
  // The agent and the app carry on with the next status.
  state->set_lab("Lab 1");
  auto frames = app.drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(status_of(frames[0])->lab, "Lab 1");
  EXPECT_EQ(state->lock()->apps.size(), 1u);
}

TEST_F(AgentStateTest, ListAppsCopiesEveryInfo) {
  add_app({.version = "1", .uid = 1000});
  add_app({.version = "2", .uid = 1001, .files = true});
  auto apps = state->list_apps();
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].version, "1");
  EXPECT_TRUE(apps[1].files);
}

}  // namespace
}  // namespace ostrel

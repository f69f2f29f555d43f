#include "commands/commands.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fake_hub.hpp"
#include "hub/hub_session.hpp"
#include "hub/tls_identity.hpp"
#include "pc_control_fixture.hpp"
#include "protocol/web.hpp"

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel {
namespace {

using testing::ControlFixture;
using testing::LogCapture;
using testing::QueuedApp;
namespace action = proto::action;
namespace to = proto::to_session;

std::string error_of(const proto::Action& a) {
  auto r = check_action(a);
  return r ? "" : r.error();
}

TEST(CheckAction, ArgumentsOfEveryAction) {
  const std::string max_url = "https://e.org/" + std::string(2048 - 14, 'a');
  const std::vector<std::string> fifty_one = [] {
    std::vector<std::string> v;
    v.reserve(51);
    for (int i = 0; i < 51; ++i) v.push_back("site" + std::to_string(i) + ".org");
    return v;
  }();
  struct Case {
    const char* name;
    proto::Action action;
    std::string error;  // "" for accepted
  };
  const std::vector<Case> cases = {
      {"lock without message", action::Lock{}, ""},
      {"lock with blank message", action::Lock{"   ", false}, ""},
      {"lock with 500 characters", action::Lock{std::string(500, 'x'), true}, ""},
      {"lock with 501 characters", action::Lock{std::string(501, 'x'), false},
       "text is longer than 500 characters"},
      {"message of blanks", action::Message{" \t\xE3\x80\x80 "}, "message is empty"},
      {"message of 500 Khmer letters", action::Message{[] {
         std::string s;
         for (int i = 0; i < 500; ++i) s += "\xE1\x9E\x80";
         return s;
       }()},
       ""},
      {"message of 501 characters", action::Message{std::string(501, 'm')},
       "text is longer than 500 characters"},
      {"URL of 2048 bytes", action::OpenUrl{max_url}, ""},
      {"URL of 2049 bytes", action::OpenUrl{max_url + "a"}, "URL is longer than 2048 characters"},
      {"scheme in capitals", action::OpenUrl{"HTTPS://Example.org/A"}, ""},
      {"plain http", action::OpenUrl{"http://example.org"}, ""},
      {"ftp", action::OpenUrl{"ftp://example.org"},
       "only http:// and https:// websites can be opened"},
      {"no scheme", action::OpenUrl{"example.org"},
       "only http:// and https:// websites can be opened"},
      {"only the scheme", action::OpenUrl{"https://"}, "website address is not valid"},
      {"host begins with a slash", action::OpenUrl{"https:///x"}, "website address is not valid"},
      {"leading blank", action::OpenUrl{" https://example.org"}, "website address is not valid"},
      {"space inside", action::OpenUrl{"https://exa mple.org"}, "website address is not valid"},
      {"no-break space inside", action::OpenUrl{"https://exa\xC2\xA0mple.org"},
       "website address is not valid"},
      {"empty site list", action::BlockSites{}, ""},
      {"one site", action::BlockSites{{"example.org"}}, ""},
      {"51 sites", action::BlockSites{fifty_one}, "Block at most 50 websites at once."},
      {"site not in normal form", action::BlockSites{{"WWW.Example.org"}},
       "Enter website names such as wikipedia.org."},
      {"manifest of 4096 bytes", action::Update{std::string(4096, 'm'), std::string(200, 's')}, ""},
      {"manifest of 4097 bytes", action::Update{std::string(4097, 'm'), ""},
       "update is too large to be a manifest"},
      {"signature of 201 bytes", action::Update{"{}", std::string(201, 's')},
       "update is too large to be a manifest"},
      {"unlock", action::Unlock{}, ""},
      {"power", action::Power{proto::PowerOp::Restart}, ""},
      {"cancel power", action::CancelPower{}, ""},
      {"lower hand", action::LowerHand{}, ""},
      {"internet", action::Internet{false}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.action), c.error) << c.name;
}

TEST(CommandAge, BoundariesAndExtremes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::uint64_t local;
    std::int64_t offset;
    std::uint64_t issued;
    std::uint64_t age;
  };
  const std::vector<Case> cases = {
      {100'000, 0, 70'000, 30'000},
      {100'000, 0, 69'999, 30'001},
      {100'000, 5'000, 75'000, 30'000},   // the hub's clock runs ahead
      {100'000, -5'000, 65'000, 30'000},  // and behind
      {100'000, 0, 200'000, 0},           // issued in the future
      {100'000, -200'000, 0, 0},          // corrected time below zero counts as 0
      {100'000, -200'000, 10, 0},
      {1'000, 0, kMax, 0},    // issued at the very end of time
      {kMax, kTop, 0, kMax},  // no wrap at the top
      {kMax, kMin, kMax, 0},
      {0, kMin, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command_age_ms(c.local, c.offset, c.issued), c.age)
        << c.local << " " << c.offset << " " << c.issued;
  }
}

TEST(ClockOffset, HeldToTheSignedRange) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(clock_offset_ms(1'000, 400), 600);
  EXPECT_EQ(clock_offset_ms(400, 1'000), -600);
  EXPECT_EQ(clock_offset_ms(kMax, 1'700'000'000'000), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(clock_offset_ms(0, kMax), std::numeric_limits<std::int64_t>::min());
}

class ExecuteTest : public ::testing::Test, public ControlFixture {
 protected:
  std::vector<proto::AgentMessage> run(proto::Action a, std::uint64_t issued_at = 0) {
    std::optional<HubReach> hub;
    if (knows_hub) hub = HubReach{"192.0.2.7:7401", nullptr};
    return execute_command(CommandLink{offset, hub, &hand}, control,
                           proto::Command{"c-1", issued_at ? issued_at : wall, std::move(a)},
                           update ? &update : nullptr);
  }
  static proto::CommandAck ack_of(const std::vector<proto::AgentMessage>& replies) {
    return std::get<proto::agent_msg::Ack>(replies.at(0)).ack;
  }
  static proto::StateReport report_of(const std::vector<proto::AgentMessage>& replies) {
    return std::get<proto::agent_msg::State>(replies.back()).state;
  }
  proto::SessionStatus status() { return state->lock()->status; }

  std::int64_t offset = 0;
  bool knows_hub = true;
  std::optional<RaisedHand> hand;
  UpdateStarter update;
};

TEST_F(ExecuteTest, AgeCheckAtTheLimitWithTheHubOffset) {
  offset = 2'000;  // the hub is 2 s ahead
  const std::uint64_t hub_now = wall + 2'000;
  auto ok = run(action::Lock{}, hub_now - 30'000);
  EXPECT_TRUE(ack_of(ok).ok);
  EXPECT_TRUE(status().locked);

  auto late = run(action::Unlock{}, hub_now - 30'001);
  EXPECT_EQ(ack_of(late), (proto::CommandAck{"c-1", false, "command expired before it arrived"}));
  EXPECT_TRUE(status().locked) << "an expired command does nothing";
  EXPECT_TRUE(report_of(late).locked);
}

TEST_F(ExecuteTest, LockUnlockPushAndReplyInOrder) {
  LogCapture log;
  QueuedApp app = add_app();
  auto replies = run(action::Lock{"  Eyes to the front  ", true});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(ack_of(replies), (proto::CommandAck{"c-1", true, std::nullopt}));
  EXPECT_TRUE(report_of(replies).locked);
  auto statuses = app.only<to::Status>(app.messages());
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_TRUE(statuses[0].status.locked);
  EXPECT_TRUE(statuses[0].status.blank);
  EXPECT_EQ(statuses[0].status.lock_message, "  Eyes to the front  ");
  EXPECT_TRUE(log.has("command done action=blank id=c-1"));

  // The same lock again changes nothing and sends nothing.
  run(action::Lock{"  Eyes to the front  ", true});
  EXPECT_TRUE(app.messages().empty());

  // A blank message locks with no lock message.
  run(action::Lock{" \t", false});
  EXPECT_EQ(status().lock_message, std::nullopt);

  run(action::Unlock{});
  auto s = status();
  EXPECT_FALSE(s.locked);
  EXPECT_FALSE(s.blank);
  EXPECT_EQ(s.lock_message, std::nullopt);
}

TEST_F(ExecuteTest, LockWithoutAppsSucceedsMessageAndUrlDoNot) {
  LogCapture log;
  EXPECT_TRUE(ack_of(run(action::Lock{})).ok);
  const std::string no_app = "the student app is not running on this PC (is anyone logged in?)";
  EXPECT_EQ(ack_of(run(action::Message{"hi"})).error, no_app);
  EXPECT_EQ(ack_of(run(action::OpenUrl{"https://example.org"})).error, no_app);
  EXPECT_TRUE(log.has("command failed: " + no_app));
  EXPECT_EQ(state->lock()->message_count, 0u);
}

TEST_F(ExecuteTest, MessagesGetCountedIdsAndUrlsPassUnchanged) {
  QueuedApp a = add_app();
  QueuedApp b = add_app();
  run(action::Message{" first "});
  wall += 5;
  run(action::Message{"second"});
  run(action::OpenUrl{"HTTPS://Example.org/Path"});
  for (QueuedApp* app : {&a, &b}) {
    auto all = app->messages();
    auto messages = app->only<to::Message>(all);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], (to::Message{"1700000000000-1", " first ", 1'700'000'000'000}));
    EXPECT_EQ(messages[1], (to::Message{"1700000000005-2", "second", 1'700'000'000'005}));
    auto urls = app->only<to::OpenUrl>(all);
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0].url, "HTTPS://Example.org/Path");
  }
}

TEST_F(ExecuteTest, RefusedArgumentsRunNothing) {
  QueuedApp app = add_app();
  auto replies = run(action::Message{std::string(501, 'x')});
  EXPECT_EQ(ack_of(replies).error, "text is longer than 500 characters");
  replies = run(action::Lock{std::string(501, 'x'), false});
  EXPECT_FALSE(ack_of(replies).ok);
  EXPECT_FALSE(status().locked);
  EXPECT_TRUE(app.messages().empty());
}

TEST_F(ExecuteTest, LowerHandRepliesAndLowersEvenWhenItComesLate) {
  state->set_hand(RaisedHand{"help"});
  hand = RaisedHand{"help"};

  auto late = run(action::LowerHand{}, wall - 40'000);
  ASSERT_EQ(late.size(), 3u);
  EXPECT_EQ(ack_of(late).error, "command expired before it arrived");
  EXPECT_TRUE(std::holds_alternative<proto::agent_msg::HandLowered>(late[1]));
  EXPECT_TRUE(std::holds_alternative<proto::agent_msg::State>(late[2]));
  EXPECT_TRUE(hand.has_value()) << "an expired command leaves the hand raised";
  EXPECT_TRUE(status().hand_raised);

  auto now = run(action::LowerHand{});
  ASSERT_EQ(now.size(), 3u);
  EXPECT_TRUE(ack_of(now).ok);
  EXPECT_FALSE(hand.has_value());
  EXPECT_FALSE(status().hand_raised);
  EXPECT_EQ(status().hand_note, std::nullopt);
}

TEST_F(ExecuteTest, UpdatesOnlyWithSettingsAndAHub) {
  const std::string refused = "this PC does not take updates from the hub";
  EXPECT_EQ(ack_of(run(action::Update{"{}", "sig"})).error, refused);

  int calls = 0;
  update = [&](const action::Update& u, const HubReach& hub) -> lab::Result<void, std::string> {
    ++calls;
    EXPECT_EQ(hub.address, "192.0.2.7:7401");
    if (u.signature == "bad") return lab::fail(std::string("The update's signature is not valid."));
    return {};
  };
  knows_hub = false;
  EXPECT_EQ(ack_of(run(action::Update{"{}", "sig"})).error, refused);
  knows_hub = true;
  EXPECT_TRUE(ack_of(run(action::Update{"{}", "sig"})).ok);
  EXPECT_EQ(ack_of(run(action::Update{"{}", "bad"})).error, "The update's signature is not valid.");
  EXPECT_EQ(calls, 2);
}

class RecordingRules : public WebRules {
 public:
  lab::Result<void, std::string> set_internet(PcControl&, bool on) override {
    calls.push_back(on ? "on" : "off");
    if (fail) return lab::fail(std::string("nft failed"));
    return {};
  }
  lab::Result<void, std::string> block_sites(PcControl&,
                                             const std::vector<std::string>& s) override {
    calls.push_back("block " + std::to_string(s.size()));
    if (fail) return lab::fail(std::string("hosts failed"));
    return {};
  }
  std::vector<std::string> calls;
  bool fail = false;
};

TEST_F(ExecuteTest, InternetAndSitesGoThroughTheRulesAndShowInTheStatus) {
  // Without the rules module both are refused with a clear text.
  EXPECT_EQ(ack_of(run(action::Internet{false})).error,
            "internet rules are not available on this PC");
  EXPECT_EQ(ack_of(run(action::BlockSites{{"example.org"}})).error,
            "website blocking is not available on this PC");

  auto rules = std::make_shared<RecordingRules>();
  control.web = rules;
  QueuedApp app = add_app();
  auto off = run(action::Internet{false});
  EXPECT_TRUE(ack_of(off).ok);
  EXPECT_TRUE(report_of(off).internet_off);
  auto blocked = run(action::BlockSites{{"example.org", "games.net"}});
  EXPECT_EQ(report_of(blocked).blocked, (std::vector<std::string>{"example.org", "games.net"}));
  auto s = status();
  EXPECT_TRUE(s.internet_off);
  EXPECT_EQ(s.blocked.size(), 2u);

  // A refused list never reaches the rules; a failing rule changes nothing.
  run(action::BlockSites{{"Not A Site"}});
  rules->fail = true;
  EXPECT_EQ(ack_of(run(action::Internet{true})).error, "nft failed");
  EXPECT_TRUE(control.internet_off);
  EXPECT_EQ(rules->calls, (std::vector<std::string>{"off", "block 2", "on"}));
}

// The whole path: the fake hub sends commands over a real session, a fake
// student app is connected to the real socket server.
TEST(CommandsEndToEnd, LockAndPowerReachTheAppAndTheHub) {
  namespace asio = boost::asio;
  using namespace std::chrono_literals;
  using testing::Connection;

  testing::SessionAgent agent;
  auto app = agent.admitted_app();
  ASSERT_TRUE(app);

  ControlFixture f;
  f.control.state = agent.shared_state();
  f.control.wall_ms = nullptr;  // the hub stamps commands with the real clock
  f.control.monotonic = nullptr;
  f.control.power_warning = 300ms;

  auto command = [](std::string id, proto::Action a) {
    return proto::encode_hub_message(
        proto::hub_msg::Command{proto::Command{std::move(id), proto::now_ms(), std::move(a)}});
  };
  const auto pki = testing::make_test_pki("dev-1");
  // Every text is made before the script runs: GCC 12 mishandles temporaries
  // inside co_await expressions.
  const std::string welcome = testing::welcome_message();
  const std::string state_type = "state", ack_type = "ack";
  testing::FakeHub hub(
      pki, {[&](Connection& c) -> asio::awaitable<void> {
        const std::string lock = command("L1", action::Lock{"Look up", false});
        const std::string shutdown = command("P1", action::Power{proto::PowerOp::Shutdown});
        const std::string cancel = command("C1", action::CancelPower{});
        const std::string restart = command("P2", action::Power{proto::PowerOp::Restart});
        co_await c.send_text(welcome);
        co_await c.wait_for(state_type);
        co_await c.send_text(lock);
        co_await c.wait_for(ack_type);
        co_await c.send_text(shutdown);
        co_await c.wait_for(ack_type, 5s, 1);
        co_await c.send_text(cancel);
        co_await c.wait_for(ack_type, 5s, 2);
        co_await c.sleep(500ms);  // longer than the countdown: nothing may run
        co_await c.send_text(restart);
        co_await c.wait_for(ack_type, 5s, 3);
        co_await c.sleep(600ms);
        co_await c.close();
      }});

  asio::io_context io;
  auto bell = std::make_shared<Bell>(io.get_executor());
  HubLink link(io.get_executor(), f.files / "received", bell, std::nullopt);
  AgentSetup setup;
  setup.device.id = "dev-1";
  setup.state_dir = f.files.path();
  setup.configured_hub = hub.address();
  setup.heartbeat = 10s;
  setup.credentials = LabCredentials{pki.ca_cert, pki.client_cert, pki.client_key};
  auto tls = tls_identity(setup.credentials);
  ASSERT_TRUE(tls);
  std::optional<Result<SessionEnd>> end;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        end.emplace(co_await run_hub_session(hub.address(), link, setup, setup.credentials, *tls,
                                             f.control, default_session_hooks()));
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(end && *end);

  // The hub: each acknowledgement is followed by a state report showing its effect.
  const auto records = hub.connections().at(0)->records();
  std::vector<proto::AgentMessage> msgs;
  for (const auto& r : records) {
    auto m = proto::decode_agent_message(r.data);
    if (m) msgs.push_back(std::move(*m));
  }
  auto ack_at = [&](const std::string& id) -> std::size_t {
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      if (auto* a = std::get_if<proto::agent_msg::Ack>(&msgs[i]); a && a->ack.command_id == id)
        return i;
    }
    return msgs.size();
  };
  for (const char* id : {"L1", "P1", "C1", "P2"}) {
    const std::size_t i = ack_at(id);
    ASSERT_LT(i + 1, msgs.size()) << id;
    EXPECT_TRUE(std::get<proto::agent_msg::Ack>(msgs[i]).ack.ok) << id;
    ASSERT_TRUE(std::holds_alternative<proto::agent_msg::State>(msgs[i + 1])) << id;
  }
  const auto state_after = [&](const char* id) {
    return std::get<proto::agent_msg::State>(msgs[ack_at(id) + 1]).state;
  };
  EXPECT_TRUE(state_after("L1").locked);
  EXPECT_EQ(state_after("P1").power->op, proto::PowerOp::Shutdown);
  EXPECT_EQ(state_after("C1").power, std::nullopt);

  // The app: locked, then the notice, its end, and the second notice.
  std::vector<proto::SessionStatus> statuses;
  while (auto s = app->read_until<proto::to_session::Status>(300ms)) statuses.push_back(s->status);
  auto seen = [&](auto pred) { return std::find_if(statuses.begin(), statuses.end(), pred); };
  auto locked = seen([](const proto::SessionStatus& s) { return s.locked; });
  ASSERT_NE(locked, statuses.end());
  EXPECT_EQ(locked->lock_message, "Look up");
  auto shutdown = seen([](const proto::SessionStatus& s) {
    return s.power && s.power->op == proto::PowerOp::Shutdown;
  });
  ASSERT_NE(shutdown, statuses.end());
  ASSERT_NE(std::find_if(shutdown, statuses.end(),
                         [](const proto::SessionStatus& s) { return !s.power; }),
            statuses.end());
  EXPECT_NE(seen([](const proto::SessionStatus& s) {
              return s.power && s.power->op == proto::PowerOp::Restart;
            }),
            statuses.end());

  // Only the second countdown ran its program.
  EXPECT_TRUE(testing::eventually([&] { return !f.programs.calls("systemctl").empty(); }));
  EXPECT_EQ(f.programs.calls("systemctl"), (std::vector<std::string>{"reboot"}));
}

}  // namespace
}  // namespace ostrel

#include "hub/hub_session.hpp"
#include "hub/file_fetch.hpp"
#include "hub/tls_identity.hpp"

#include "fake_hub.hpp"
#include "scratch_dir.hpp"
#include "session_harness.hpp"

#include "protocol/agent_messages.hpp"
#include "protocol/helpers.hpp"
#include "protocol/hub_messages.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <set>

namespace ostrel {
namespace {

namespace asio = boost::asio;
namespace proto = lab::proto;
using std::chrono::milliseconds;
using testing::Connection;
using testing::FakeHub;
using testing::HubScript;
using testing::welcome_message;

// One agent side: state, control record, link and setup, run on its own runtime.
struct Agent {
  explicit Agent(const testing::TestPki& pki)
      : pki(pki),
        state(new_agent_state()),
        control(make_pc_control(state, false)),
        bell(std::make_shared<Bell>(io.get_executor())),
        events(make_queue<AppEvent>(io.get_executor(), APP_EVENT_CAPACITY, bell)),
        link(io.get_executor(), dir / "received", bell, std::move(events.receiver)) {
    std::filesystem::create_directories(dir);
    setup.device.id = "dev-1";
    setup.state_dir = dir;
    setup.configured_hub = "configured";
    setup.heartbeat = milliseconds(50);
    credentials = LabCredentials{pki.ca_cert, pki.client_cert, pki.client_key};
    tls = *tls_identity(credentials);
    limits.welcome = milliseconds(300);
  }
  ~Agent() { std::filesystem::remove_all(dir); }

  Result<SessionEnd> run(const std::string& address) {
    std::optional<Result<SessionEnd>> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          out.emplace(co_await run_hub_session(address, link, setup, credentials, tls, control,
                                               hooks, limits));
        },
        asio::detached);
    io.run_for(std::chrono::seconds(20));
    io.restart();
    if (!out) return lab::fail(Error("the session did not end"));
    return std::move(*out);
  }

  const testing::TestPki& pki;
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("hub-session-" + std::to_string(::getpid()));
  asio::io_context io;
  std::shared_ptr<AgentState> state;
  PcControl control;
  std::shared_ptr<Bell> bell;
  QueueEnds<AppEvent> events;
  HubLink link;
  AgentSetup setup;
  LabCredentials credentials;
  TlsConfig tls;
  SessionHooks hooks = default_session_hooks();
  SessionLimits limits;
};

std::string end_text(const Result<SessionEnd>& r) {
  if (!r) return "error: " + r.error().message();
  if (std::holds_alternative<session_end::Closed>(*r)) return "closed";
  if (std::holds_alternative<session_end::NoWelcome>(*r)) return "no welcome";
  return "renewed";
}

std::vector<std::string> types(const Connection& conn) {
  std::vector<std::string> out;
  for (const auto& r : conn.records())
    out.push_back(r.binary ? "<binary>" : testing::message_type(r.data));
  return out;
}

class HubSession : public ::testing::Test {
 protected:
  const testing::TestPki pki = testing::make_test_pki("dev-1");
};

TEST_F(HubSession, HowTheFirstMessageEndsOrOpensTheSession) {
  struct Case {
    const char* name;
    HubScript script;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"silence", [](Connection&) -> asio::awaitable<void> { co_return; },
       "error: hub did not answer hello"},
      {"ping first",
       [](Connection& c) -> asio::awaitable<void> {
         co_await c.wait_for("hello");
         co_await c.ping();
       },
       "error: unexpected first frame from hub"},
      {"binary first",
       [](Connection& c) -> asio::awaitable<void> {
         co_await c.wait_for("hello");
         co_await c.send_binary("x");
       },
       "error: unexpected first frame from hub"},
      {"reject first",
       [](Connection& c) -> asio::awaitable<void> {
         co_await c.wait_for("hello");
         co_await c.send_text(R"({"type":"reject","reason":"unknown PC"})");
       },
       "error: hub rejected this PC: unknown PC"},
      {"renew first",
       [](Connection& c) -> asio::awaitable<void> {
         co_await c.wait_for("hello");
         co_await c.send_text(R"({"type":"renew"})");
       },
       "error: hub sent something else before welcome"},
      {"tcp dropped first",
       [](Connection& c) -> asio::awaitable<void> {
         co_await c.wait_for("hello");
         c.drop();
       },
       "no welcome"},
      {"welcome then close",
       [](Connection& c) -> asio::awaitable<void> {
         co_await c.send_text(welcome_message());
         co_await c.wait_for("state");
         co_await c.close();
       },
       "closed"},
      {"reject after welcome",
       [](Connection& c) -> asio::awaitable<void> {
         co_await c.send_text(welcome_message());
         co_await c.send_text(R"({"type":"reject","reason":"removed"})");
       },
       "error: hub rejected this PC: removed"},
  };
  for (const auto& c : cases) {
    Agent agent(pki);
    FakeHub hub(pki, {c.script});
    auto end = agent.run(hub.address());
    EXPECT_EQ(end_text(end), c.expected) << c.name;
    ASSERT_FALSE(hub.connections().empty()) << c.name;
    const Connection& conn = *hub.connections()[0];
    // A script that does not wait for the hello ends (and the agent with it) while the
    // hub's reader may still be about to record it.
    testing::eventually([&] { return !types(conn).empty(); }, std::chrono::seconds(5));
    auto sent = types(conn);
    ASSERT_FALSE(sent.empty()) << c.name;
    EXPECT_EQ(sent[0], "hello") << c.name;
  }
}

TEST_F(HubSession, WelcomeSetsTheLabAndTheSessionSurvivesBadInput) {
  Agent agent(pki);
  agent.link.hand = RaisedHand{"help"};
  const std::string long_name = "Lab\x01\n" + std::string(300, 'x');
  FakeHub hub(
      pki, {[&](Connection& c) -> asio::awaitable<void> {
        co_await c.send_text(welcome_message(long_name));
        co_await c.wait_for("hand_raised");
        co_await c.send_text("{not json");
        co_await c.send_binary("not a slide");
        co_await c.send_text(R"({"type":"certificate","cert_pem":"x"})");  // not asked for
        co_await c.send_text(
            R"({"type":"input","events":[{"kind":"move","x":1,"y":1}]})");  // nobody controls
        co_await c.wait_for("state", std::chrono::seconds(2), 2);           // heartbeats go on
        co_await c.close();
      }});
  auto end = agent.run(hub.address());
  EXPECT_EQ(end_text(end), "closed");
  auto sent = types(*hub.connections()[0]);
  ASSERT_GE(sent.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 3),
            (std::vector<std::string>{"hello", "state", "hand_raised"}));
  EXPECT_TRUE(agent.link.joined);
  auto lab = agent.state->lock()->status.lab;
  ASSERT_TRUE(lab);
  EXPECT_EQ(lab->substr(0, 4), "Labx");
  EXPECT_EQ(lab->size(), 200u);
}

TEST_F(HubSession, AppEventsGoToTheHubInOrder) {
  Agent agent(pki);
  FakeHub hub(pki, {[&](Connection& c) -> asio::awaitable<void> {
                co_await c.send_text(welcome_message());
                co_await c.wait_for("files_status", std::chrono::seconds(3));
                co_await c.close();
              }});
  // Queued before the session: none may be lost while the heartbeat wins.
  asio::co_spawn(
      agent.io,
      [&]() -> asio::awaitable<void> {
        AppEvent raised = HandRaised{"note"}, lowered = HandLowered{},
                 saved = FilesSaved{"ab", std::nullopt};
        co_await agent.events.sender.push(std::move(raised));
        co_await agent.events.sender.push(std::move(lowered));
        co_await agent.events.sender.push(std::move(saved));
      },
      asio::detached);
  EXPECT_EQ(end_text(agent.run(hub.address())), "closed");
  std::vector<std::string> app_messages;
  for (const auto& t : types(*hub.connections()[0])) {
    if (t != "state" && t != "hello") app_messages.push_back(t);
  }
  EXPECT_EQ(app_messages,
            (std::vector<std::string>{"hand_raised", "hand_lowered", "files_status"}));
  EXPECT_FALSE(agent.link.hand);
}

// A heartbeat setting far beyond any use means "practically never": neither a
// flood of state reports nor arithmetic that wraps.
TEST_F(HubSession, HugeHeartbeatSendsOnlyTheFirstState) {
  for (std::uint64_t secs : {std::uint64_t{18446744073709551615u}, std::uint64_t{10000000000u}}) {
    SCOPED_TRACE(secs);
    Agent agent(pki);
    agent.setup.heartbeat = heartbeat_period(secs);
    EXPECT_EQ(agent.setup.heartbeat, MAX_HEARTBEAT);
    FakeHub hub(pki, {[&](Connection& c) -> asio::awaitable<void> {
                  co_await c.send_text(welcome_message());
                  co_await c.wait_for("state");
                  co_await c.send_text(R"({"type":"renew"})");
                  co_await c.wait_for("renew");
                  co_await c.close();
                }});
    EXPECT_EQ(end_text(agent.run(hub.address())), "closed");
    EXPECT_EQ(types(*hub.connections()[0]), (std::vector<std::string>{"hello", "state", "renew"}));
  }
  EXPECT_EQ(heartbeat_period(0), std::chrono::seconds(1));
  EXPECT_EQ(heartbeat_period(5), std::chrono::seconds(5));
}

TEST_F(HubSession, RenewalEndsWithTheCheckedCertificateOfTheLastRequest) {
  Agent agent(pki);
  FakeHub hub(pki, {[&](Connection& c) -> asio::awaitable<void> {
                co_await c.send_text(welcome_message());
                co_await c.send_text(R"({"type":"renew"})");
                co_await c.send_text(R"({"type":"renew"})");
                auto second = co_await c.wait_for("renew", std::chrono::seconds(3), 1);
                if (!second) co_return;
                auto csr = proto::decode_agent_message(second->data);
                const auto& csr_pem = std::get<proto::agent_msg::Renew>(*csr).csr_pem;
                // A certificate for another PC is refused and the session goes on.
                // (Named values only: GCC 12 mishandles temporaries inside co_await.)
                const proto::HubMessage wrong =
                    proto::hub_msg::Certificate{*testing::sign_csr(pki, csr_pem, "dev-2")};
                const std::string wrong_text = proto::encode_hub_message(wrong);
                co_await c.send_text(wrong_text);
                const proto::HubMessage right =
                    proto::hub_msg::Certificate{*testing::sign_csr(pki, csr_pem)};
                const std::string right_text = proto::encode_hub_message(right);
                co_await c.send_text(right_text);
                co_await c.wait_closed();
              }});
  auto end = agent.run(hub.address());
  ASSERT_EQ(end_text(end), "renewed");
  const auto& renewed = std::get<session_end::Renewed>(*end).credentials;
  EXPECT_EQ(renewed.ca, pki.ca_cert);
  EXPECT_TRUE(check_renewed_certificate(pki.ca_cert, renewed.cert, renewed.key, "dev-1").ok());
  EXPECT_FALSE(agent.link.renewal_key);
  // The new credentials work against the hub.
  EXPECT_TRUE(tls_identity(renewed).ok());
}

TEST_F(HubSession, RenewalEndsAlthoughTheHubNeverAnswersTheClose) {
  Agent agent(pki);
  agent.limits.close = milliseconds(200);
  FakeHub hub(pki, {[&](Connection& c) -> asio::awaitable<void> {
                c.stop_reading_after("renew");
                co_await c.send_text(welcome_message());
                co_await c.send_text(R"({"type":"renew"})");
                auto request = co_await c.wait_for("renew");
                if (!request) co_return;
                auto csr = proto::decode_agent_message(request->data);
                const proto::HubMessage cert = proto::hub_msg::Certificate{
                    *testing::sign_csr(pki, std::get<proto::agent_msg::Renew>(*csr).csr_pem)};
                const std::string cert_text = proto::encode_hub_message(cert);
                co_await c.send_text(cert_text);
              }});
  EXPECT_EQ(end_text(agent.run(hub.address())), "renewed");
}

TEST(RenewedCertificate, RefusedUnlessItChainsMatchesAndNamesThisPc) {
  const auto pki = testing::make_test_pki("dev-1");
  const auto other_lab = testing::make_test_pki("dev-1");
  auto request = make_renewal_request("dev-1");
  ASSERT_TRUE(request.ok());
  auto good = *testing::sign_csr(pki, request->csr_pem);
  EXPECT_TRUE(check_renewed_certificate(pki.ca_cert, good, request->key_pem, "dev-1").ok());
  EXPECT_FALSE(check_renewed_certificate(pki.ca_cert, good, request->key_pem, "dev-2").ok());
  EXPECT_FALSE(check_renewed_certificate(pki.ca_cert, good, pki.client_key, "dev-1").ok());
  auto foreign = *testing::sign_csr(other_lab, request->csr_pem);
  EXPECT_FALSE(check_renewed_certificate(pki.ca_cert, foreign, request->key_pem, "dev-1").ok());
  EXPECT_FALSE(check_renewed_certificate(pki.ca_cert, "garbage", request->key_pem, "dev-1").ok());
}

TEST(LabName, CleanedAndCut) {
  EXPECT_EQ(clean_lab_name("  Room\t4\x7f "), "Room4");
  EXPECT_EQ(clean_lab_name("a\xC2\x85"
                           "b"),
            "ab");  // C1 control
  EXPECT_EQ(clean_lab_name("\xff"), "\xEF\xBF\xBD");
  const std::string khmer = "\xE1\x9E\x80";  // one character, three bytes
  std::string many;
  for (int i = 0; i < 250; ++i) many += khmer;
  EXPECT_EQ(clean_lab_name(many).size(), 600u);
}

// Every files_status the hub got, as (share, status, error).
std::vector<proto::agent_msg::FilesStatus> file_statuses(const Connection& conn) {
  std::vector<proto::agent_msg::FilesStatus> out;
  for (const auto& r : conn.records()) {
    if (r.binary) continue;
    auto message = proto::decode_agent_message(r.data);
    if (!message) continue;
    if (auto* status = std::get_if<proto::agent_msg::FilesStatus>(&*message))
      out.push_back(*status);
  }
  return out;
}

// The hub may close while the agent is sending: that is still the hub's close,
// whether the reader or the sender notices it first.
TEST_F(HubSession, AHubCloseDuringASendEndsAsClosed) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Agent agent(pki);
    agent.setup.heartbeat = milliseconds(0);  // state reports without pause
    FakeHub hub(pki, {[](Connection& c) -> asio::awaitable<void> {
                  co_await c.wait_for("hello");
                  const std::string text = welcome_message();
                  co_await c.send_text(text);
                  co_await c.wait_for("state", std::chrono::seconds(5), 3);
                  co_await c.close();
                }});
    EXPECT_EQ(end_text(agent.run(hub.address())), "closed");
  }
}

TEST_F(HubSession, SharesAreFetchedSideBySideAndARepeatedIdIsIgnored) {
  const std::string first(32, 'a'), second(32, 'b');
  auto files_message = [](const std::string& id, const std::string& bytes) {
    return proto::encode_hub_message(
        proto::hub_msg::Files{id, "Teacher", {{"notes.txt", bytes.size(), sha256_hex(bytes)}}});
  };
  std::atomic<bool> second_started = false;
  FakeHub hub(pki, {[&](Connection& c) -> asio::awaitable<void> {
                co_await c.wait_for("hello");
                // Temporaries stay out of co_await expressions: GCC 12 frees some of them twice.
                std::vector<std::string> texts = {welcome_message(), files_message(first, "hello"),
                                                  files_message(second, "world"),
                                                  files_message(first, "other"),
                                                  files_message("not-an-id", "x")};
                co_await c.send_text(texts[0]);
                co_await c.wait_for("state");
                for (std::size_t i = 1; i < texts.size(); ++i) co_await c.send_text(texts[i]);
                co_await c.wait_for("files_status", std::chrono::seconds(5), 2);
                co_await c.close();
              }});
  // The first share waits for the second to start before it finishes.
  hub.serve_path("/share/" + first, [&](Connection& c) -> asio::awaitable<void> {
    co_await c.send_binary("hel");
    for (int i = 0; i < 5000 && !second_started; ++i) co_await c.sleep(milliseconds(1));
    co_await c.send_binary("lo");
    co_await c.close();
  });
  hub.serve_path("/share/" + second, [&](Connection& c) -> asio::awaitable<void> {
    second_started = true;
    co_await c.send_binary("world");
    co_await c.close();
  });

  Agent agent(pki);
  BlockingPool pool;
  auto fetcher = std::make_shared<ShareFetcher>();
  fetcher->tasks = agent.io.get_executor();
  fetcher->pool = &pool;
  agent.hooks = default_session_hooks(fetcher);
  auto end = agent.run(hub.address());
  EXPECT_EQ(end_text(end), "closed");
  ASSERT_TRUE(hub.wait_scripts_done(3));
  EXPECT_TRUE(second_started);

  auto statuses = file_statuses(*hub.connections().at(0));
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0], (proto::agent_msg::FilesStatus{"not-an-id", proto::ShareStatus::Failed,
                                                        "bad share id"}));
  std::set<std::string> waiting;
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(statuses[i].status, proto::ShareStatus::Waiting);
    waiting.insert(statuses[i].share_id);
  }
  EXPECT_EQ(waiting, (std::set<std::string>{first, second}));
  std::size_t share_links = 0;
  for (const auto& conn : hub.connections()) share_links += conn->path.starts_with("/share/");
  EXPECT_EQ(share_links, 2u) << "the repeated id is never fetched";
  EXPECT_EQ(testing::read_file(agent.link.staging / first / "0"), "hello");
  EXPECT_EQ(testing::read_file(agent.link.staging / second / "0"), "world");
  EXPECT_EQ(agent.state->lock()->waiting_shares.size(), 2u);
}

TEST_F(HubSession, AHubReachedByNameIsKeptReachableByItsConnectedAddress) {
  HubScript welcome_then_close = [](Connection& c) -> asio::awaitable<void> {
    co_await c.wait_for("hello");
    std::string text = welcome_message();
    co_await c.send_text(text);
    co_await c.wait_for("state");
    co_await c.close();
  };
  FakeHub hub(pki, {welcome_then_close});
  Agent agent(pki);
  EXPECT_EQ(end_text(agent.run("localhost:" + std::to_string(hub.port()))), "closed");
  EXPECT_EQ(agent.control.hub_address, asio::ip::make_address("127.0.0.1"));
}

}  // namespace
}  // namespace ostrel

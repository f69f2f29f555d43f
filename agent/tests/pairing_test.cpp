// Pairing against a fake hub on /pair that runs the hub's side of the
// exchange: the whole road from the code to the stored credentials, and each
// way the hub can fail it.
#include "hub/pairing.hpp"
#include "hub/tls_identity.hpp"
#include "system/credentials.hpp"

#include "agent_process.hpp"
#include "fake_hub.hpp"
#include "pairing_hub.hpp"
#include "scratch_dir.hpp"

#include "common/process.hpp"
#include "protocol/helpers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <fstream>

namespace ostrel {
namespace {

namespace asio = boost::asio;
namespace proto = lab::proto;
using testing::FakeHub;
using testing::run_task;
using testing::ScratchDir;
using testing::TestPki;

using testing::pair_script;
using testing::PairHubSeen;
using testing::PairPlan;

class Pairing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki(testing::make_test_pki(testing::TEST_DEVICE_ID));
  }
  static void TearDownTestSuite() { delete pki_; }

  struct Outcome {
    Result<void> result;
    std::string out;
  };
  Outcome pair(FakeHub& hub, std::string code = "123456", PairingLimits limits = {}) {
    Outcome o;
    PairingSetup setup;
    setup.code = std::move(code);
    setup.configured_hub = hub.address();
    setup.state_dir = state_;
    setup.device.id = testing::TEST_DEVICE_ID;
    setup.device.hostname = "pc-15";
    setup.print = [&o](const std::string& t) { o.out += t; };
    setup.limits = limits;
    o.result = run_task(pair_command(std::move(setup)));
    return o;
  }
  std::string read(const char* name) {
    std::ifstream in(state_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static TestPki* pki_;
  ScratchDir dir_;
  std::filesystem::path state_ = dir_ / "state";
};
TestPki* Pairing::pki_ = nullptr;

// Whether a hub link opens; the stream is dropped inside the task, while its
// runtime still runs.
bool link_opens(const std::string& address, TlsConfig tls) {
  return run_task([&]() -> asio::awaitable<bool> {
    auto ws = co_await connect_hub(address, "/agent", tls);
    co_return ws.ok();
  }());
}

TEST_F(Pairing, PairsAfterTwoWaitingRepliesAndStoresWhatTheHubSent) {
  auto seen = std::make_shared<PairHubSeen>();
  PairPlan plan;
  plan.cert_before = "issued for pc-15\n";
  FakeHub hub(*pki_, {pair_script(*pki_, plan, seen)}, false);
  auto o = pair(hub, " 123456\n");
  ASSERT_TRUE(o.result.ok()) << o.result.error().message() << "\n" << o.out;
  EXPECT_EQ(
      o.out,
      "Pairing pc-15 with the lab hub at " + hub.address() +
          "...\n"
          "Code accepted. Ask a lab admin to approve this PC under Add PCs in the console.\n"
          "Paired. This PC now appears in the lab. Restart the service: systemctl restart pelgra-ostrel\n");
  EXPECT_TRUE(seen->csr_tag_ok);
  EXPECT_EQ(seen->csr_cn, testing::TEST_DEVICE_ID);
  EXPECT_NE(seen->start_json.find(R"("type":"start","protocol":1,"device":{"id":")"),
            std::string::npos);
  EXPECT_EQ(read("lab-ca.crt"), pki_->ca_cert);
  EXPECT_TRUE(read("agent.crt").starts_with("issued for pc-15\n-----BEGIN CERTIFICATE-----"));
  EXPECT_NE(read("agent.key").find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(state_ / "last-hub"));  // the hub was configured

  // The stored credentials open the hub link.
  auto creds = read_credentials(state_);
  ASSERT_TRUE(creds.ok() && *creds);
  auto tls = tls_identity(**creds);
  ASSERT_TRUE(tls.ok()) << tls.error().text();
  FakeHub lab_hub(*pki_, {[](testing::Connection&) -> asio::awaitable<void> { co_return; }});
  EXPECT_TRUE(link_opens(lab_hub.address(), *tls));
  // The client may finish its handshake before the hub records the link.
  ASSERT_TRUE(lab_hub.wait_scripts_done(1));
  EXPECT_EQ(lab_hub.connections().at(0)->client_cn, testing::TEST_DEVICE_ID);
}

TEST_F(Pairing, PingsKeepTheWaitAlive) {
  PairPlan plan;
  plan.waiting = 1;
  plan.pings = 8;  // 800 ms of pings against a 300 ms limit
  FakeHub hub(*pki_, {pair_script(*pki_, plan, std::make_shared<PairHubSeen>())}, false);
  PairingLimits limits;
  limits.approval = std::chrono::milliseconds(300);
  auto o = pair(hub, "123456", limits);
  EXPECT_TRUE(o.result.ok()) << o.result.error().message();
}

TEST_F(Pairing, FailuresStoreNothing) {
  auto two_cas = testing::make_test_pki(testing::TEST_DEVICE_ID);
  struct Case {
    const char* what;
    PairPlan plan;
    std::string code;
    std::string error;
  };
  auto plan = [](auto change) {
    PairPlan p;
    change(p);
    return p;
  };
  PairingLimits limits;
  limits.approval = std::chrono::milliseconds(300);
  const Case cases[] = {
      {"wrong code", plan([](PairPlan& p) { p.code = "654321"; }), "123456",
       "That code is not right (or this is not your lab's hub)."},
      {"CA tag of 31 bytes", plan([](PairPlan& p) { p.short_ca_tag = true; }), "123456",
       "That code is not right (or this is not your lab's hub)."},
      {"refused at start", plan([](PairPlan& p) {
         p.first_reply = R"({"type":"refused","reason":"Pairing is closed."})";
       }),
       "123456", "Pairing is closed."},
      {"waiting at start", plan([](PairPlan& p) { p.first_reply = R"({"type":"waiting"})"; }),
       "123456", "unexpected reply from the hub: Waiting"},
      {"not a reply", plan([](PairPlan& p) { p.first_reply = R"({"type":"approve"})"; }), "123456",
       "unknown variant `approve`, expected one of `challenge`, `waiting`, `approved`, `refused` at line 1 column 17"},
      {"bad hex", plan([](PairPlan& p) {
         p.first_reply = R"({"type":"challenge","pake":"zz","ca_pem":"x","tag":"00"})";
       }),
       "123456", "bad reply from the hub"},
      {"refused after the request",
       plan([](PairPlan& p) { p.last_reply = R"({"type":"refused","reason":"No."})"; }), "123456",
       "No."},
      {"challenge again", plan([](PairPlan& p) {
         p.last_reply = R"({"type":"challenge","pake":"","ca_pem":"","tag":""})";
       }),
       "123456", "unexpected reply from the hub"},
      {"bad tag on the certificate", plan([](PairPlan& p) { p.bad_cert_tag = true; }), "123456",
       "the certificate from the hub failed its check"},
      {"silent hub", plan([](PairPlan& p) { p.silence = std::chrono::seconds(3); }), "123456",
       "the hub stopped answering"},
      {"certificate for another key", plan([](PairPlan& p) { p.foreign_cert = true; }), "123456",
       "the credentials from the hub cannot be used"},
  };
  for (const auto& c : cases) {
    FakeHub hub(*pki_, {pair_script(*pki_, c.plan, std::make_shared<PairHubSeen>())}, false);
    auto o = pair(hub, c.code, limits);
    ASSERT_FALSE(o.result.ok()) << c.what;
    EXPECT_EQ(o.result.error().message(), c.error) << c.what;
    EXPECT_FALSE(std::filesystem::exists(state_ / "agent.crt")) << c.what;
    EXPECT_EQ(o.out.find("Paired."), std::string::npos) << c.what;
  }
}

TEST_F(Pairing, MalformedCodeIsRefusedAfterTheHubIsChosenAndBeforeConnecting) {
  FakeHub hub(*pki_, {pair_script(*pki_, {}, std::make_shared<PairHubSeen>())}, false);
  for (const char* code : {"12345", "1234567", "12345a", ""}) {
    auto o = pair(hub, code);
    ASSERT_FALSE(o.result.ok());
    EXPECT_EQ(o.result.error().message(), "the pairing code is 6 digits");
    EXPECT_EQ(o.out, "Pairing pc-15 with the lab hub at " + hub.address() + "...\n");
  }
  EXPECT_EQ(hub.accepted(), 0u);
}

TEST(PairingCode, SixAsciiDigitsTrimmedOfWhiteSpace) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"123456", "123456"},
      {" 123456\n", "123456"},
      {"\t\r123456\v\f", "123456"},
      {"\u00A0123456\u3000", "123456"},  // pasted with a no-break or ideographic space
      {"12345", std::nullopt},
      {"1234567", std::nullopt},
      {"12345a", std::nullopt},
      {"123 456", std::nullopt},
      {"\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16", std::nullopt},  // full-width digits
      {"", std::nullopt},
      {"\u3000", std::nullopt},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(pairing_code(code), want) << code;
}

TEST_F(Pairing, AnAppendedCaIsStoredButNeverTrusted) {
  auto foreign = testing::make_test_pki(testing::TEST_DEVICE_ID);
  PairPlan plan;
  plan.ca_pem_after = foreign.ca_cert;
  FakeHub hub(*pki_, {pair_script(*pki_, plan, std::make_shared<PairHubSeen>())}, false);
  auto o = pair(hub);
  ASSERT_TRUE(o.result.ok()) << o.result.error().message();
  EXPECT_EQ(read("lab-ca.crt"), pki_->ca_cert + foreign.ca_cert);
  auto tls = tls_identity(**read_credentials(state_));
  ASSERT_TRUE(tls.ok());
  // A hub whose certificate comes from the appended CA is refused.
  FakeHub impostor(foreign, {[](testing::Connection&) -> asio::awaitable<void> { co_return; }});
  EXPECT_FALSE(link_opens(impostor.address(), *tls));
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// The whole program: `ostreld pair` against the hub's /pair, then the service
// joins the hub with what pairing stored.
TEST_F(Pairing, OstreldPairsAndTheServiceThenJoins) {
  FakeHub pair_hub(*pki_, {pair_script(*pki_, {}, std::make_shared<PairHubSeen>())}, false);
  const std::vector<std::string> scratch = {"--config", (dir_ / "agent.toml").string(),
                                            "--state-dir", state_.string()};
  std::vector<std::string> words = {
      "-i",    "PATH=/usr/bin:/bin", "HOME=/nonexistent", OSTRELD_PATH, "pair", "123456",
      "--hub", pair_hub.address()};
  words.insert(words.end(), scratch.begin(), scratch.end());
  auto run = lab::process::run({"env", words, std::nullopt, std::chrono::seconds(30)});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->exit_code, 0) << run->err;
  EXPECT_TRUE(run->out.starts_with("Pairing ")) << run->out;
  EXPECT_TRUE(
      run->out.ends_with("Paired. This PC now appears in the lab. Restart the service: "
                         "systemctl restart pelgra-ostrel\n"))
      << run->out;

  FakeHub lab_hub(*pki_, {[](testing::Connection& c) -> asio::awaitable<void> {
    co_await c.wait_for("hello");
  }});
  std::vector<std::string> args = {"--hub", lab_hub.address(), "--session-socket",
                                   (dir_ / "app.sock").string()};
  args.insert(args.end(), scratch.begin(), scratch.end());
  auto agent = testing::AgentProcess::start(OSTRELD_PATH, args);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(lab_hub.wait_scripts_done(1)) << agent->errors();
  const auto conns = lab_hub.connections();
  ASSERT_FALSE(conns.empty());
  EXPECT_FALSE(conns.front()->client_cn.empty());
  EXPECT_EQ(testing::message_type(conns.front()->records().at(0).data), "hello");
}

}  // namespace
}  // namespace ostrel

// ostreld run as the service, as a process: against the fake hub with a
// student app connected, and its stops on SIGINT and SIGTERM.
#include "agent_process.hpp"
#include "fake_hub.hpp"
#include "fake_student_app.hpp"
#include "scratch_dir.hpp"
#include "session_harness.hpp"

#include "system/root.hpp"

#include "protocol/helpers.hpp"
#include "protocol/hub_messages.hpp"
#include "protocol/session_messages.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

namespace asio = boost::asio;
namespace proto = lab::proto;
using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::Connection;
using testing::FakeHub;
using testing::FakeStudentApp;
using testing::ScratchDir;

struct StopSignal {
  int number;
  const char* name;
};
const StopSignal kStopSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}};

class Service : public ::testing::Test {
 protected:
  std::vector<std::string> args(const FakeHub& hub) const {
    return {"--config",    (dir_ / "agent.toml").string(), "--state-dir", state_.string(),
            "--hub",       hub.address(),                  "--session-socket", socket_.string()};
  }

  const testing::TestPki pki_ = testing::make_test_pki(testing::TEST_DEVICE_ID);
  ScratchDir dir_;
  const std::filesystem::path state_ = dir_ / "state";
  const std::filesystem::path socket_ = dir_ / "app.sock";
};

// The hub welcomes the agent and keeps the link open until the test ends.
asio::awaitable<void> welcome_and_stay(Connection& c) {
  // Temporaries stay out of co_await expressions: GCC 12 frees some of them twice.
  auto hello = co_await c.wait_for("hello");
  if (!hello) co_return;
  std::string welcome =
      proto::encode_hub_message(proto::hub_msg::Welcome{1, "Room 4", proto::now_ms()});
  co_await c.send_text(std::move(welcome));
}

// A connected app that said hello, reading until a status names `lab`.
std::optional<proto::SessionStatus> status_with_lab(const std::filesystem::path& socket,
                                                    const std::string& lab) {
  std::optional<FakeStudentApp> app;
  for (int tries = 0; tries < 2500 && !app; ++tries) {
    app = FakeStudentApp::connect(socket);
    if (!app) std::this_thread::sleep_for(2ms);
  }
  if (!app || !app->say_hello()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = app->read_until<proto::to_session::Status>(1s);
    if (status && status->status.lab == lab) return status->status;
  }
  return std::nullopt;
}

TEST_F(Service, JoinsTheHubServesAnAppAndStopsInOrder) {
  for (const auto& sig : kStopSignals) {
    SCOPED_TRACE(sig.name);
    FakeHub hub(pki_, {welcome_and_stay});
    testing::write_paired_state(state_, pki_.ca_cert, pki_.client_cert, pki_.client_key);
    auto agent = AgentProcess::start(OSTRELD_PATH, args(hub));
    ASSERT_TRUE(agent);

    // The hub sees hello, then the first state report right after welcome.
    std::shared_ptr<Connection> conn;
    ASSERT_TRUE(testing::eventually([&] {
      auto all = hub.connections();
      if (!all.empty()) conn = all.front();
      return conn && conn->records().size() >= 2;
    }, 10s)) << agent->errors();
    const auto records = conn->records();
    EXPECT_EQ(testing::message_type(records[0].data), "hello");
    EXPECT_EQ(testing::message_type(records[1].data), "state");
    EXPECT_EQ(conn->client_cn, testing::TEST_DEVICE_ID);

    // A student app sees the lab the hub named.
    auto status = status_with_lab(socket_, "Room 4");
    ASSERT_TRUE(status) << agent->errors();
    EXPECT_FALSE(status->locked);

    ASSERT_TRUE(agent->signal(sig.number));
    EXPECT_EQ(agent->wait_exit(5s), std::optional<int>(0)) << agent->errors();
    const std::string err = agent->errors();
    EXPECT_NE(err.find("paired; connecting to the lab"), std::string::npos) << err;
    EXPECT_NE(err.find("stopping"), std::string::npos) << err;
    EXPECT_EQ(hub.accepted(), 1u) << "one link, held until the stop";
  }
}

TEST_F(Service, StopWhileWaitingForPairingEndsAtOnceWithoutStopSteps) {
  for (const auto& sig : kStopSignals) {
    SCOPED_TRACE(sig.name);
    FakeHub hub(pki_, {welcome_and_stay});
    auto agent = AgentProcess::start(OSTRELD_PATH, args(hub));
    ASSERT_TRUE(agent);
    ASSERT_TRUE(agent->wait_for_error_text(
        "this PC is not paired with a lab yet; run: sudo ostreld pair <code>"))
        << agent->errors();

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent->signal(sig.number));
    // Well inside the 15 s between checks for credentials.
    EXPECT_EQ(agent->wait_exit(3s), std::optional<int>(0)) << agent->errors();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
    const std::string err = agent->errors();
    EXPECT_EQ(err.find("stopping"), std::string::npos) << err;
    EXPECT_EQ(err.find("paired; connecting"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(socket_)) << "nothing of the service was started";
    EXPECT_EQ(hub.accepted(), 0u);
  }
}

// As root with the checks on, only the installed student app, started without
// loader variables, is served; with verify_student_app = false any program is.
TEST_F(Service, StudentAppSocketAdmitsOnlyTheInstalledApp) {
  if (!running_as_root()) GTEST_SKIP() << "the agent checks the student app only as root";
  const std::filesystem::path installed = dir_ / "bin" / "pupilo";
  std::filesystem::create_directories(installed.parent_path());
  std::filesystem::copy_file(AGENT_TEST_PEER, installed);
  const std::string other = AGENT_TEST_PEER;
  const std::string refused = "refused a program on the student app socket: ";

  for (const bool verify : {true, false}) {
    SCOPED_TRACE(verify ? "checks on" : "verify_student_app = false");
    std::ofstream(dir_ / "agent.toml") << (verify ? "" : "verify_student_app = false\n");
    FakeHub hub(pki_, {welcome_and_stay});
    testing::write_paired_state(state_, pki_.ca_cert, pki_.client_cert, pki_.client_key);
    auto agent = AgentProcess::start(OSTRELD_PATH, args(hub), {"OSTREL_STUDENT_APP=" + installed.native()});
    ASSERT_TRUE(agent);
    const std::string checks =
        verify ? "checks=\"Some(\\\"" + installed.native() + "\\\")\"" : std::string("checks=None");
    ASSERT_TRUE(agent->wait_for_error_text(checks)) << agent->errors();
    ASSERT_TRUE(testing::eventually([&] { return testing::socket_listening(socket_); }, 10s));

    if (!verify) {
      auto app = testing::ChildProcess::start({other, "app", socket_.native()});
      ASSERT_TRUE(app);
      EXPECT_EQ(app->read_line(), "ready");
      EXPECT_TRUE(agent->wait_for_error_text("student app connected")) << agent->errors();
      continue;
    }

    auto app = testing::ChildProcess::start({installed.native(), "app", socket_.native()});
    ASSERT_TRUE(app);
    EXPECT_EQ(app->read_line(), "ready");
    EXPECT_TRUE(agent->wait_for_error_text("student app connected")) << agent->errors();

    struct Intruder {
      const char* name;
      std::string program;
      std::vector<std::string> env;
      std::string reason;
    };
    const Intruder intruders[] = {
        {"another program", other, {}, other + " is not the student app"},
        {"the app with LD_PRELOAD", installed.native(), {"LD_PRELOAD="},
         "the student app was started with LD_PRELOAD, which loads code from elsewhere"},
    };
    for (const Intruder& intruder : intruders) {
      SCOPED_TRACE(intruder.name);
      auto child = testing::ChildProcess::start({intruder.program, "app", socket_.native()}, intruder.env);
      ASSERT_TRUE(child);
      EXPECT_EQ(child->read_line(), "ready");
      EXPECT_EQ(child->read_line(), "closed");
      EXPECT_TRUE(agent->wait_for_error_text(refused + intruder.reason)) << agent->errors();
    }
    const std::string err = agent->errors();
    EXPECT_EQ(err.find("student app connected"), err.rfind("student app connected")) << err;
  }
}

}  // namespace
}  // namespace ostrel

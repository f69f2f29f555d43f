// ostreld run as the service, as a process: against the fake hub with a
// student app connected, and its stops on SIGINT and SIGTERM.
#include "agent_process.hpp"
#include "fake_hub.hpp"
#include "fake_student_app.hpp"
#include "scratch_dir.hpp"
#include "session_harness.hpp"

#include "system/privileges.hpp"

#include "commands/web_rules.hpp"
#include "hub/tls_identity.hpp"
#include "protocol/helpers.hpp"
#include "protocol/hub_messages.hpp"
#include "protocol/session_messages.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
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
    return {"--config",
            (dir_ / "agent.toml").string(),
            "--state-dir",
            state_.string(),
            "--hub",
            hub.address(),
            "--session-socket",
            socket_.string()};
  }

  // ostreld in a mount namespace of its own: `hosts` over /etc/hosts, the fake
  // programs in `bin` first on PATH, and the shell text `before` run first.
  std::optional<AgentProcess> start_over_hosts(const FakeHub& hub,
                                               const std::filesystem::path& hosts,
                                               const std::filesystem::path& bin,
                                               const std::string& before = "") const {
    std::string command = before + "mount --bind '" + hosts.string() + "' /etc/hosts && PATH='" +
                          bin.string() + ":/usr/bin:/bin' exec " + OSTRELD_PATH;
    for (const auto& a : args(hub)) command += " '" + a + "'";
    return AgentProcess::start("/usr/bin/unshare", {"-m", "--", "/bin/sh", "-c", command});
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
  std::string welcome = testing::welcome_message();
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
    ASSERT_TRUE(testing::eventually(
        [&] {
          auto all = hub.connections();
          if (!all.empty()) conn = all.front();
          return conn && conn->records().size() >= 2;
        },
        10s))
        << agent->errors();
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
    auto agent =
        AgentProcess::start(OSTRELD_PATH, args(hub), {"OSTREL_STUDENT_APP=" + installed.native()});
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
        {"the app with LD_PRELOAD",
         installed.native(),
         {"LD_PRELOAD="},
         "the student app was started with LD_PRELOAD, which loads code from elsewhere"},
    };
    for (const Intruder& intruder : intruders) {
      SCOPED_TRACE(intruder.name);
      auto child =
          testing::ChildProcess::start({intruder.program, "app", socket_.native()}, intruder.env);
      ASSERT_TRUE(child);
      EXPECT_EQ(child->read_line(), "ready");
      EXPECT_EQ(child->read_line(), "closed");
      EXPECT_TRUE(agent->wait_for_error_text(refused + intruder.reason)) << agent->errors();
    }
    const std::string err = agent->errors();
    EXPECT_EQ(err.find("student app connected"), err.rfind("student app connected")) << err;
  }
}

std::string command_text(std::string id, proto::Action action) {
  return proto::encode_hub_message(
      proto::hub_msg::Command{proto::Command{std::move(id), proto::now_ms(), std::move(action)}});
}

// A program in `dir`/bin that appends its arguments and input to `dir`/<name>.log.
void recording_program(const ScratchDir& dir, const std::string& name) {
  auto path = dir.write("bin/" + name, "#!/bin/sh\n{ echo \"args: $*\"; cat; echo '--'; } >> '" +
                                           (dir / (name + ".log")).string() + "'\n");
  ::chmod(path.c_str(), 0755);
}

// The agent as root in a mount namespace of its own, where a temp file is
// bind-mounted over /etc/hosts and fake nft and resolvectl come first on PATH.
TEST_F(Service, InternetAndWebsiteRulesAreLiftedAtStartAndAtStop) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rules need root";
  const std::vector<std::string> sites = {"example.org"};
  FakeHub hub(pki_, {[&](Connection& c) -> asio::awaitable<void> {
                auto hello = co_await c.wait_for("hello");
                if (!hello) co_return;
                std::vector<std::string> texts = {
                    testing::welcome_message(),
                    command_text("c-1", proto::action::BlockSites{sites}),
                    command_text("c-2", proto::action::Internet{false})};
                co_await c.send_text(texts[0]);
                co_await c.send_text(texts[1]);
                co_await c.wait_for("ack");
                co_await c.send_text(texts[2]);
                co_await c.wait_for("ack", 5s, 1);
                co_await c.wait_closed(20s);
              }});
  testing::write_paired_state(state_, pki_.ca_cert, pki_.client_cert, pki_.client_key);
  recording_program(dir_, "nft");
  recording_program(dir_, "resolvectl");
  const std::string plain = "127.0.0.1 localhost\n";
  const std::string old_block = std::string(HOSTS_START_MARKER) + "\n0.0.0.0 old.example\n" +
                                std::string(HOSTS_END_MARKER) + "\n";
  const auto hosts = dir_.write("hosts", plain + "\n" + old_block);

  auto agent = start_over_hosts(hub, hosts, dir_ / "bin");
  ASSERT_TRUE(agent);
  if (!agent->wait_for_error_text("paired; connecting", 10s)) {
    GTEST_SKIP() << "no mount namespace here: " << agent->errors();
  }
  std::shared_ptr<Connection> conn;
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto all = hub.connections();
        if (all.empty()) return false;
        conn = all.front();
        std::size_t acks = 0;
        for (const auto& r : conn->records()) acks += testing::message_type(r.data) == "ack";
        return acks >= 2;
      },
      10s))
      << agent->errors();
  for (const auto& r : conn->records()) {
    if (testing::message_type(r.data) == "ack") {
      EXPECT_NE(r.data.find("\"ok\":true"), std::string::npos) << r.data;
    }
  }
  EXPECT_EQ(testing::read_file(hosts), plain + "\n" + std::string(HOSTS_START_MARKER) + "\n" +
                                           "0.0.0.0 example.org\n:: example.org\n"
                                           "0.0.0.0 www.example.org\n:: www.example.org\n"
                                           "0.0.0.0 m.example.org\n:: m.example.org\n" +
                                           std::string(HOSTS_END_MARKER) + "\n");

  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(agent->wait_exit(10s), std::optional<int>(0)) << agent->errors();
  const std::string err = agent->errors();
  // The old block went before the first link; the teacher's went at the stop.
  const auto unblocked = err.find("websites blocked by an earlier lesson unblocked");
  ASSERT_NE(unblocked, std::string::npos) << err;
  EXPECT_LT(unblocked, err.find("joined lab")) << err;
  EXPECT_GT(err.rfind("websites blocked by an earlier lesson unblocked"), err.find("stopping"))
      << err;
  EXPECT_EQ(testing::read_file(hosts), plain);
  const std::string removal = "args: -f -\n" + internet_on_text() + "--\n";
  EXPECT_EQ(testing::read_file(dir_ / "nft.log"),
            removal + "args: -f -\n" + internet_off_text(asio::ip::make_address("127.0.0.1")) +
                "--\n" + removal);
  std::string flushes;
  for (int i = 0; i < 3; ++i) flushes += "args: flush-caches\n--\n";  // start, block, stop
  EXPECT_EQ(testing::read_file(dir_ / "resolvectl.log"), flushes);
}

// An unpaired PC (say after `unpair`) does not keep a block or a rule that a
// crash left until it is paired again: they go while it waits for pairing,
// and once paired they are not cleared a second time.
TEST_F(Service, AnUnpairedAgentLiftsRulesLeftByAnEarlierRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rules need root";
  FakeHub hub(pki_, {welcome_and_stay});
  recording_program(dir_, "nft");
  recording_program(dir_, "resolvectl");
  const std::string plain = "127.0.0.1 localhost\n";
  const auto hosts =
      dir_.write("hosts", plain + "\n" + std::string(HOSTS_START_MARKER) +
                              "\n0.0.0.0 old.example\n" + std::string(HOSTS_END_MARKER) + "\n");

  auto agent = start_over_hosts(hub, hosts, dir_ / "bin");
  ASSERT_TRUE(agent);
  if (!agent->wait_for_error_text("this PC is not paired with a lab yet", 10s)) {
    GTEST_SKIP() << "no mount namespace here: " << agent->errors();
  }
  const std::string unblocked = "websites blocked by an earlier lesson unblocked";
  ASSERT_TRUE(agent->wait_for_error_text(unblocked)) << agent->errors();
  EXPECT_EQ(testing::read_file(hosts), plain);
  const std::string removal = "args: -f -\n" + internet_on_text() + "--\n";
  EXPECT_EQ(testing::read_file(dir_ / "nft.log"), removal);
  EXPECT_EQ(agent->errors().find("paired; connecting"), std::string::npos) << agent->errors();

  // Paired now: the agent finds the credentials at its next check, 15 s on.
  testing::write_paired_state(state_, pki_.ca_cert, pki_.client_cert, pki_.client_key);
  ASSERT_TRUE(agent->wait_for_error_text("joined lab", 30s)) << agent->errors();
  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_EQ(agent->wait_exit(10s), std::optional<int>(0)) << agent->errors();
  const std::string err = agent->errors();
  EXPECT_EQ(err.find(unblocked), err.rfind(unblocked)) << err;
  EXPECT_EQ(testing::read_file(dir_ / "nft.log"), removal + removal) << "at the start and the stop";
  EXPECT_EQ(testing::read_file(dir_ / "resolvectl.log"), "args: flush-caches\n--\n");
}

// The watchdog starts the program the socket admits: the one that
// OSTREL_STUDENT_APP names, not the default.
TEST_F(Service, WatchdogStartsTheStudentAppTheSettingNames) {
  const auto app = dir_.write("bin/pupilo", "#!/bin/sh\n");
  ::chmod(app.c_str(), 0755);
  const auto calls = dir_ / "systemd-run.calls";
  auto run = dir_.write("bin/systemd-run", "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\n");
  ::chmod(run.c_str(), 0755);
  auto loginctl = dir_.write(
      "bin/loginctl",
      "#!/bin/sh\nif [ \"$1\" = list-sessions ]; then echo '2 1000 anna seat0'; exit 0; fi\n"
      "printf 'Type=x11\\nClass=user\\nRemote=no\\nActive=yes\\nDesktop=KDE\\n'\n");
  ::chmod(loginctl.c_str(), 0755);
  FakeHub hub(pki_, {welcome_and_stay});
  testing::write_paired_state(state_, pki_.ca_cert, pki_.client_cert, pki_.client_key);

  std::vector<std::string> words = {"PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin",
                                    "OSTREL_STUDENT_APP=" + app.string(), OSTRELD_PATH};
  for (auto& a : args(hub)) words.push_back(std::move(a));
  auto agent = AgentProcess::start("/usr/bin/env", words);
  ASSERT_TRUE(agent);
  // No app of anna's connects: 15 s after the first check it is started.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(calls); }, 40s))
      << agent->errors();
  EXPECT_TRUE(agent->wait_for_error_text("student app was not running; started it user=anna"))
      << agent->errors();
  EXPECT_EQ(
      testing::read_file(calls),
      "--user --machine anna@.host --unit pelgra-pupilo --collect --quiet " + app.string() + "\n");
}

// A fake `name` in `dir`/bin that notes in `dir`/calls.log when each of its
// runs begins and ends; run number `hold_at` waits until `dir`/release exists.
// pacman answers its -Q as an installed agent package's would.
void noting_program(const ScratchDir& dir, const std::string& name, int hold_at) {
  const std::string d = dir.path().string();
  auto path = dir.write("bin/" + name,
                        "#!/bin/sh\n"
                        "n=$(( $(cat '" +
                            d + "/" + name +
                            ".runs' 2>/dev/null || echo 0) + 1 ))\n"
                            "echo $n > '" +
                            d + "/" + name +
                            ".runs'\n"
                            "echo \"" +
                            name + " $n begins\" >> '" + d +
                            "/calls.log'\n"
                            "if [ $n = " +
                            std::to_string(hold_at) +
                            " ]; then\n"
                            "  touch '" +
                            d +
                            "/held'\n"
                            "  while [ ! -e '" +
                            d +
                            "/release' ]; do sleep 0.01; done\n"
                            "fi\n"
                            "[ " +
                            name +
                            " = pacman ] && echo 'pelgra-ostrel 0.1.10-1'\n"
                            "cat > /dev/null\n"
                            "echo \"" +
                            name + " $n ends\" >> '" + d + "/calls.log'\n");
  ::chmod(path.c_str(), 0755);
}

// How often the agent's main thread has gone to sleep. Woken by a signal, it
// sleeps again once it has done all that the signal set off.
std::optional<long> agent_thread_sleeps(pid_t pid) {
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    if (testing::read_file(task.path() / "comm") != "agent\n") continue;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    }
  }
  return std::nullopt;
}

// A stop that comes while the start-up waits for a blocking job takes effect
// once that job is over; then the service only stops: its clean-up never runs
// beside another, and nothing more of the start-up follows.
TEST_F(Service, StopDuringAStartUpJobWaitsForItThenOnlyStops) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rules need root";
  struct Case {
    const char* name;
    const char* held;  // the program whose run the stop comes in
    int held_run;
    bool server_started;  // the student app socket, before the stop
    bool cleaned_at_start;
    std::string calls;
  };
  const Case cases[] = {
      {"the start-up clean-up", "nft", 1, true, true,
       "nft 1 begins\nnft 1 ends\nnft 2 begins\nnft 2 ends\n"},
      // The first run is the device's description, before the service starts;
      // pacman is laid over /usr/bin, where the agent runs it from.
      {"the package check", "pacman", 2, false, false,
       "pacman 1 begins\npacman 1 ends\npacman 2 begins\npacman 2 ends\n"
       "nft 1 begins\nnft 1 ends\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    FakeHub hub(pki_, {welcome_and_stay});
    testing::write_paired_state(state_, pki_.ca_cert, pki_.client_cert, pki_.client_key);
    noting_program(dir, "nft", c.held == std::string("nft") ? c.held_run : 0);
    recording_program(dir, "resolvectl");
    const bool overlay = c.held == std::string("pacman");
    if (overlay) noting_program(dir, "pacman", c.held_run);
    const std::string plain = "127.0.0.1 localhost\n";
    const auto hosts =
        dir.write("hosts", plain + std::string(HOSTS_START_MARKER) + "\n0.0.0.0 old.example\n" +
                               std::string(HOSTS_END_MARKER) + "\n");

    const std::string overlay_bin =
        overlay ? "mount -t overlay overlay -o lowerdir=" + (dir / "bin").string() +
                      ":/usr/bin /usr/bin && "
                : "";
    auto agent = start_over_hosts(hub, hosts, dir / "bin", overlay_bin);
    ASSERT_TRUE(agent);
    if (!agent->wait_for_error_text("paired; connecting", 10s)) {
      GTEST_SKIP() << "no mount namespace or overlay here: " << agent->errors();
    }
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir / "held"); }, 10s))
        << agent->errors();
    if (c.server_started) {
      ASSERT_TRUE(agent->wait_for_error_text("waiting for the student app")) << agent->errors();
    }

    const auto sleeps = agent_thread_sleeps(agent->pid());
    ASSERT_TRUE(sleeps);
    ASSERT_TRUE(agent->signal(SIGINT));
    EXPECT_TRUE(
        testing::eventually([&] { return agent_thread_sleeps(agent->pid()) > sleeps; }, 10s))
        << "the agent never dealt with the stop";
    dir.write("release", "");

    EXPECT_EQ(agent->wait_exit(10s), std::optional<int>(0)) << agent->errors();
    const std::string err = agent->errors();
    EXPECT_EQ(testing::read_file(dir / "calls.log"), c.calls) << err;
    const auto stopping = err.find("stopping");
    ASSERT_NE(stopping, std::string::npos) << err;
    const auto unblocked = err.find("websites blocked by an earlier lesson unblocked");
    ASSERT_NE(unblocked, std::string::npos) << err;
    EXPECT_EQ(unblocked, err.rfind("websites blocked by an earlier lesson unblocked")) << err;
    EXPECT_EQ(unblocked < stopping, c.cleaned_at_start) << err;
    EXPECT_EQ(err.find("waiting for the student app") != std::string::npos, c.server_started)
        << err;
    EXPECT_EQ(err.find("waiting for the student app", stopping), std::string::npos) << err;
    EXPECT_EQ(hub.accepted(), 0u);
    EXPECT_EQ(testing::read_file(hosts), plain);
  }
}

// A share from the hub reaches a student app byte for byte, and the hub
// hears that it was delivered.
TEST_F(Service, ASharedFileTravelsFromTheHubToTheApp) {
  const std::string share_id(32, 'c');
  const std::string bytes = std::string(600'000, 'q') + "end";
  FakeHub hub(pki_, {[&](Connection& c) -> asio::awaitable<void> {
                auto hello = co_await c.wait_for("hello");
                if (!hello) co_return;
                std::vector<std::string> texts = {
                    testing::welcome_message(),
                    proto::encode_hub_message(proto::hub_msg::Files{
                        share_id, "Ms Teacher", {{"notes.txt", bytes.size(), sha256_hex(bytes)}}})};
                co_await c.send_text(texts[0]);
                co_await c.wait_for("state");
                co_await c.send_text(texts[1]);
                co_await c.wait_closed(20s);
              }});
  hub.serve_path("/share/", [&](Connection& c) -> asio::awaitable<void> {
    co_await c.send_binary(bytes.substr(0, 1000));
    std::string rest = bytes.substr(1000);
    co_await c.send_binary(rest);
    co_await c.close();
  });
  testing::write_paired_state(state_, pki_.ca_cert, pki_.client_cert, pki_.client_key);
  auto agent = AgentProcess::start(OSTRELD_PATH, args(hub));
  ASSERT_TRUE(agent);

  std::optional<FakeStudentApp> app;
  ASSERT_TRUE(testing::eventually(
      [&] {
        app = FakeStudentApp::connect(socket_);
        return app.has_value();
      },
      10s));
  testing::HelloFlags flags;
  flags.files = true;
  ASSERT_TRUE(app->say_hello(flags));
  auto offer = app->read_until<proto::to_session::Files>(10s);
  ASSERT_TRUE(offer) << agent->errors();
  EXPECT_EQ(offer->share_id, share_id);
  EXPECT_EQ(offer->from, "Ms Teacher");
  ASSERT_EQ(offer->files.size(), 1u);
  std::string received;
  while (received.size() < bytes.size()) {
    auto frame = app->read_frame(5s);
    ASSERT_TRUE(frame) << agent->errors();
    if (frame->kind != proto::FrameKind::FilePiece) continue;
    received += frame->payload.substr(2);
  }
  EXPECT_TRUE(received == bytes);
  ASSERT_TRUE(app->send_message(proto::from_session::FilesSaved{share_id, std::nullopt}));

  std::shared_ptr<Connection> conn = hub.connections().front();
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (const auto& r : conn->records()) {
          if (testing::message_type(r.data) == "files_status") return true;
        }
        return false;
      },
      10s))
      << agent->errors();
  std::string status;
  for (const auto& r : conn->records()) {
    if (testing::message_type(r.data) == "files_status") status = r.data;
  }
  EXPECT_NE(status.find("\"status\":\"delivered\""), std::string::npos) << status;
  EXPECT_TRUE(testing::eventually([&] {
    return !std::filesystem::exists(state_ / "received" / share_id);
  })) << "the staging folder goes once the app has the files";
}

}  // namespace
}  // namespace ostrel

// Discovery for real: inside a network namespace of its own (a veth pair with
// multicast on), Debian's python3-zeroconf announces hubs, and the agent
// finds them with `ostreld find`, pairs with `ostreld pair` and joins its hub
// from the run loop. The outer test runs this binary again under
// `unshare -n` with LAB_TEST_NETNS_15 set; only then do the inner tests run.
#include "hub/discovery.hpp"
#include "hub/tls_identity.hpp"

#include "agent_process.hpp"
#include "fake_hub.hpp"
#include "pairing_hub.hpp"
#include "scratch_dir.hpp"
#include "session_harness.hpp"

#include "common/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace ostrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeHub;
using testing::ScratchDir;

constexpr const char* INSIDE = "LAB_TEST_NETNS_15";

TEST(LanDiscovery, InANetworkNamespace) {
  if (std::getenv(INSIDE)) GTEST_SKIP() << "this is the inner run";
  auto probe = lab::process::run({"unshare", {"-n", "true"}, std::nullopt, 10s});
  if (!probe || !probe->success()) GTEST_SKIP() << "unshare -n is refused here (needs root)";
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto run = lab::process::run({"env",
                                {std::string(INSIDE) + "=1", "unshare", "-n", self,
                                 "--gtest_filter=LanInside.*", "--gtest_color=no"},
                                std::nullopt,
                                120s});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
  EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out << run->err;
}

// Runs a command inside the namespace; false with its output on failure.
void sh(const std::string& command) {
  auto r = lab::process::run({"sh", {"-c", command}, std::nullopt, 10s});
  ASSERT_TRUE(r && r->success()) << command << ": " << (r ? r->err : r.error().message);
}

// The python announcer, killed at the end of its scope.
class Announcer {
 public:
  Announcer(const ScratchDir& dir, const std::string& hubs_json)
      : ready_(dir / "announced"), gone_(dir / "announced.gone") {
    std::filesystem::remove(ready_);
    std::filesystem::remove(gone_);
    auto pid = lab::process::start(
        {"/usr/bin/python3",
         {ANNOUNCE_HUBS, "10.15.0.1", ready_.string(), hubs_json, "10.15.0.2"}});
    if (pid) pid_ = *pid;
    ready_ok_ = testing::eventually([&] { return std::filesystem::exists(ready_); }, 20s);
  }
  // Returns once the hubs no longer answer, so that the next announcer's are the only ones.
  ~Announcer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    testing::eventually([&] { return std::filesystem::exists(gone_); }, 10s);
  }
  bool ready() const { return pid_ > 0 && ready_ok_; }

 private:
  std::filesystem::path ready_, gone_;
  pid_t pid_ = -1;
  bool ready_ok_ = false;
};

struct Run {
  int status = -1;
  std::string out, err;
};

Run ostreld(const ScratchDir& dir, std::vector<std::string> args) {
  std::vector<std::string> words = {"-i", "PATH=/usr/bin:/bin", "HOME=/nonexistent", OSTRELD_PATH};
  words.insert(words.end(), args.begin(), args.end());
  words.insert(words.end(), {"--config", (dir / "agent.toml").string(), "--state-dir",
                             (dir / "state").string()});
  auto r = lab::process::run({"env", words, std::nullopt, 60s});
  if (!r) return {};
  return {r->exit_code, r->out, r->err};
}

// A run whose standard output came through a pipe, with the time each line
// arrived: what the program does between two lines is timed without its
// start-up, which takes seconds on a busy machine.
struct TimedRun : Run {
  std::chrono::steady_clock::time_point started;
  std::vector<std::chrono::steady_clock::time_point> lines;
};

// ostreld as `ostreld()` runs it, killed at the same time limit. The process
// runner hands output over only at the end, so this one reads the pipes itself.
TimedRun ostreld_timed(const ScratchDir& dir, std::vector<std::string> args) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> words = {OSTRELD_PATH};
  words.insert(words.end(), args.begin(), args.end());
  words.insert(words.end(), {"--config", (dir / "agent.toml").string(), "--state-dir",
                             (dir / "state").string()});
  std::vector<std::string> vars = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  TimedRun run;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none, pipe;
  ::sigemptyset(&none);
  ::sigemptyset(&pipe);
  ::sigaddset(&pipe, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &pipe);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  run.started = Clock::now();
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    run.err = std::strerror(spawned);
    return run;
  }

  // Both pipes close when it exits.
  const auto deadline = run.started + 60s;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&run.out, &run.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) break;
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    const auto now = Clock::now();
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      texts[i]->append(buf, static_cast<std::size_t>(n));
      if (i == 0) {
        const auto ends = static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
        run.lines.insert(run.lines.end(), ends, now);
      }
    }
  }
  // Still open: the time is up (or poll failed), and it is stopped.
  const bool killed = fds[0].fd >= 0 || fds[1].fd >= 0;
  if (killed) ::kill(pid, SIGKILL);
  for (const auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed)
    run.err += "\n(killed at its time limit)";
  else if (WIFEXITED(status))
    run.status = WEXITSTATUS(status);
  return run;
}

TEST(LanInside, FindPairAndJoinByMdns) {
  if (!std::getenv(INSIDE)) GTEST_SKIP() << "runs only inside its network namespace";
  sh("ip link set lo up && ip link add veth15a type veth peer name veth15b && "
     "ip addr add 10.15.0.1/24 dev veth15a && ip addr add 10.15.0.2/24 dev veth15b && "
     "ip link set veth15a multicast on up && ip link set veth15b multicast on up");
  ScratchDir dir;
  const auto pki = testing::make_test_pki(testing::TEST_DEVICE_ID);

  // find: a name holding a dot, keys in capitals, v of +1 and 2, the same
  // instance announced twice with another address.
  {
    Announcer hubs(dir, R"([
      {"name": "Room.1", "server": "hub-a15.local.", "port": 7401, "addresses": ["10.15.0.1"],
       "txt": {"LAB": "Room 1", "CA": "ABCD", "V": "+1"}, "again": ["192.168.15.7"]},
      {"name": "Lab B", "server": "hub-b15.local.", "port": 7402, "addresses": ["10.15.0.1"],
       "txt": {"lab": "B", "v": "2"}},
      {"name": "Lab C", "server": "hub-c15.local.", "port": 7403, "addresses": ["10.15.0.1"],
       "txt": {"v": "1"}}])");
    ASSERT_TRUE(hubs.ready());
    auto found = ostreld_timed(dir, {"find"});
    EXPECT_EQ(found.status, 0) << found.err;
    // Both addresses of Room.1 have rank 0: they keep the order they came in.
    const std::string head =
        "Looking for lab hubs on this network...\n"
        "Lab B  10.15.0.1:7402  (different version)\n"
        "Lab C  10.15.0.1:7403\n";
    EXPECT_TRUE(found.out == head + "Room.1  10.15.0.1:7401, 192.168.15.7:7401\n" ||
                found.out == head + "Room.1  192.168.15.7:7401, 10.15.0.1:7401\n")
        << found.out << found.err;
    // The search's window is 4 s, and a search that waits out a second window takes 8 s
    // or more. The search runs from the first line to the report, but the report follows that
    // line by 4 s and a fraction of a millisecond, and the line may reach us late on a busy
    // machine: the lower bound is counted from the start instead.
    EXPECT_GE(found.lines.size(), 2u);
    if (found.lines.size() >= 2) {
      EXPECT_GE(found.lines[1] - found.started, 4s);
      EXPECT_LT(found.lines[1] - found.lines[0], 7500ms);
    }

    // Two labs of version 1: pairing names both and stops.
    auto several = ostreld(dir, {"pair", "123456"});
    EXPECT_EQ(several.status, 1);
    // One line per hub.
    const auto listed =
        several.err.find("Error: Several labs answered:\n  Lab C  10.15.0.1:7403\n  Room.1  ");
    EXPECT_NE(listed, std::string::npos) << several.err;
    EXPECT_NE(several.err.find("\nPick one: ostreld pair <code> --hub <address>\n", listed),
              std::string::npos)
        << several.err;
  }

  // pair: the one hub on the LAN, reached at its announced address.
  {
    FakeHub pair_hub(pki, {testing::pair_script(pki, {}, std::make_shared<testing::PairHubSeen>())},
                     false);
    const auto json = fmt::format(R"([{{"name": "Pair Hub", "server": "hub-p15.local.", "port": {},
        "addresses": ["127.0.0.1"], "txt": {{"v": "1"}}}}])",
                                  pair_hub.port());
    Announcer hubs(dir, json);
    ASSERT_TRUE(hubs.ready());
    auto paired = ostreld(dir, {"pair", "123456"});
    EXPECT_EQ(paired.status, 0) << paired.err;
    EXPECT_TRUE(paired.out.starts_with(
        "Looking for lab hubs on this network...\nFound Pair Hub at " + pair_hub.address() + ".\n"))
        << paired.out;
    std::ifstream last(dir / "state" / "last-hub");
    std::string remembered((std::istreambuf_iterator<char>(last)), {});
    EXPECT_EQ(remembered, pair_hub.address());
  }

  // The service: no hub configured, nothing remembered; the run loop finds
  // this lab's hub by its CA fingerprint and joins it.
  {
    std::filesystem::remove(dir / "state" / "last-hub");
    auto hello = std::make_shared<std::atomic<bool>>(false);
    FakeHub lab_hub(pki, {[hello](testing::Connection& c) -> asio::awaitable<void> {
                      if (co_await c.wait_for("hello")) *hello = true;
                    }});
    const auto fingerprint = sha256_hex(*parse_certificate(pki.ca_cert));
    const auto json = fmt::format(R"([
      {{"name": "Other Lab", "server": "hub-o15.local.", "port": 9, "addresses": ["127.0.0.1"],
        "txt": {{"v": "1", "ca": "ffff"}}}},
      {{"name": "Our Lab", "server": "hub-l15.local.", "port": {}, "addresses": ["127.0.0.1"],
        "txt": {{"v": "1", "ca": "{}"}}}}])",
                                  lab_hub.port(), fingerprint.substr(0, 16));
    Announcer hubs(dir, json);
    ASSERT_TRUE(hubs.ready());
    auto agent = testing::AgentProcess::start(
        OSTRELD_PATH, {"--config", (dir / "agent.toml").string(), "--state-dir",
                       (dir / "state").string(), "--session-socket", (dir / "app.sock").string()});
    ASSERT_TRUE(agent);
    // Discovery's reachability probes also connect to the hub (and end there),
    // so the hub's first finished link is not yet the agent's session.
    EXPECT_TRUE(agent->wait_for_error_text(
        "looking for this lab's hub candidates=" + lab_hub.address() + "\n", 20s))
        << agent->errors();
    EXPECT_TRUE(testing::eventually([&] { return hello->load(); }, 20s)) << agent->errors();
  }
}

}  // namespace
}  // namespace ostrel

#include "service/run_loop.hpp"
#include "hub/discovery.hpp"

#include "fake_hub.hpp"
#include "hub/last_hub.hpp"
#include "scratch_dir.hpp"
#include "session_harness.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace ostrel {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

TEST(Backoff, DoublesToTheCapWithWallClockJitter) {
  Backoff backoff;
  std::vector<long> waits;
  waits.reserve(6);
  for (int i = 0; i < 6; ++i) waits.push_back(next_backoff_wait(backoff, 1'000'000 + 250).count());
  EXPECT_EQ(waits, (std::vector<long>{1250, 2250, 4250, 8250, 8250, 8250}));
}

// The hub loop with a fake session runner and a recorded clock.
struct LoopRun {
  std::vector<std::string> addresses;
  std::vector<long> sleeps;
};

struct Done {};

LoopRun run_loop_with(std::vector<Result<SessionEnd>> ends, std::vector<bool> joined,
                      std::optional<std::string> configured, std::optional<std::string> preferred,
                      std::function<asio::awaitable<std::vector<std::string>>()> discover = {}) {
  LoopRun run;
  std::size_t n = 0;
  HubLoopParts parts;
  parts.configured_hub = std::move(configured);
  parts.preferred = std::move(preferred);
  parts.discover = std::move(discover);
  parts.run_session = [&](const std::string& address) -> asio::awaitable<Result<SessionEnd>> {
    if (n >= ends.size()) throw Done{};  // the script is over: leave the loop
    run.addresses.push_back(address);
    co_return std::move(ends[n]);
  };
  parts.take_joined = [&] { return joined[n++]; };
  parts.renewed = [](const LabCredentials&) -> Result<void> { return {}; };
  parts.clock.wall_ms = [] { return std::uint64_t{7}; };
  parts.clock.sleep = [&](milliseconds d) -> asio::awaitable<void> {
    run.sleeps.push_back(d.count());
    co_return;
  };
  try {
    testing::run_task([&]() -> asio::awaitable<int> {
      co_await hub_loop(parts);
      co_return 0;
    }());
  } catch (const Done&) {
  }
  return run;
}

Result<SessionEnd> failed() { return lab::fail(Error("boom")); }

TEST(HubLoop, ErrorsBackOffClosedResetsAndJoinedAddressComesBack) {
  std::vector<Result<SessionEnd>> ends;
  ends.push_back(failed());                                      // before welcome: 1 s
  ends.push_back(failed());                                      // 2 s
  ends.push_back(Result<SessionEnd>(session_end::NoWelcome{}));  // 4 s, no reset
  ends.push_back(failed());                                   // joined, then failed: again at once
  ends.push_back(Result<SessionEnd>(session_end::Closed{}));  // reset to 1 s
  ends.push_back(failed());
  auto run = run_loop_with(std::move(ends), {false, false, false, true, true, false},
                           "hub.lab:7401", "hub.lab:7401");
  // After the closed wait the delay has doubled again: the last error waits 2 s.
  EXPECT_EQ(run.sleeps, (std::vector<long>{1007, 2007, 4007, 1007, 2007}));
  EXPECT_EQ(run.addresses.size(), 6u);
  for (const auto& a : run.addresses) EXPECT_EQ(a, "hub.lab:7401");
}

TEST(StudentAppChecks, OnlyAsRootWithVerifyOnAndTheAppInstalled) {
  const std::filesystem::path app = "/usr/bin/pupilo";
  EXPECT_EQ(expected_student_app(app, true, true), app);
  EXPECT_EQ(expected_student_app(app, false, true), std::nullopt);
  EXPECT_EQ(expected_student_app(app, true, false), std::nullopt);
  EXPECT_EQ(expected_student_app(std::nullopt, true, true), std::nullopt);

  struct Case {
    const char* status;
    bool root;
  };
  const Case cases[] = {
      {"Name:\tostreld\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n", true},
      // The effective id counts, not the real one.
      {"Uid:\t1000\t0\t1000\t1000\n", true},
      {"Uid:\t0\t1000\t0\t0\n", false},
      {"Uid:   0   00   0   0", false},
      {"Uid:\t0\n", false},
      {"Name:\tx\n", false},
      {"", false},
      // Only the first Uid line.
      {"Uid:\t5\t5\t5\t5\nUid:\t0\t0\t0\t0\n", false},
  };
  testing::ScratchDir dir;
  for (const Case& c : cases)
    EXPECT_EQ(running_as_root(dir.write("status", c.status)), c.root) << c.status;
  EXPECT_FALSE(running_as_root("/nonexistent/status"));
  EXPECT_EQ(running_as_root(), ::geteuid() == 0);
}

TEST(LastHub, RememberedAddressReadsBackAndAFailureNamesTheSystemError) {
  testing::ScratchDir dir;
  remember_hub(dir.path(), "192.168.1.10:7401");
  EXPECT_EQ(last_hub(dir.path()), "192.168.1.10:7401");

  testing::LogCapture log;
  remember_hub(dir.path() / "missing", "192.168.1.10:7401");
  EXPECT_EQ(
      log.count("could not remember the hub address: writing " +
                (dir.path() / "missing" / "last-hub").native() + ": No such file or directory"),
      1u)
      << log.text();
}

// Searches that answer with the given lists in turn, then end the run.
std::function<asio::awaitable<std::vector<std::string>>()> searches(
    std::vector<std::vector<std::string>> answers, int& calls) {
  return [answers = std::move(answers), &calls]() -> asio::awaitable<std::vector<std::string>> {
    if (calls >= static_cast<int>(answers.size())) throw Done{};
    co_return answers[calls++];
  };
}

TEST(HubLoop, RefillsFromTheLanWithThePreferredAddressFirst) {
  int calls = 0;
  std::vector<Result<SessionEnd>> ends;
  ends.reserve(4);
  for (int i = 0; i < 4; ++i) ends.push_back(failed());
  auto run =
      run_loop_with(std::move(ends), {false, false, false, false}, std::nullopt, "10.0.0.9:7401",
                    searches({{"10.0.0.5:7401", "10.0.0.9:7401"}, {}}, calls));
  // The remembered address first, before any search; then each refill puts
  // it first, even when the search did not find it.
  EXPECT_EQ(run.addresses, (std::vector<std::string>{"10.0.0.9:7401", "10.0.0.9:7401",
                                                     "10.0.0.5:7401", "10.0.0.9:7401"}));
  EXPECT_EQ(run.sleeps, (std::vector<long>{1007, 2007, 4007}));
  EXPECT_EQ(calls, 2);

  // Nothing found and nothing preferred: back off and search again.
  calls = 0;
  run = run_loop_with({}, {}, std::nullopt, std::nullopt, searches({{}, {}}, calls));
  EXPECT_EQ(run.sleeps, (std::vector<long>{1007, 2007}));
  EXPECT_TRUE(run.addresses.empty());

  // A configured hub: no search at all.
  calls = 0;
  std::vector<Result<SessionEnd>> one;
  one.push_back(failed());
  one.push_back(failed());
  run = run_loop_with(std::move(one), {false, false}, "hub.lab:7401", "hub.lab:7401",
                      searches({}, calls));
  EXPECT_EQ(calls, 0);
}

TEST(HubLoop, OnlyThisLabsVersionOneHubsAreTried) {
  auto hub = [](const char* ca, std::optional<std::uint16_t> v) {
    return DiscoveredHub{ca, "", ca, v, {}};
  };
  const std::string fingerprint = "abcdef0123";
  auto kept = hubs_of_lab({hub("abc", 1), hub("abcdef0123", 1), hub("", 1), hub("abd", 1),
                           hub("abc", 2), hub("abc", std::nullopt), hub("abcdef01234", 1)},
                          fingerprint);
  std::vector<std::string> names;
  names.reserve(kept.size());
  for (const auto& h : kept) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"abc", "abcdef0123"}));
}

}  // namespace
}  // namespace ostrel

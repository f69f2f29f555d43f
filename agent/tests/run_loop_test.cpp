#include "service/run_loop.hpp"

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
  for (int i = 0; i < 6; ++i) waits.push_back(next_backoff_wait(backoff, 1'000'000 + 250).count());
  EXPECT_EQ(waits, (std::vector<long>{1250, 2250, 4250, 8250, 8250, 8250}));
}

// The hub loop with a fake session runner and a recorded clock.
struct LoopRun {
  std::vector<std::string> addresses;
  std::vector<long> sleeps;
};

LoopRun run_loop_with(std::vector<Result<SessionEnd>> ends, std::vector<bool> joined,
                      std::optional<std::string> configured, std::optional<std::string> preferred) {
  LoopRun run;
  std::size_t n = 0;
  HubLoopParts parts;
  parts.configured_hub = configured;
  parts.preferred = preferred;
  struct Done {};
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
  ends.push_back(failed());                       // before welcome: 1 s
  ends.push_back(failed());                       // 2 s
  ends.push_back(Result<SessionEnd>(session_end::NoWelcome{}));  // 4 s, no reset
  ends.push_back(failed());                       // joined, then failed: again at once
  ends.push_back(Result<SessionEnd>(session_end::Closed{}));     // reset to 1 s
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
  for (const Case& c : cases) EXPECT_EQ(effective_uid_is_root(c.status), c.root) << c.status;
  EXPECT_FALSE(running_as_root("/nonexistent/status"));
  EXPECT_EQ(running_as_root(), ::geteuid() == 0);
}

TEST(LastHub, RememberedAddressReadsBackAndAFailureNamesTheSystemError) {
  testing::ScratchDir dir;
  remember_hub(dir.path(), "192.168.1.10:7401");
  EXPECT_EQ(last_hub(dir.path()), "192.168.1.10:7401");

  testing::LogCapture log;
  remember_hub(dir.path() / "missing", "192.168.1.10:7401");
  EXPECT_EQ(log.count("could not remember the hub address: writing " + (dir.path() / "missing" / "last-hub").native() +
                      ": No such file or directory"),
            1u)
      << log.text();
}

}  // namespace
}  // namespace ostrel

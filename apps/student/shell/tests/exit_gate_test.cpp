#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "shell/exit_gate.hpp"

namespace pupilo::shell {
namespace {

TEST(ExitGate, OnlyARestartGetsThrough) {
  struct Case {
    std::optional<int> code;
    ExitGate::Outcome outcome;
  } cases[] = {
      {std::nullopt, ExitGate::Outcome::Prevented},  // the last window closed
      {0, ExitGate::Outcome::Prevented},
      {1, ExitGate::Outcome::Prevented},
      {-1, ExitGate::Outcome::Prevented},
      {kRestartCode - 1, ExitGate::Outcome::Prevented},
      {kRestartCode, ExitGate::Outcome::Restarted},
  };
  for (const auto& c : cases) {
    int restarts = 0;
    std::vector<int> quits;
    std::vector<std::optional<int>> seen;
    ExitGate gate(
        [&](ExitRequest& r) {
          seen.push_back(r.code);
          refuse_all_but_restart(r);
        },
        [&] { ++restarts; }, [&](int code) { quits.push_back(code); });
    EXPECT_EQ(gate.request(c.code), c.outcome);
    EXPECT_EQ(seen, std::vector<std::optional<int>>{c.code});
    EXPECT_EQ(restarts, c.code == kRestartCode ? 1 : 0);
    EXPECT_TRUE(quits.empty());
  }
  EXPECT_EQ(kRestartCode, 2147483647);
}

TEST(ExitGate, WithoutAVetoTheLoopEndsWithTheCode) {
  std::vector<int> quits;
  ExitGate gate([](ExitRequest&) {}, [] {}, [&](int code) { quits.push_back(code); });
  EXPECT_EQ(gate.request(3), ExitGate::Outcome::Quit);
  EXPECT_EQ(gate.request(std::nullopt), ExitGate::Outcome::Quit);
  EXPECT_EQ(quits, (std::vector<int>{3, 0}));
}

}  // namespace
}  // namespace pupilo::shell

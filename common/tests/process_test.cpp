#include "common/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using lab::process::Command;
using lab::process::ErrorKind;
using namespace std::chrono_literals;

// A scratch folder holding small fake programs.
class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/process_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string program(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  fs::path dir_;
};

TEST_F(Process, CapturesBothOutputsAndTheExitStatus) {
  const auto prog = program("fake", "echo out; echo err >&2; exit 3");
  auto r = lab::process::run(Command{prog, {}, {}, 5s});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
}

TEST_F(Process, ReportsTheSignalThatEndedIt) {
  auto r = lab::process::run(Command{program("fake", "kill -TERM $$"), {}, {}, 5s});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->signal, SIGTERM);
  EXPECT_EQ(r->exit_code, -1);
}

TEST_F(Process, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  const std::string tricky = "$(touch " + (dir_ / "pwned").string() + "); `id` ; * \"'\n";
  auto r = lab::process::run(Command{"printf", {"%s|", tricky, ""}, {}, 5s});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, tricky + "||");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(Process, FeedsInputWhileReadingLargeOutputs) {
  // 2 MB through cat plus 1 MB on standard error: a runner that writes all
  // input before reading would deadlock on the full pipes.
  const std::string input(2 << 20, 'a');
  const auto prog = program("fake", "head -c 1048576 /dev/zero >&2; cat");
  Command c{prog, {}, input, 20s};
  c.output_limit = 4 << 20;
  auto r = lab::process::run(c);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out.size(), input.size());
  EXPECT_EQ(r->err.size(), 1u << 20);
  EXPECT_TRUE(r->success());
}

TEST_F(Process, ProgramThatIgnoresItsInputIsNotAnError) {
  auto r = lab::process::run(Command{"true", {}, std::string(1 << 20, 'x'), 5s});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->success());
}

TEST_F(Process, OutputIsDecodedWithBadBytesReplaced) {
  auto r = lab::process::run(Command{"printf", {"a\\377b"}, {}, 5s});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out,
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(Process, MissingProgramIsNotFound) {
  for (const std::string& name :
       {std::string("no-such-program-here"), (dir_ / "missing").string()}) {
    auto r = lab::process::run(Command{name, {}, {}, 5s});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::NotFound) << name;
    EXPECT_EQ(r.error().message, "No such file or directory");
  }
}

TEST_F(Process, TimeLimitKillsAndReapsTheChild) {
  const auto pidfile = (dir_ / "pid").string();
  const auto prog = program("fake", "echo $$ > " + pidfile + "; exec sleep 30");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = lab::process::run(Command{prog, {}, {}, 300ms});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
  EXPECT_EQ(r.error().message, "timed out after 300 ms");
  int pid = 0;
  std::ifstream(pidfile) >> pid;
  ASSERT_GT(pid, 0);
  // Reaped: not even a zombie is left.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

// The state letter of a process in /proc, or 0 once it is gone.
char process_state(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

// Dead: gone, or a zombie waiting for whoever adopted it.
bool ends_within(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const char state = process_state(pid);
    if (state == 0 || state == 'Z' || state == 'X') return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST_F(Process, TimeLimitKillsTheHelpersItForkedToo) {
  const auto pidfile = dir_ / "helper.pid";
  const auto prog = program("fake", "sleep 30 & echo $! > " + pidfile.string() + "; wait");
  auto r = lab::process::run(Command{prog, {}, {}, 300ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
  int helper = 0;
  std::ifstream(pidfile) >> helper;
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(ends_within(helper, 5s)) << "the helper outlived the time limit";
}

TEST_F(Process, EachOutputIsBoundAndTheExcessDroppedAndSaid) {
  const auto prog = program(
      "fake", "head -c 300000 /dev/zero | tr '\\0' o; head -c 10 /dev/zero | tr '\\0' e >&2");
  Command c{prog, {}, {}, 10s};
  c.output_limit = 1000;
  auto r = lab::process::run(c);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, std::string(1000, 'o') + "\n[299000 more bytes dropped]\n");
  EXPECT_EQ(r->out_dropped, 299000u);
  EXPECT_EQ(r->err, std::string(10, 'e'));
  EXPECT_EQ(r->err_dropped, 0u);
  EXPECT_EQ(Command{}.output_limit, 1024u * 1024u);
}

TEST_F(Process, ExitedProgramIsNotWaitedForWhileAHelperHoldsItsOutput) {
  const auto prog = program("fake", "sleep 30 & echo $!; echo done");
  Command c{prog, {}, {}, 20s};
  c.exit_grace = 100ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = lab::process::run(c);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r) << r.error().message;
  const int helper = std::stoi(r->out);
  ::kill(helper, SIGKILL);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out.substr(r->out.find('\n') + 1), "done\n");
  EXPECT_LT(took, 10s) << "waited for the helper instead of the program";
}

TEST_F(Process, ChildGetsDefaultSigpipeAndNoStrayDescriptors) {
  // The agent ignores SIGPIPE and may hold descriptors without close-on-exec.
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  const int stray = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(stray, 3);

  auto status = lab::process::run(Command{"grep", {"^SigIgn", "/proc/self/status"}, {}, 5s});
  auto fds = lab::process::run(Command{"ls", {"/proc/self/fd"}, {}, 5s});
  ::close(stray);
  ::sigaction(SIGPIPE, &old, nullptr);

  ASSERT_TRUE(status);
  const unsigned long mask = std::stoul(status->out.substr(status->out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ul << (SIGPIPE - 1)), 0u) << status->out;
  ASSERT_TRUE(fds);
  // ls sees 0, 1, 2 and the descriptor of the folder it lists.
  EXPECT_EQ(fds->out, "0\n1\n2\n3\n");
}

TEST_F(Process, StartReturnsAtOnceAndTheChildIsReaped) {
  const auto pidfile = (dir_ / "pid").string();
  const auto prog =
      program("fake", "sleep 1; echo $$ > " + pidfile + ".tmp; mv " + pidfile + ".tmp " + pidfile);
  const auto t0 = std::chrono::steady_clock::now();
  auto pid = lab::process::start(Command{prog, {"ignored"}});
  ASSERT_TRUE(pid) << pid.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 600ms);  // the child runs for a second
  const fs::path proc = "/proc/" + std::to_string(*pid);
  for (int i = 0; i < 500 && (fs::exists(proc) || !fs::exists(pidfile)); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(fs::exists(pidfile));
  EXPECT_FALSE(fs::exists(proc)) << "the finished child was not reaped";
}

TEST_F(Process, StartOfAMissingProgramFails) {
  auto r = lab::process::start(Command{"no-such-program-here", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
}

}  // namespace

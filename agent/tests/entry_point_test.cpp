// ostreld run as a program: exit statuses, what goes to which stream, and
// the subcommands that work end to end.
#include "common/process.hpp"

#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;

struct Run {
  int status;
  std::string out;
  std::string err;
};

// Runs ostreld with only the given variables set, so nothing of the test's
// own environment (or /etc/pelgra-lab) leaks in.
Run ostreld(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> words = {"-i", "PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  words.insert(words.end(), env.begin(), env.end());
  words.push_back(OSTRELD_PATH);
  words.insert(words.end(), args.begin(), args.end());
  auto r = lab::process::run({"env", words, std::nullopt, std::chrono::seconds(30)});
  EXPECT_TRUE(r) << r.error().message;
  if (!r) return {-1, "", ""};
  return {r->exit_code, r->out, r->err};
}

class Ostreld : public ::testing::Test {
 protected:
  // Options that keep every run inside the scratch folder.
  std::vector<std::string> in_scratch(std::vector<std::string> args) {
    args.insert(args.end(), {"--config", (dir_ / "agent.toml").string(), "--state-dir",
                             (dir_ / "state").string()});
    return args;
  }
  ScratchDir dir_;
};

TEST_F(Ostreld, HelpAndVersion) {
  auto v = ostreld({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "ostreld 0.1.10\n");
  EXPECT_EQ(v.err, "");
  auto h = ostreld({"find", "--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("List the lab hubs that answer on this network"), std::string::npos);
  EXPECT_EQ(h.err, "");
  EXPECT_FALSE(fs::exists(dir_ / "state"));
}

TEST_F(Ostreld, UsageErrorsExitTwoBeforeAnythingElse) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"pair"}, {"--heartbeat-secs", "five"}, {"frobnicate"}}) {
    auto r = ostreld(in_scratch(args), {"LAB_LOG=trace"});
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_EQ(r.err.find("TRACE"), std::string::npos) << "nothing is logged";
    EXPECT_FALSE(fs::exists(dir_ / "state")) << "no file is touched";
  }
}

TEST_F(Ostreld, ConfigurationErrorsExitOneWithTheReport) {
  fs::create_directories(dir_ / "agent.toml");
  auto r = ostreld(in_scratch({"find"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("Error: reading " + (dir_ / "agent.toml").string() +
                              "\n\nCaused by:\n    Is a directory\n"))
      << r.err;

  fs::remove(dir_ / "agent.toml");
  dir_.write("agent.toml", "heartbeat = 5\n");
  r = ostreld(in_scratch({}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\n\nCaused by:\n    unknown field `heartbeat`, expected one of `hub`, "),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "state")) << "the agent did not start";
}

TEST_F(Ostreld, UnpairWorksEndToEnd) {
  dir_.write("state/lab-ca.crt", "ca");
  dir_.write("state/agent.crt", "cert");
  dir_.write("state/agent.key", "key");
  dir_.write("state/last-hub", "10.0.0.1:7401");
  for (int round = 0; round < 2; ++round) {
    auto r = ostreld(in_scratch({"unpair"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "This PC has forgotten its lab. Pair it again with: ostreld pair <code>\n");
    for (const char* f : {"lab-ca.crt", "agent.crt", "agent.key", "last-hub"}) {
      EXPECT_FALSE(fs::exists(dir_ / "state" / f)) << f;
    }
  }
  // The device id was made on the first run and kept.
  EXPECT_EQ(read_file(dir_ / "state/device-id").size(), 32u);
}

TEST_F(Ostreld, UnpairFailureIsAFileError) {
  fs::create_directories(dir_ / "state/lab-ca.crt/x");  // cannot be deleted
  auto r = ostreld(in_scratch({"unpair"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("Error: file error: Is a directory\n")) << r.err;
}

TEST_F(Ostreld, LogLinesGoToStandardErrorUncoloured) {
  dir_.write("agent.toml", "# defaults\n");
  for (const char* filter : {"LAB_LOG=info", "LAB_LOG=debug,what=ever", "LAB_LOG="}) {
    auto r = ostreld(in_scratch({"unpair"}), {filter});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("  INFO ostreld: using " + (dir_ / "agent.toml").string() + "\n"),
              std::string::npos)
        << filter << "\n"
        << r.err;
    EXPECT_NE(r.err.find("  INFO ostreld: this PC hostname="), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("DEBUG"), std::string::npos) << filter;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  }
  auto quiet = ostreld(in_scratch({"unpair"}), {"LAB_LOG=warn"});
  EXPECT_EQ(quiet.err, "");
  // No file: nothing is said about it.
  fs::remove(dir_ / "agent.toml");
  auto r = ostreld(in_scratch({"unpair"}));
  EXPECT_EQ(r.err.find("using"), std::string::npos) << r.err;
}

TEST_F(Ostreld, LogIsColouredOnATerminal) {
  const std::string command = std::string("env -i PATH=/usr/bin:/bin ") + OSTRELD_PATH +
                              " --config " + (dir_ / "none.toml").string() + " --state-dir " +
                              (dir_ / "state").string() + " unpair";
  auto r = lab::process::run(
      {"script", {"-qec", command, "/dev/null"}, std::nullopt, std::chrono::seconds(30)});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 0) << r->out;
  EXPECT_NE(r->out.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << r->out;
}

TEST_F(Ostreld, BadDeviceIdIsRefusedAndNothingIsWritten) {
  auto r = ostreld(in_scratch({"--device-id", "pc 1", "find"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("Error: device id \"pc 1\" is not valid\n")) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "state"));
}

}  // namespace
}  // namespace ostrel

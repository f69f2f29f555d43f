#include "service/cli.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ostrel {
namespace {

using Env = std::map<std::string, std::string>;

lab::Result<Args, CliExit> parse(std::vector<std::string> words, const Env& env = {}) {
  return parse_args(words, [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(Cli, UsageErrorsExitWithStatusTwo) {
  struct Case {
    std::vector<std::string> words;
    Env env;
    std::string says;
  };
  const Case cases[] = {
      {{"bogus"}, {}, "unrecognized subcommand 'bogus'"},
      {{"--bogus"}, {}, "unexpected argument '--bogus' found"},
      {{"-x"}, {}, "unexpected argument '-x' found"},
      {{"pair"}, {}, "<CODE>"},
      {{"pair", "12", "34"}, {}, "unexpected argument '34' found"},
      {{"unpair", "now"}, {}, "unexpected argument 'now' found"},
      {{"--hub"}, {}, "a value is required for '--hub <HUB>'"},
      {{"find", "--state-dir"}, {}, "a value is required for '--state-dir <STATE_DIR>'"},
      {{"--heartbeat-secs", "-1"}, {}, "invalid value '-1'"},
      {{"--heartbeat-secs", "five"}, {}, "invalid value 'five'"},
      {{"--heartbeat-secs", ""}, {}, "invalid value ''"},
      {{"--heartbeat-secs", "+"}, {}, "invalid value '+'"},
      {{"--heartbeat-secs=18446744073709551616"}, {}, "invalid value '18446744073709551616'"},
      {{"--config", ""}, {}, "a value is required for '--config <CONFIG>'"},
      {{"--state-dir="}, {}, "a value is required for '--state-dir <STATE_DIR>'"},
      {{"--session-socket", ""}, {}, "'--session-socket <SESSION_SOCKET>'"},
      // A variable that is set but empty still counts, and an empty path is refused.
      {{"find"}, {{"OSTREL_CONFIG", ""}}, "(from OSTREL_CONFIG)"},
      {{}, {{"LAB_STATE_DIR", ""}}, "(from LAB_STATE_DIR)"},
      {{"--enable-power=yes"}, {}, "unexpected value 'yes' for '--enable-power'"},
      {{"--hub", "a", "--hub", "b"}, {}, "cannot be used multiple times"},
      {{"help", "bogus"}, {}, "unrecognized subcommand 'bogus'"},
      // The usage line and the hint come with every error; outside text is escaped.
      {{"bad\x1b[2Jname"}, {}, "'bad\\u{1b}[2Jname'"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.words, c.env);
    std::string shown;
    for (const auto& w : c.words) shown += "[" + w + "]";
    ASSERT_FALSE(r) << shown;
    EXPECT_EQ(r.error().status, 2) << shown;
    EXPECT_NE(r.error().text.find(c.says), std::string::npos) << shown << "\n" << r.error().text;
    EXPECT_NE(r.error().text.find("Usage: ostreld"), std::string::npos) << shown;
    EXPECT_EQ(r.error().text.find('\x1b'), std::string::npos) << shown;
  }
}

TEST(Cli, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> words;
    Env env;
    Args want;
  };
  auto args = [](auto&& fill) {
    Args a;
    fill(a);
    return a;
  };
  const Case cases[] = {
      {{}, {}, Args{}},
      {{"pair", "12"}, {}, args([](Args& a) { a.command = cli::Pair{"12"}; })},
      // Options are global: before or after the subcommand, the same.
      {{"pair", "123456", "--hub", "10.0.0.5"}, {}, args([](Args& a) {
         a.command = cli::Pair{"123456"};
         a.hub = "10.0.0.5";
       })},
      {{"--hub=10.0.0.5", "pair", "123456"}, {}, args([](Args& a) {
         a.command = cli::Pair{"123456"};
         a.hub = "10.0.0.5";
       })},
      {{"find", "--state-dir", "/tmp/s"}, {}, args([](Args& a) {
         a.command = cli::Find{};
         a.state_dir = "/tmp/s";
       })},
      {{"unpair"}, {}, args([](Args& a) { a.command = cli::Unpair{}; })},
      {{"doctor"}, {}, args([](Args& a) { a.command = cli::Doctor{}; })},
      {{"report"}, {}, args([](Args& a) { a.command = cli::Report{}; })},
      {{"--heartbeat-secs", "0"}, {}, args([](Args& a) { a.heartbeat_secs = 0; })},
      {{"--heartbeat-secs", "+18446744073709551615"}, {}, args([](Args& a) {
         a.heartbeat_secs = UINT64_MAX;
       })},
      {{"--enable-power", "--device-id", "pc 1"}, {}, args([](Args& a) {
         a.enable_power = true;
         a.device_id = "pc 1";
       })},
      // A text option takes the next word whatever it looks like.
      {{"--hub", "--help"}, {}, args([](Args& a) { a.hub = "--help"; })},
      {{"--", "pair", "-12"}, {}, args([](Args& a) { a.command = cli::Pair{"-12"}; })},
      // The command line beats the variable; the variable fills the rest.
      {{"--hub", "cli-hub"},
       {{"LAB_HUB", "env-hub"}, {"PUPILO_SOCKET", "/run/x.sock"}},
       args([](Args& a) {
         a.hub = "cli-hub";
         a.session_socket = "/run/x.sock";
       })},
      {{},
       {{"LAB_HUB", ""}, {"OSTREL_CONFIG", "/etc/x.toml"}, {"LAB_STATE_DIR", "/var/x"}},
       args([](Args& a) {
         a.hub = "";
         a.config = "/etc/x.toml";
         a.state_dir = "/var/x";
       })},
  };
  for (const auto& c : cases) {
    auto r = parse(c.words, c.env);
    std::string shown;
    for (const auto& w : c.words) shown += "[" + w + "]";
    ASSERT_TRUE(r) << shown << "\n" << r.error().text;
    EXPECT_EQ(r->config, c.want.config) << shown;
    EXPECT_EQ(r->hub, c.want.hub) << shown;
    EXPECT_EQ(r->state_dir, c.want.state_dir) << shown;
    EXPECT_EQ(r->device_id, c.want.device_id) << shown;
    EXPECT_EQ(r->heartbeat_secs, c.want.heartbeat_secs) << shown;
    EXPECT_EQ(r->enable_power, c.want.enable_power) << shown;
    EXPECT_EQ(r->session_socket, c.want.session_socket) << shown;
    EXPECT_EQ(r->command, c.want.command) << shown;
  }
}

TEST(Cli, HelpAndVersionGoToStandardOutputWithStatusZero) {
  for (const std::vector<std::string>& words : {std::vector<std::string>{"--help"},
                                                {"-h"},
                                                {"help"},
                                                {"find", "--help"},
                                                {"help", "pair"},
                                                {"--version"},
                                                {"-V"},
                                                {"pair", "-V"}}) {
    auto r = parse(words);
    ASSERT_FALSE(r) << words[0];
    EXPECT_EQ(r.error().status, 0) << words[0];
  }
  EXPECT_EQ(parse({"-V"}).error().text, "ostreld 0.1.10\n");
  EXPECT_NE(parse({"help", "pair"}).error().text.find("Usage: ostreld pair [OPTIONS] <CODE>"),
            std::string::npos);
}

TEST(Cli, HelpListsSubcommandsAndOptionsInOrder) {
  const std::string help = help_text();
  const std::vector<std::string> in_order = {
      "Pelgra Lab agent for student PCs",
      "Usage: ostreld [OPTIONS] [COMMAND]",
      "pair    Join a lab with the 6-digit code shown under \"Add PCs\" in the teacher console",
      "unpair  Forget this PC's lab (it can be paired again)",
      "find    List the lab hubs that answer on this network",
      "doctor  Check what this PC is ready for (pairing, hub, desktop, student app, Wake-on-LAN)",
      "report  Everything a test needs back: the check, memory and CPU, lock-screen escapes and "
      "today's logs. Run with sudo: `sudo ostreld report > report-$(hostname).txt`",
      "--config <CONFIG>",
      "Config file. Missing is fine; flags and defaults are used [default: "
      "/etc/pelgra-lab/agent.toml; Windows: C:\\ProgramData\\Pelgra Lab\\agent.toml] [env: "
      "OSTREL_CONFIG]",
      "--hub <HUB>",
      "The hub's agent address, e.g. 192.168.1.10:7401 [default: find it on the LAN] [env: "
      "LAB_HUB]",
      "--state-dir <STATE_DIR>",
      "Where the device id and lab credentials are kept [default: the user data dir; the package "
      "uses /var/lib/pelgra-lab; Windows: C:\\ProgramData\\Pelgra Lab\\state] [env: LAB_STATE_DIR]",
      "--device-id <DEVICE_ID>",
      "Use this device id instead of the stored one (testing several agents on one machine)\n",
      "--heartbeat-secs <HEARTBEAT_SECS>",
      "Seconds between state reports [default: 5]\n",
      "--enable-power\n",
      "Really shut down / restart / log out when the teacher asks. Off by default\n",
      "--session-socket <SESSION_SOCKET>",
      "Where the student app connects [default: /run/pelgra-lab/session.sock; Windows: the "
      "pelgra-pupilo named pipe] [env: PUPILO_SOCKET]",
      "-h, --help",
      "-V, --version",
  };
  std::size_t at = 0;
  for (const auto& piece : in_order) {
    const auto found = help.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << help;
    at = found + piece.size();
  }
}

}  // namespace
}  // namespace ostrel

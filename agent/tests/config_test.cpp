#include "service/config.hpp"
#include "service/settings.hpp"

#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

using testing::ScratchDir;

const std::string UNKNOWN_TAIL =
    ", expected one of `hub`, `state_dir`, `heartbeat_secs`, `enable_power`, `session_socket`, "
    "`restart_student_app`, `verify_student_app`, `updates`, `update_keys`";

TEST(ParseConfig, EveryKey) {
  auto c = parse_config(R"(
hub = "192.168.1.10"
state_dir = "/var/lib/pelgra-lab"
heartbeat_secs = 0
enable_power = true
session_socket = "/run/x.sock"
restart_student_app = false
verify_student_app = false
updates = false
update_keys = ["k1", "k2"]
)");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->hub, "192.168.1.10");
  EXPECT_EQ(c->state_dir, "/var/lib/pelgra-lab");
  EXPECT_EQ(c->heartbeat_secs, 0u);
  EXPECT_EQ(c->enable_power, true);
  EXPECT_EQ(c->session_socket, "/run/x.sock");
  EXPECT_EQ(c->restart_student_app, false);
  EXPECT_EQ(c->verify_student_app, false);
  EXPECT_EQ(c->updates, false);
  EXPECT_EQ(c->update_keys, (std::vector<std::string>{"k1", "k2"}));
}

TEST(ParseConfig, AbsentKeysStayAbsent) {
  auto c = parse_config("# nothing set\n");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->hub || c->state_dir || c->heartbeat_secs || c->enable_power ||
               c->session_socket || c->restart_student_app || c->verify_student_app || c->updates);
  EXPECT_TRUE(c->update_keys.empty());
}

TEST(ParseConfig, Refusals) {
  struct Case {
    std::string text;
    std::string error;  // the whole text, or a part of it
    bool exact;
  };
  const Case cases[] = {
      {"heartbeat = 5\n", "unknown field `heartbeat`" + UNKNOWN_TAIL, true},
      {"Hub = \"x\"\n", "unknown field `Hub`" + UNKNOWN_TAIL, true},
      // A table under a known name is that key with the wrong type.
      {"[updates]\nx = 1\n", "expected a boolean for `updates`, found a table at line 1", false},
      {"[server]\nhub = \"x\"\n", "unknown field `server`" + UNKNOWN_TAIL, true},
      // The first unknown key in the file is named, not the first alphabetically.
      {"zeta = 1\nalpha = 2\n", "unknown field `zeta`", false},
      {"hub = 7401\n", "expected a string for `hub`, found an integer at line 1", false},
      {"\n\nheartbeat_secs = \"5\"\n", "for `heartbeat_secs`, found a string at line 3", false},
      {"heartbeat_secs = -1\n", "integer `-1`, expected a non-negative integer", false},
      {"heartbeat_secs = 1.5\n", "found a float at line 1", false},
      {"enable_power = 1\n", "expected a boolean for `enable_power`, found an integer", false},
      {"update_keys = \"k\"\n", "expected an array of strings for `update_keys`", false},
      {"update_keys = [\"k\",\n  3]\n", "for `update_keys`, found an integer at line 2", false},
      {"state_dir = \"\"\n", "empty path for `state_dir` at line 1", false},
      {"session_socket = \"\"\n", "empty path for `session_socket`", false},
      {"hub = \"a\"\nhub = \"b\"\n", "line 2", false},
      {"hub = \n", "line 1", false},
  };
  for (const auto& c : cases) {
    auto r = parse_config(c.text);
    ASSERT_FALSE(r) << c.text;
    if (c.exact) {
      EXPECT_EQ(r.error(), c.error) << c.text;
    } else {
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << "\n" << r.error();
    }
  }
}

TEST(ConfigKey, NamesEveryKeyExactly) {
  EXPECT_EQ(*config_key("update_keys"), ConfigKey::UpdateKeys);
  EXPECT_EQ(*config_key("hub"), ConfigKey::Hub);
  EXPECT_FALSE(config_key("hub "));
}

TEST(LoadConfig, MissingFileIsNoConfiguration) {
  ScratchDir dir;
  auto c = load_config(dir / "absent.toml");
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
}

TEST(LoadConfig, FailuresNameThePathAndTheirCause) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "folder.toml");
  dir.write("latin1.toml", "hub = \"caf\xe9\"\n");
  dir.write("bad.toml", "hub = 7401\n");
  struct Case {
    std::string name;
    std::string cause;
  };
  for (const Case& c : {Case{"folder.toml", "Is a directory"},
                        Case{"latin1.toml", "stream did not contain valid UTF-8"},
                        Case{"bad.toml", "expected a string for `hub`"}}) {
    auto r = load_config(dir / c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "reading " + (dir / c.name).string());
    ASSERT_EQ(r.error().causes().size(), 1u);
    EXPECT_NE(r.error().causes()[0].find(c.cause), std::string::npos) << r.error().causes()[0];
  }
}

}  // namespace
}  // namespace ostrel

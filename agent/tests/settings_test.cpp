#include "service/settings.hpp"
#include "system/device_id.hpp"

#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <map>

namespace ostrel {
namespace {

using testing::file_mode;
using testing::read_file;
using testing::ScratchDir;
using Env = std::map<std::string, std::string>;

EnvLookup lookup(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(HubAddress, Normalisation) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.168.1.10", "192.168.1.10:7401"},
      {"  wss://192.168.1.10:9000/agent \n", "192.168.1.10:9000"},
      {"https://hub.lab/x://y", "hub.lab:7401"},
      {"fe80::1", "[fe80::1]:7401"},
      {"[fe80::1]", "[fe80::1]:7401"},
      {"[fe80::1]:9000", "[fe80::1]:9000"},
      {"10.0.0.5:70000", "[10.0.0.5:70000]:7401"},
      {"10.0.0.5:65535", "10.0.0.5:65535"},
      {"10.0.0.5:+80", "10.0.0.5:+80"},
      {"10.0.0.5:", "[10.0.0.5:]:7401"},
      {"hub.lab", "hub.lab:7401"},
      {"hub.lab/agent", "hub.lab:7401"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_hub_address(in), want) << in;
}

TEST(StateDir, UserDataDirectory) {
  struct Case {
    Env env;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/ana"}}, "/data"},
      {{{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/root"}}, "/root/.local/share"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/ana"}}, "/home/ana/.local/share"},
      // No HOME: the password database's entry for this user (root in CI).
      {{{"HOME", ""}}, "/root/.local/share"},
      {{}, "/root/.local/share"},
  };
  for (const auto& c : cases) {
    const auto got = user_data_dir(lookup(c.env));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->string(), *c.want);
  }
}

TEST(Heartbeat, FirstGivenWinsAndZeroBecomesOne) {
  EXPECT_EQ(resolve_heartbeat(std::nullopt, std::nullopt), 5u);
  EXPECT_EQ(resolve_heartbeat(std::nullopt, 7), 7u);
  EXPECT_EQ(resolve_heartbeat(2, 7), 2u);
  EXPECT_EQ(resolve_heartbeat(0, 7), 1u);
  EXPECT_EQ(resolve_heartbeat(std::nullopt, 0), 1u);
}

// 32 lower-case hexadecimal digits, version 4, the standard variant.
bool is_new_id(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[12] == '4' && std::string_view("89ab").find(id[16]) != std::string_view::npos;
}

TEST(DeviceId, NewIdsAreVersion4Uuids) {
  const auto a = new_device_id();
  EXPECT_TRUE(is_new_id(a)) << a;
  EXPECT_NE(a, new_device_id());
}

TEST(DeviceId, StoredIdIsKeptAsItIs) {
  ScratchDir dir;
  dir.write("device-id", "  pc-17.lab_A\n");
  auto id = load_or_create_device_id(std::nullopt, dir.path());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "pc-17.lab_A");
  EXPECT_EQ(read_file(dir / "device-id"), "  pc-17.lab_A\n");  // not rewritten
}

TEST(DeviceId, MissingOrInvalidIdIsReplaced) {
  for (const char* content : {static_cast<const char*>(nullptr), "not an id", "", "caf\xe9"}) {
    ScratchDir dir;
    const auto state = dir / "deep/state";  // made with its parents
    if (content) dir.write("deep/state/device-id", content);
    auto id = load_or_create_device_id(std::nullopt, state);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_TRUE(is_new_id(*id)) << *id;
    EXPECT_EQ(read_file(state / "device-id"), *id);
    EXPECT_EQ(file_mode(state / "device-id"), 0600u);
    EXPECT_FALSE(std::filesystem::exists(state / "device-id.tmp"));
    // The next start reads the same id back.
    EXPECT_EQ(*load_or_create_device_id(std::nullopt, state), *id);
  }
}

TEST(DeviceId, GivenIdWritesNothing) {
  ScratchDir dir;
  auto id = load_or_create_device_id(std::string("pc 1"), dir / "state");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "pc 1");
  EXPECT_FALSE(std::filesystem::exists(dir / "state"));
}

TEST(DeviceId, FailuresNameWhatCouldNotBeMade) {
  ScratchDir dir;
  dir.write("file", "x");
  auto r = load_or_create_device_id(std::nullopt, dir / "file/state");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "creating " + (dir / "file/state").string());

  std::filesystem::create_directories(dir / "s/device-id.tmp");  // the temporary name is taken
  r = load_or_create_device_id(std::nullopt, dir / "s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "writing " + (dir / "s/device-id").string());
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"Is a directory"});
}

class Resolve : public ::testing::Test {
 protected:
  Result<Settings> resolve(std::vector<std::string> words, Env env = {}) {
    env.emplace("OSTREL_CONFIG", (dir_ / "agent.toml").string());
    auto args = parse_args(words, lookup(env));
    EXPECT_TRUE(args);
    return resolve_settings(*args, lookup(env));
  }
  ScratchDir dir_;
};

TEST_F(Resolve, DefaultsWithoutAFile) {
  auto s = resolve({"--state-dir", (dir_ / "state").string()});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->hub);
  EXPECT_FALSE(s->enable_power);
  EXPECT_EQ(s->session_socket, "/run/pelgra-lab/session.sock");
  EXPECT_EQ(s->heartbeat_secs, 5u);
  EXPECT_EQ(s->device_id.size(), 32u);
}

TEST_F(Resolve, CommandLineAndEnvironmentBeatTheFile) {
  dir_.write("agent.toml", "state_dir = \"" + (dir_ / "from-file").string() +
                               "\"\nhub = \"10.0.0.1\"\nenable_power = false\n"
                               "session_socket = \"/run/file.sock\"\nheartbeat_secs = 9\n");
  auto s = resolve({"--enable-power", "--heartbeat-secs", "0"},
                   {{"LAB_STATE_DIR", (dir_ / "from-env").string()},
                    {"LAB_HUB", "wss://10.0.0.2/agent"},
                    {"PUPILO_SOCKET", "/run/env.sock"}});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->state_dir, dir_ / "from-env");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "from-env/device-id"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "from-file"));
  EXPECT_EQ(s->hub, "10.0.0.2:7401");
  EXPECT_TRUE(s->enable_power);
  EXPECT_EQ(s->session_socket, "/run/env.sock");
  EXPECT_EQ(s->heartbeat_secs, 1u);
}

TEST_F(Resolve, FileBeatsTheDefaults) {
  dir_.write("agent.toml", "state_dir = \"" + (dir_ / "from-file").string() +
                               "\"\nhub = \" fe80::1 \"\nenable_power = true\n"
                               "session_socket = \"/run/file.sock\"\nheartbeat_secs = 9\n");
  auto s = resolve({});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->state_dir, dir_ / "from-file");
  EXPECT_EQ(s->hub, "[fe80::1]:7401");
  EXPECT_TRUE(s->enable_power);
  EXPECT_EQ(s->session_socket, "/run/file.sock");
  EXPECT_EQ(s->heartbeat_secs, 9u);
}

TEST_F(Resolve, EmptyHubStillCountsAsConfigured) {
  auto s = resolve({"--state-dir", dir_.path().string()}, {{"LAB_HUB", " "}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->hub, "");
}

TEST_F(Resolve, Errors) {
  dir_.write("bad/agent.toml", "heartbeat = 5\n");
  struct Case {
    std::vector<std::string> words;
    Env env;
    std::string message;
  };
  const Case cases[] = {
      {{"--config", (dir_ / "bad/agent.toml").string()},
       {},
       "reading " + (dir_ / "bad/agent.toml").string()},
      {{"--state-dir", dir_.path().string(), "--device-id", "pc 1"},
       {},
       "device id \"pc 1\" is not valid"},
      {{"--state-dir", dir_.path().string(), "--device-id", "a\"b\\c\n"},
       {},
       "device id \"a\\\"b\\\\c\\n\" is not valid"},
  };
  for (const auto& c : cases) {
    auto s = resolve(c.words, c.env);
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error().message(), c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "device-id"));
}

}  // namespace
}  // namespace ostrel

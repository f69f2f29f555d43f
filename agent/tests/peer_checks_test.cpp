#include "apps/peer_checks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.hpp"
#include "session_harness.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::ScratchDir;
using namespace std::string_literals;

const fs::path kTestPeer = AGENT_TEST_PEER;

TEST(PeerEnvironment, RefusesLoaderAndModuleVariables) {
  struct Case {
    std::string block;
    std::string refused;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"HOME=/home/a\0PATH=/usr/bin\0"s, ""},
      {""s, ""},
      {"LD_PRELOAD=\0"s, "LD_PRELOAD"},            // even empty
      {"HOME=/h\0LD_WHATEVER=1"s, "LD_WHATEVER"},  // last entry without its NUL
      {"ld_preload=x\0"s, ""},                     // names are case-sensitive
      {"GTK_MODULES=gail:atk-bridge\0"s, ""},
      {"GTK_MODULES=/tmp/evil\0"s, "GTK_MODULES"},
      {"GTK3_MODULES=a b\0"s, "GTK3_MODULES"},
      {"GBM_BACKEND=\0"s, ""},  // an empty name is fine
      {"GTK_PATH=\0"s, "GTK_PATH"},
      {"VDPAU_DRIVER_PATH=x\0"s, "VDPAU_DRIVER_PATH"},
      {"__EGL_VENDOR_LIBRARY_DIRS=/x\0"s, "__EGL_VENDOR_LIBRARY_DIRS"},
      {"NOEQUALS\0\0=LD_PRELOAD\0"s, ""},  // no '=', empty, empty name
      {"A=1\0GIO_EXTRA_MODULES=x\0LD_PRELOAD=y\0"s, "GIO_EXTRA_MODULES"},  // the first refused wins
      {"LD_\xff=1\0"s, "LD_\xEF\xBF\xBD"},                                 // shown with U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    auto r = check_peer_environment(c.block);
    if (c.refused.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "the student app was started with " + c.refused +
                               ", which loads code from elsewhere");
    }
  }
}

TEST(PeerExecutable, AcceptsTheFileOrARootOwnedReplacedOne) {
  const fs::path expected = "/usr/bin/pupilo";
  const FileIdentity installed{10, 500};
  struct Case {
    const char* name;
    std::string link;
    ExeIdentity running;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"same file", "/usr/bin/pupilo", {10, 500, 1000}, true},
      {"hard link elsewhere", "/home/a/pupilo", {10, 500, 1000}, true},
      {"copy elsewhere", "/home/a/pupilo", {10, 501, 1000}, false},
      {"replaced, root's, same device", "/usr/bin/pupilo (deleted)", {10, 777, 0}, true},
      {"replaced, another user's", "/usr/bin/pupilo (deleted)", {10, 777, 1000}, false},
      {"replaced, other device", "/usr/bin/pupilo (deleted)", {11, 777, 0}, false},
      {"other deleted program", "/tmp/x (deleted)", {10, 777, 0}, false},
      {"marker without its space", "/usr/bin/pupilo(deleted)", {10, 777, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_peer_exe(c.link, c.running, installed, expected);
    EXPECT_EQ(r.ok(), c.accepted);
    if (!r.ok()) {
      EXPECT_EQ(r.error(), c.link + " is not the student app");
    }
  }
}

TEST(PeerUser, PasswdLinesByUid) {
  const std::string passwd =
      "root:x:0:0::/root:/bin/bash\n"
      "broken line\n"
      ":x:1005:1005::/:/bin/sh\n"
      "plus:x:+1006:1006::/:/bin/sh\n"
      "neg:x:-1007:1007::/:/bin/sh\n"
      "big:x:4294967296:1:::\n"
      "sp:x: 1008:1:::\n"
      "a:x:1000:1000::/home/a:/bin/bash\n"
      "b:x:1000:1000::/home/b:/bin/bash\n"
      "short:x:1009";
  struct Case {
    std::uint32_t uid;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {0, "root"},          {1000, "a"},          {1005, ""},      {1006, "plus"},
      {1007, std::nullopt}, {1008, std::nullopt}, {1009, "short"}, {4242, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(find_user_in_passwd(passwd, c.uid), c.name);
  }
}

TEST(PeerUser, FallsBackToIdAndTrimsItsOutput) {
  ScratchDir dir;
  const auto passwd = dir.write("passwd", "a:x:1000:1000:::\n:x:1001:1:::\n");
  const auto id =
      dir.write("id",
                "#!/bin/sh\n"
                "[ \"$1\" = -nu ] || exit 3\n"
                "case \"$2\" in 2000) echo '  ldapuser  ';; 2001) echo '   ';; *) exit 1;; esac\n");
  ::chmod(id.c_str(), 0755);
  const UserNameSources sources{passwd, id.native()};

  EXPECT_EQ(lookup_user_name(1000, sources), "a");
  EXPECT_EQ(lookup_user_name(1001, sources), "");  // passwd wins even when empty
  EXPECT_EQ(lookup_user_name(2000, sources), "ldapuser");
  EXPECT_EQ(lookup_user_name(2001, sources), std::nullopt);  // only white space
  EXPECT_EQ(lookup_user_name(2002, sources), std::nullopt);

  // A passwd file that is not UTF-8 counts as no match: `id` answers.
  const auto latin1 = dir.write("passwd-latin1", "caf\xe9:x:2000:1:::\n");
  EXPECT_EQ(lookup_user_name(2000, UserNameSources{latin1, id.native()}), "ldapuser");
  EXPECT_EQ(lookup_user_name(2000, UserNameSources{dir / "missing", "/nonexistent/id"}),
            std::nullopt);
}

// Peer checks against real processes: a copy of a small program plays the
// installed student app.
class PeerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installed = dir / "bin" / "pupilo";
    fs::create_directories(installed.parent_path());
    fs::copy_file(kTestPeer, installed);
  }

  ChildProcess run(const fs::path& program, const std::vector<std::string>& env = {}) {
    auto child = ChildProcess::start({program.native(), "wait"}, env);
    EXPECT_TRUE(child.has_value());
    EXPECT_EQ(child->read_line(), "ready");
    return std::move(*child);
  }

  ScratchDir dir;
  fs::path installed;
};

TEST_F(PeerProcessTest, InstalledAppAndHardLinkAreAccepted) {
  auto app = run(installed);
  EXPECT_TRUE(check_peer(app.pid(), installed).ok());

  const auto link = dir / "elsewhere";
  fs::create_hard_link(installed, link);
  auto linked = run(link);
  auto r = check_peer(linked.pid(), installed);
  EXPECT_TRUE(r.ok()) << r.error();
}

TEST_F(PeerProcessTest, CopyIsRefusedNamingIt) {
  const auto copy = dir / "copy";
  fs::copy_file(installed, copy);
  auto child = run(copy);
  auto r = check_peer(child.pid(), installed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), copy.native() + " is not the student app");
}

TEST_F(PeerProcessTest, ReplacedWhileRunningIsAcceptedOnlyWhenRootOwnsIt) {
  auto root_owned = run(installed);
  fs::remove(installed);
  fs::copy_file(kTestPeer, installed);  // the update: a new file at the same path
  auto r = check_peer(root_owned.pid(), installed);
  EXPECT_TRUE(r.ok()) << r.error();

  ASSERT_EQ(::chown(installed.c_str(), 1000, 1000), 0);
  auto user_owned = run(installed);
  fs::remove(installed);
  fs::copy_file(kTestPeer, installed);
  r = check_peer(user_owned.pid(), installed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), installed.native() + " (deleted) is not the student app");
}

TEST_F(PeerProcessTest, LoaderVariableInTheEnvironmentIsRefused) {
  auto child = run(installed, {"LD_PRELOAD="});
  auto r = check_peer(child.pid(), installed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "the student app was started with LD_PRELOAD, which loads code from elsewhere");
}

TEST_F(PeerProcessTest, ForeignUserNamespaceIsRefused) {
  auto child = ChildProcess::start({"unshare", "-U", installed.native(), "wait"});
  ASSERT_TRUE(child.has_value());
  if (child->read_line() != "ready") GTEST_SKIP() << "unshare -U is refused here";
  auto r = check_peer(child->pid(), installed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the connecting program runs in a user namespace of its own");
}

TEST_F(PeerProcessTest, UnseenProcessesAndAMissingAppAreRefused) {
  struct Case {
    std::int32_t pid;
    fs::path expected;
    std::string reason;
  };
  auto app = run(installed);
  const std::vector<Case> cases = {
      {-1, installed, "the connecting process is unknown"},
      // A peer in another pid namespace comes with pid 0.
      {0, installed, "cannot see the connecting program's namespace: No such file or directory"},
      // With the checks on, a missing app refuses everyone rather than no one.
      {app.pid(), dir / "gone",
       "cannot see " + (dir / "gone").native() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    auto r = check_peer(c.pid, c.expected);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.reason);
  }
}

}  // namespace
}  // namespace ostrel

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/instance_lock.hpp"

namespace pupilo::shell {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/pupilo-lock-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(InstanceLock, Location) {
  using O = std::optional<std::string>;
  struct Case {
    LockEnv env;
    const char* path;
    bool shared;
  } cases[] = {
      {{O("/run/user/1000"), O("/var/tmp"), O("ana"), O("bo")},
       "/run/user/1000/pupilo-ana.lock",
       false},
      {{O("/run/user/1000/"), {}, O("ana"), {}}, "/run/user/1000/pupilo-ana.lock", false},
      // Present but empty: the bare name, relative to the working folder.
      {{O(""), O("/var/tmp"), O("ana"), {}}, "pupilo-ana.lock", false},
      {{{}, O("/var/tmp"), O("ana"), {}}, "/var/tmp/pupilo-ana.lock", true},
      {{{}, {}, O("ana"), {}}, "/tmp/pupilo-ana.lock", true},
      {{O("/r"), {}, {}, O("bo")}, "/r/pupilo-bo.lock", false},
      {{O("/r"), {}, O("\xff\xfe"), O("bo")}, "/r/pupilo-bo.lock", false},
      {{O("/r"), {}, O("\xff"), O("\xfe")}, "/r/pupilo-.lock", false},
      {{O("/r"), {}, {}, {}}, "/r/pupilo-.lock", false},
  };
  for (const auto& c : cases) {
    LockLocation l = lock_location(c.env);
    EXPECT_EQ(l.path, c.path);
    EXPECT_EQ(l.shared_folder, c.shared) << c.path;
  }
}

TEST(InstanceLock, SecondLockOfTheSameFileIsHeldUntilTheFirstGoes) {
  TempDir dir;
  LockLocation where{(dir.path() / "pupilo-ana.lock").string(), false};
  std::optional<InstanceLock> first;
  {
    auto r = acquire_instance_lock(where);
    ASSERT_TRUE(r.ok()) << r.error().text;
    first.emplace(std::move(*r));
  }
  auto second = acquire_instance_lock(where);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().held);
  // The descriptor is close-on-exec: a program the app starts does not keep the lock.
  EXPECT_TRUE(::fcntl(first->fd(), F_GETFD) & FD_CLOEXEC);
  first.reset();
  EXPECT_TRUE(acquire_instance_lock(where).ok());
}

TEST(InstanceLock, ModesOfTheCreatedFile) {
  TempDir dir;
  mode_t old = ::umask(0);
  auto runtime = acquire_instance_lock({(dir.path() / "a.lock").string(), false});
  auto shared = acquire_instance_lock({(dir.path() / "b.lock").string(), true});
  ::umask(old);
  ASSERT_TRUE(runtime.ok());
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(fs::status(dir.path() / "a.lock").permissions(), fs::perms(0666));
  EXPECT_EQ(fs::status(dir.path() / "b.lock").permissions(), fs::perms(0600));
}

TEST(InstanceLock, SharedFolderRefusesWhatAnotherUserPlanted) {
  TempDir dir;
  fs::path target = dir.path() / "victim";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir.path() / "link.lock");
  ::mkfifo((dir.path() / "pipe.lock").c_str(), 0666);
  std::ofstream(dir.path() / "theirs.lock") << "";
  ASSERT_EQ(::chown((dir.path() / "theirs.lock").c_str(), 65534, 65534), 0);

  struct Case {
    const char* name;
    const char* why;
  } cases[] = {
      {"link.lock", "cannot open the lock file"},
      {"pipe.lock", "cannot open the lock file"},  // never waits for a reader
      {"theirs.lock", "belongs to another user"},
  };
  for (const auto& c : cases) {
    auto r = acquire_instance_lock({(dir.path() / c.name).string(), true});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_FALSE(r.error().held) << c.name;
    EXPECT_NE(r.error().text.find(c.why), std::string::npos) << r.error().text;
  }
  EXPECT_EQ(fs::file_size(target), 4u);
  // In the user's own runtime folder the same link is simply followed.
  EXPECT_TRUE(acquire_instance_lock({(dir.path() / "link.lock").string(), false}).ok());
}

TEST(InstanceLock, MissingFolderIsAnErrorWithTheSystemsText) {
  auto r = acquire_instance_lock({"/nonexistent-folder-for-test/pupilo-x.lock", false});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().held);
  EXPECT_NE(r.error().text.find("No such file or directory"), std::string::npos) << r.error().text;
}

// The real program: a second start of the same user logs and ends with status 0 at once.
TEST(InstanceLock, PupiloExitsWhenTheLockIsHeld) {
  TempDir dir;
  auto held = acquire_instance_lock({(dir.path() / "pupilo-ana.lock").string(), false});
  ASSERT_TRUE(held.ok());
  std::string out_file = (dir.path() / "out.txt").string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    ::setenv("USER", "ana", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::execl(PUPILO_BIN, PUPILO_BIN, nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(out_file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("the student app is already running"), std::string::npos) << ss.str();
}

}  // namespace
}  // namespace pupilo::shell

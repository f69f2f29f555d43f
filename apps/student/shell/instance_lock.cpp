#include "shell/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "protocol/utf8.hpp"

namespace pupilo::shell {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

LockError os_error(std::string_view what, const std::string& path, int err) {
  return {false, fmt::format("{} {}: {}", what, lab::proto::clean_for_log(path),
                             std::system_category().message(err))};
}

}  // namespace

LockEnv lock_env_from_process() {
  return {env("XDG_RUNTIME_DIR"), env("TMPDIR"), env("USER"), env("USERNAME")};
}

LockLocation lock_location(const LockEnv& e) {
  std::string user;
  if (e.user && lab::proto::utf8_valid(*e.user)) {
    user = *e.user;
  } else if (e.username && lab::proto::utf8_valid(*e.username)) {
    user = *e.username;
  }
  std::string name = "pupilo-" + user + ".lock";
  if (e.xdg_runtime_dir)
    return {(std::filesystem::path(*e.xdg_runtime_dir) / name).string(), false};
  std::string tmp = e.tmpdir ? *e.tmpdir : std::string("/tmp");
  return {(std::filesystem::path(tmp) / name).string(), true};
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

lab::Result<InstanceLock, LockError> acquire_instance_lock(const LockLocation& where) {
  int fd = -1;
  if (!where.shared_folder) {
    fd = ::open(where.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return lab::fail(os_error("cannot open the lock file", where.path, errno));
  } else {
    // Another user can plant a link, a pipe or a file of their own here.
    fd = ::open(where.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return lab::fail(os_error("cannot open the lock file", where.path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return lab::fail(os_error("cannot inspect the lock file", where.path, err));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return lab::fail(LockError{false, fmt::format("the lock file {} is not a regular file",
                                                    lab::proto::clean_for_log(where.path))});
    }
    if (st.st_uid != ::geteuid()) {
      ::close(fd);
      return lab::fail(
          LockError{false, fmt::format("the lock file {} belongs to another user (uid {})",
                                       lab::proto::clean_for_log(where.path), st.st_uid)});
    }
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return lab::fail(LockError{true, "the lock is held by another process"});
    return lab::fail(os_error("cannot lock", where.path, err));
  }
  return InstanceLock(fd);
}

}  // namespace pupilo::shell

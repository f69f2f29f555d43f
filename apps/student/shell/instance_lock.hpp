#pragma once
// The per-user single-instance lock of the student app: an exclusive flock on
// "pupilo-{user}.lock", held for the life of the process.

#include <optional>
#include <string>

#include "protocol/result.hpp"

namespace pupilo::shell {

struct LockEnv {
  std::optional<std::string> xdg_runtime_dir;
  std::optional<std::string> tmpdir;
  std::optional<std::string> user;
  std::optional<std::string> username;
};
LockEnv lock_env_from_process();

struct LockLocation {
  std::string path;
  // The file lies in a temporary folder that other users share: it is opened without
  // following links, mode 0600, and used only when it belongs to this user.
  bool shared_folder = false;
};

// XDG_RUNTIME_DIR when present (even empty); else TMPDIR, else "/tmp". The user name is
// USER, else USERNAME (each only when valid UTF-8), else empty.
LockLocation lock_location(const LockEnv& env);

struct LockError {
  bool held = false;  // another process holds the lock
  std::string text;   // the real reason, for the log
};

// Owns the open lock file. The descriptor stays open (and locked) until the object goes;
// the app keeps it for its whole life.
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();
  int fd() const { return fd_; }

 private:
  int fd_;
};

lab::Result<InstanceLock, LockError> acquire_instance_lock(const LockLocation& where);

}  // namespace pupilo::shell

#include "common/process.hpp"

#include "protocol/utf8.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

extern char** environ;

namespace lab::process {
namespace {

using Clock = std::chrono::steady_clock;

std::string os_text(int err) { return std::system_category().message(err); }

Error os_error(ErrorKind kind, int err) { return Error{kind, err, os_text(err)}; }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

lab::Result<Pipe, Error> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return lab::fail(os_error(ErrorKind::Io, errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Owns the spawn attribute and file-action objects for one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  explicit SpawnSetup(bool own_group) {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // The agent ignores SIGPIPE; a child must not inherit that, or a pipeline
    // it runs would never stop on a closed reader.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr, &mask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_group) {
      posix_spawnattr_setpgroup(&attr, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// stdin/stdout/stderr: a descriptor of ours to put there, or -1 for the null device.
lab::Result<pid_t, Error> spawn(const Command& command, int in, int out, int err, bool own_group) {
  SpawnSetup s(own_group);
  const std::array<int, 3> sources{in, out, err};
  for (int target = 0; target < 3; ++target) {
    if (sources[target] >= 0) {
      posix_spawn_file_actions_adddup2(&s.actions, sources[target], target);
    } else {
      posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // Our own descriptors are close-on-exec already; this also covers any that
  // a library opened without the flag.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, command.program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) {
    return lab::fail(os_error(rc == ENOENT ? ErrorKind::NotFound : ErrorKind::CannotStart, rc));
  }
  return pid;
}

// Blocking wait for one child of ours; returns its wait status.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void fill_status(Output& o, int status) {
  if (WIFEXITED(status)) {
    o.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    o.signal = WTERMSIG(status);
  }
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// A write to a pipe whose reader is gone raises SIGPIPE in the writing
// thread. A process that does not ignore SIGPIPE (the student app) must not
// die because a program it runs left its input unread, so the signal is
// blocked for the write and a pending one taken away again.
ssize_t write_no_sigpipe(int fd, std::string_view data) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t w = ::write(fd, data.data(), data.size());
  const int saved = errno;
  if (w < 0 && saved == EPIPE) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

std::string describe(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace

lab::Result<Output, Error> run(const Command& command) { return run(command, nullptr); }

lab::Result<Output, Error> run(const Command& command, const std::function<void(pid_t)>& started) {
  std::optional<Pipe> in;
  if (command.input) {
    auto p = make_pipe();
    if (!p) return lab::fail(p.error());
    in = std::move(*p);
  }
  auto out = make_pipe();
  if (!out) return lab::fail(out.error());
  auto err = make_pipe();
  if (!err) return lab::fail(err.error());

  auto pid = spawn(command, in ? in->read.get() : -1, out->write.get(), err->write.get(), true);
  if (!pid) return lab::fail(pid.error());
  if (started) started(*pid);

  // The child holds its own copies now.
  if (in) in->read.reset();
  out->write.reset();
  err->write.reset();

  Fd to_child = in ? std::move(in->write) : Fd();
  Fd from_out = std::move(out->read);
  Fd from_err = std::move(err->read);
  for (int fd : {to_child.get(), from_out.get(), from_err.get()}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  Fd pidfd(open_pidfd(*pid));

  const std::string_view input = command.input ? std::string_view(*command.input) : "";
  std::size_t written = 0;
  if (to_child.get() >= 0 && input.empty()) to_child.reset();

  std::string raw_out, raw_err;
  std::size_t dropped_out = 0, dropped_err = 0;
  bool exited = false;
  int status = 0;
  auto deadline = Clock::now() + command.time_limit;
  // The child and every helper it forked (they share its group).
  const auto kill_all = [&] {
    ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
  };
  std::array<char, 65536> buf;

  auto check_exit = [&] {
    if (exited) return;
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(*pid, &st, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == *pid) {
      exited = true;
      status = st;
      // A descendant may keep the pipes open for ever: read on briefly only.
      deadline = std::min(deadline, Clock::now() + command.exit_grace);
    }
  };

  while (from_out.get() >= 0 || from_err.get() >= 0 || !exited) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;

    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
    };
    add(to_child.get(), POLLOUT);
    add(from_out.get(), POLLIN);
    add(from_err.get(), POLLIN);
    if (!exited) {
      if (pidfd.get() >= 0) {
        add(pidfd.get(), POLLIN);
      } else {
        left = std::min<long long>(left, 10);  // no pidfd: look at the child now and then
      }
    }
    const int rc = ::poll(fds.data(), n, static_cast<int>(left));
    if (rc < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      if (!exited) {
        kill_all();
        reap(*pid);
      }
      return lab::fail(os_error(ErrorKind::Io, e));
    }
    for (nfds_t i = 0; i < n; ++i) {
      const pollfd& p = fds[i];
      if (p.revents == 0) continue;
      if (p.fd == to_child.get()) {
        const ssize_t w = write_no_sigpipe(p.fd, input.substr(written));
        if (w > 0) written += static_cast<std::size_t>(w);
        // EPIPE: the program does not read its input; that is its business.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
          to_child.reset();
        }
      } else if (p.fd == from_out.get() || p.fd == from_err.get()) {
        const bool is_out = p.fd == from_out.get();
        const ssize_t r = ::read(p.fd, buf.data(), buf.size());
        if (r > 0) {
          std::string& kept = is_out ? raw_out : raw_err;
          const std::size_t room =
              command.output_limit - std::min(kept.size(), command.output_limit);
          const std::size_t take = std::min(room, static_cast<std::size_t>(r));
          kept.append(buf.data(), take);
          (is_out ? dropped_out : dropped_err) += static_cast<std::size_t>(r) - take;
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          (is_out ? from_out : from_err).reset();
        }
      } else if (p.fd == pidfd.get()) {
        check_exit();
      }
    }
    if (pidfd.get() < 0) check_exit();
  }

  if (!exited) {
    check_exit();
    if (!exited) {
      kill_all();
      reap(*pid);
      return lab::fail(Error{ErrorKind::TimedOut, 0,
                             fmt::format("timed out after {}", describe(command.time_limit))});
    }
  }
  // A program that exited but left a descendant holding its output open ends
  // after the grace with what was written so far.
  Output o;
  fill_status(o, status);
  o.out = proto::utf8_sanitize(raw_out);
  o.err = proto::utf8_sanitize(raw_err);
  o.out_dropped = dropped_out;
  o.err_dropped = dropped_err;
  for (auto [text, dropped] : {std::pair{&o.out, dropped_out}, std::pair{&o.err, dropped_err}}) {
    if (dropped > 0) *text += fmt::format("\n[{} more bytes dropped]\n", dropped);
  }
  return o;
}

lab::Result<pid_t, Error> start(const Command& command) {
  // The waiter thread does the spawn itself: when no thread can be made, no
  // child is started that nobody would reap.
  std::promise<lab::Result<pid_t, Error>> started;
  auto result = started.get_future();
  try {
    std::thread([started = std::move(started), command]() mutable {
      auto pid = spawn(command, -1, -1, -1, false);
      const bool ok = pid.ok();
      const pid_t child = ok ? *pid : -1;
      started.set_value(std::move(pid));
      if (ok) reap(child);
    }).detach();
  } catch (const std::system_error& e) {
    return lab::fail(Error{ErrorKind::CannotStart, e.code().value(), e.code().message()});
  }
  return result.get();
}

std::string exit_text(const Output& out) {
  if (out.signal != 0) return "killed by signal " + std::to_string(out.signal);
  return "exit status " + std::to_string(out.exit_code);
}

}  // namespace lab::process

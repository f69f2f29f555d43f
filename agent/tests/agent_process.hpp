#pragma once
// ostreld as a process for the tests and benchmarks: a paired state folder
// made with a test lab, a start with a clean environment, its standard error
// kept in a file to search, signals and the exit status. The destructor kills
// and reaps it by its pid; it is killed as well when the test process dies.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::testing {

// The device id the test lab's client certificate names.
inline constexpr const char* TEST_DEVICE_ID = "0123456789abcdef0123456789abcdef";

// Writes the lab credentials and the device id into `state_dir`, as pairing
// would leave them.
inline void write_paired_state(const std::filesystem::path& state_dir, const std::string& ca_cert,
                               const std::string& client_cert, const std::string& client_key) {
  std::filesystem::create_directories(state_dir);
  std::filesystem::permissions(state_dir, std::filesystem::perms::owner_all);
  const std::pair<const char*, const std::string*> files[] = {
      {"lab-ca.crt", &ca_cert}, {"agent.crt", &client_cert}, {"agent.key", &client_key}};
  for (const auto& [name, text] : files) std::ofstream(state_dir / name, std::ios::binary) << *text;
  std::ofstream(state_dir / "device-id", std::ios::binary) << TEST_DEVICE_ID;
}

class AgentProcess {
 public:
  // Starts `program` with `args` and only PATH, HOME and `env` set, so nothing
  // of the caller's environment (or /etc) leaks in.
  static std::optional<AgentProcess> start(const std::string& program,
                                           const std::vector<std::string>& args,
                                           const std::vector<std::string>& env = {}) {
    char name[] = "/tmp/ostreld_err.XXXXXX";
    const int err = ::mkostemp(name, O_CLOEXEC);
    if (err < 0) return std::nullopt;
    ::unlink(name);

    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> vars = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    // fork rather than posix_spawn for the parent-death signal: an agent must
    // not outlive a test that crashed. Only async-signal-safe calls follow.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(err);
      return std::nullopt;
    }
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int null = ::open("/dev/null", O_RDWR);
      if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(err, 2) < 0)
        ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return AgentProcess(pid, err);
  }

  AgentProcess(AgentProcess&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), err_(std::exchange(o.err_, -1)) {}
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  AgentProcess& operator=(AgentProcess&&) = delete;
  ~AgentProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (err_ >= 0) ::close(err_);
  }

  pid_t pid() const { return pid_; }

  // Everything it wrote to its standard error so far.
  std::string errors() const {
    std::string out;
    char buf[8192];
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(err_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

  bool wait_for_error_text(std::string_view needle,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (errors().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  bool signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

  // The exit code once it has exited normally; -signal when a signal ended
  // it; none when it still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
      if (r < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  AgentProcess(pid_t pid, int err) : pid_(pid), err_(err) {}
  pid_t pid_;
  int err_;
};

}  // namespace ostrel::testing

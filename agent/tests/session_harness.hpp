#pragma once
// What the student-app socket tests share: a task runtime on a few threads,
// a capture of the log, a child process that reports when it is ready, and
// an agent serving its socket to fake apps.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "apps/agent_state.hpp"
#include "apps/app_events.hpp"
#include "apps/session_server.hpp"
#include "common/log.hpp"
#include "fake_student_app.hpp"
#include "protocol/frames.hpp"
#include "protocol/session_messages.hpp"

namespace ostrel::testing {

using namespace std::chrono_literals;

// Polls `done` until it holds or the time is up.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// An io_context run by a few threads, as the agent's runtime is.
class TestRuntime {
 public:
  explicit TestRuntime(int threads = 3) : guard_(ctx_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~TestRuntime() { stop(); }
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  void stop() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  boost::asio::io_context& context() { return ctx_; }
  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Everything logged while it lives, at every level.
class LogCapture {
 public:
  LogCapture() {
    char name[] = "/tmp/ostrel_log.XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    lab::log::Options options;
    options.fd = fd_;
    options.filter = *lab::log::Filter::parse("trace");
    options.colour = false;
    lab::log::init(options);
  }
  ~LogCapture() {
    lab::log::init(lab::log::Options{});
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::string out;
    char buf[8192];
    off_t at = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }
  std::size_t count(std::string_view needle) const {
    const std::string all = text();
    std::size_t n = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }
  bool has(std::string_view needle) const { return count(needle) > 0; }
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit = 3s) const {
    return eventually([&] { return has(needle); }, limit);
  }
  // The lines that hold `needle`.
  std::vector<std::string> lines_with(std::string_view needle) const {
    std::vector<std::string> out;
    const std::string all = text();
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(start, end - start);
      if (line.find(needle) != std::string::npos) out.push_back(line);
      start = end + 1;
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// A program started for a test, with pipes to its standard input and output.
// Closing its input asks it to end; the destructor kills and reaps it by pid.
class ChildProcess {
 public:
  static std::optional<ChildProcess> start(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& extra_env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);

    std::vector<std::string> env = extra_env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> cenv, cargv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::vector<std::string> args = argv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return std::nullopt;
    }
    return ChildProcess(pid, in[1], out[0]);
  }

  ChildProcess(ChildProcess&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)),
        in_(std::exchange(o.in_, -1)),
        out_(std::exchange(o.out_, -1)) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // The next line it prints, without its line end; none at its end or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 5s) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

 private:
  ChildProcess(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_;
  int in_;
  int out_;
};

// True when a socket listens at this path or abstract name.
inline bool socket_listening(const std::filesystem::path& socket) {
  std::string wanted = socket.native();
  if (!wanted.empty() && wanted.front() == '\0') wanted.front() = '@';
  std::ifstream table("/proc/net/unix");
  std::string line;
  while (std::getline(table, line)) {
    // The path is the last column; listening sockets have state 01 and the
    // listening flag 00010000.
    if (line.size() > wanted.size() && line.ends_with(" " + wanted) &&
        line.find(" 00010000 ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A fresh abstract socket name for one test.
inline std::filesystem::path abstract_socket_name() {
  static std::mt19937_64 rng(std::random_device{}());
  std::string name(1, '\0');
  name += fmt::format("ostrel-test-{}-{:x}", ::getpid(), rng());
  return name;
}

// The agent's socket side, running: state, app events and the server.
class SessionAgent {
 public:
  struct Options {
    std::filesystem::path socket = abstract_socket_name();
    std::optional<std::filesystem::path> expected_app;
    UserNameSources users;
    SessionTimings timings{std::chrono::milliseconds(5000), std::chrono::milliseconds(300),
                           std::chrono::milliseconds(20)};
    int threads = 3;
  };

  SessionAgent() : SessionAgent(Options{}) {}
  explicit SessionAgent(Options options)
      : options_(std::move(options)), runtime_(options_.threads), state_(new_agent_state()) {
    auto events = app_event_channel(runtime_.executor());
    events_ = std::move(events.receiver);
    SessionPeerSettings peers{options_.expected_app, options_.users, &pool_};
    boost::asio::co_spawn(runtime_.executor(),
                          serve(options_.socket, state_, std::move(peers), std::move(events.sender),
                                options_.timings, failure_),
                          boost::asio::detached);
    eventually([&] { return socket_listening(options_.socket) || failure_->has_value(); }, 3s);
  }
  ~SessionAgent() {
    runtime_.stop();
    pool_.shutdown();
  }

  const std::filesystem::path& socket() const { return options_.socket; }
  AgentState& state() { return *state_; }
  std::shared_ptr<AgentState> shared_state() { return state_; }
  TestRuntime& runtime() { return runtime_; }
  const std::shared_ptr<std::optional<std::string>>& failure() const { return failure_; }

  std::size_t app_count() { return state_->lock()->apps.size(); }
  bool wait_for_apps(std::size_t n, std::chrono::milliseconds limit = 3s) {
    return eventually([&] { return app_count() == n; }, limit);
  }

  // The next app event, waiting at most `limit`.
  std::optional<AppEvent> next_event(std::chrono::milliseconds limit = 2s) {
    std::optional<AppEvent> got;
    eventually([&] { return (got = events_.try_pop()).has_value(); }, limit);
    return got;
  }

  // A connected fake app that said hello and is admitted, with its first
  // frames (status, capture) already read.
  std::optional<FakeStudentApp> admitted_app(const HelloFlags& flags = {}) {
    const std::size_t before = app_count();
    auto app = FakeStudentApp::connect(socket());
    if (!app || !app->say_hello(flags)) return std::nullopt;
    if (!app->read_message() || !app->read_message()) return std::nullopt;
    if (!wait_for_apps(before + 1)) return std::nullopt;
    return app;
  }

 private:
  static boost::asio::awaitable<void> serve(std::filesystem::path socket,
                                            std::shared_ptr<AgentState> state,
                                            SessionPeerSettings peers, AppEventSender events,
                                            SessionTimings timings,
                                            std::shared_ptr<std::optional<std::string>> failure) {
    Error error = co_await serve_session_socket(std::move(socket), std::move(state),
                                                std::move(peers), std::move(events), timings);
    *failure = error_chain(error);
  }

  Options options_;
  BlockingPool pool_;  // before the runtime: its tasks may still hand it jobs
  TestRuntime runtime_;
  std::shared_ptr<AgentState> state_;
  AppEventReceiver events_;
  std::shared_ptr<std::optional<std::string>> failure_ =
      std::make_shared<std::optional<std::string>>();
};

// An app in the state without a socket: its queue ends stay with the test,
// and hang_ups counts the times the state shut its (pretend) socket.
struct QueuedApp {
  std::uint64_t id = 0;
  Receiver<SharedFrame> frames;
  Receiver<FetchedShare> shares;
  std::shared_ptr<int> hang_ups = std::make_shared<int>(0);

  std::vector<SharedFrame> drain() {
    std::vector<SharedFrame> out;
    while (auto f = frames.try_pop()) out.push_back(*f);
    return out;
  }

  std::vector<proto::ToSession> messages() {
    std::vector<proto::ToSession> out;
    while (auto f = frames.try_pop()) {
      auto m = proto::decode_to_session(std::string_view(**f).substr(proto::FRAME_HEADER_LEN));
      if (m) out.push_back(std::move(*m));
    }
    return out;
  }
  template <typename T>
  std::vector<T> only(const std::vector<proto::ToSession>& all) {
    std::vector<T> out;
    for (const auto& m : all) {
      if (auto* t = std::get_if<T>(&m)) out.push_back(*t);
    }
    return out;
  }
};

inline QueuedApp add_queued_app(AgentState& state, const boost::asio::any_io_executor& ex,
                                AppInfo info = {},
                                std::size_t frame_capacity = FRAME_QUEUE_CAPACITY) {
  auto frames = make_queue<SharedFrame>(ex, frame_capacity);
  auto shares = make_queue<FetchedShare>(ex, SHARE_QUEUE_CAPACITY);
  QueuedApp app;
  app.frames = std::move(frames.receiver);
  app.shares = std::move(shares.receiver);
  StateLock held = state.lock();
  app.id = held->next_app_id++;
  AppSession s;
  s.info = std::move(info);
  s.frames = std::move(frames.sender);
  s.shares = std::move(shares.sender);
  s.hang_up = [count = app.hang_ups] { ++*count; };
  held->apps.emplace(app.id, std::move(s));
  return app;
}

}  // namespace ostrel::testing

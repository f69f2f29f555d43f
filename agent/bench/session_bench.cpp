// The student-app socket under load: 16 fake apps, each a process of its own
// user, connected over the real socket.
//
//   StatusToAllApps  time from a status change (made by a task of the agent's
//                    runtime) to every app having read the status frame;
//                    p50_us and p99_us over 1000 changes.
//   idle_bytes_per_app (a counter of the same run): the agent's heap in use
//                    per connected, idle app.
//
// Run as root (the apps drop to uids of their own, as two apps per user is
// the most the agent admits).

#include <grp.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "../tests/fake_student_app.hpp"
#include "apps/agent_state.hpp"
#include "apps/app_events.hpp"
#include "apps/session_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kApps = 16;
constexpr int kChanges = 1000;
constexpr unsigned kFirstUid = 61000;

// Shared between the agent (this process) and the apps (its children).
struct Shared {
  std::atomic<int> connected{0};
  std::atomic<bool> go{false};
  std::atomic<std::uint64_t> seen[kApps]{};  // the number in the last lab name each app read
};

Shared* shared = nullptr;
std::string socket_name;

// Exactly `n` bytes, blocking; false at the end of the stream.
bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, out, n, MSG_WAITALL);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The number k of the lab name "nk" in a status payload, without decoding the
// whole message: the app's side should cost as little as it can here.
std::uint64_t lab_number(std::string_view payload) {
  constexpr std::string_view key = "\"lab\":\"n";
  const auto at = payload.find(key);
  return at == std::string_view::npos
             ? 0
             : std::strtoull(payload.data() + at + key.size(), nullptr, 10);
}

[[noreturn]] void run_app(int index) {
  const uid_t uid = kFirstUid + static_cast<uid_t>(index);
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(3);
  while (!shared->go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::optional<ostrel::testing::FakeStudentApp> app;
  for (int tries = 0; tries < 2000 && !app; ++tries) {
    app = ostrel::testing::FakeStudentApp::connect(socket_name);
    if (!app) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!app || !app->say_hello()) _exit(4);
  shared->connected.fetch_add(1);
  std::string payload;
  for (;;) {
    std::array<char, lab::proto::FRAME_HEADER_LEN> header;
    if (!read_exact(app->fd(), header.data(), header.size())) _exit(0);
    std::uint32_t length = 0;
    for (int i = 1; i < 5; ++i) length = (length << 8) | static_cast<unsigned char>(header[i]);
    payload.resize(length);
    if (!read_exact(app->fd(), payload.data(), length)) _exit(0);
    if (header[0] == 'J') {
      if (std::uint64_t k = lab_number(payload))
        shared->seen[index].store(k, std::memory_order_release);
    }
  }
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// The agent's side: its runtime, state and socket server.
struct Agent {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
      ctx.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<ostrel::AgentState> state = ostrel::new_agent_state();
  ostrel::AppEventReceiver events;
  std::size_t idle_bytes_per_app = 0;

  Agent() {
    auto channel = ostrel::app_event_channel(ctx.get_executor());
    events = std::move(channel.receiver);
    ostrel::spawn_session_server(ctx.get_executor(), socket_name, state,
                                 ostrel::SessionPeerSettings{}, std::move(channel.sender));
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~Agent() {
    guard.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }

  std::size_t apps() { return state->lock()->apps.size(); }
};

// Forks the apps (before the agent starts any thread), starts the agent, lets
// the apps connect and notes the heap the idle apps cost.
struct Setup {
  std::vector<pid_t> children;
  std::optional<Agent> agent;
  bool ready = false;

  Setup() {
    void* mem =
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;
    shared = new (mem) Shared();
    socket_name = std::string(1, '\0') +
                  fmt::format("ostrel-bench-{}-{:x}", ::getpid(), std::random_device{}());
    for (int i = 0; i < kApps; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) run_app(i);
      if (pid > 0) children.push_back(pid);
    }
    agent.emplace();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the socket is up
    const std::size_t before = heap_in_use();
    shared->go = true;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while ((shared->connected.load() < kApps || agent->apps() < kApps) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (agent->apps() < kApps) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // first frames written, all idle
    const std::size_t after = heap_in_use();
    agent->idle_bytes_per_app = after > before ? (after - before) / kApps : 0;
    ready = true;
  }

  ~Setup() {
    agent.reset();  // the apps see their connections end
    for (pid_t pid : children) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    if (shared) ::munmap(shared, sizeof(Shared));
  }
};

void StatusToAllApps(benchmark::State& st) {
  if (::geteuid() != 0) {
    st.SkipWithError("run as root: the fake apps drop to uids of their own");
    return;
  }
  Setup setup;
  if (!setup.ready || !setup.agent) {
    st.SkipWithError("the fake apps did not all connect");
    return;
  }
  Agent& agent = *setup.agent;
  std::vector<double> micros;
  micros.reserve(kChanges);
  std::uint64_t change = 0;
  for (auto _ : st) {
    ++change;
    const std::string lab = fmt::format("n{}", change);
    const auto start = Clock::now();
    // The change comes from a task of the runtime, as the hub session's do.
    boost::asio::post(agent.ctx, [&agent, &lab] { agent.state->set_lab(lab); });
    for (int i = 0; i < kApps; ++i) {
      // Yield while waiting: a spinning measurer would take a CPU from the agent.
      while (shared->seen[i].load(std::memory_order_acquire) < change) std::this_thread::yield();
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    st.SetIterationTime(took.count());
    micros.push_back(took.count() * 1e6);
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  st.counters["apps"] = kApps;
  st.counters["p50_us"] = at(0.50);
  st.counters["p99_us"] = at(0.99);
  st.counters["max_us"] = micros.back();
  st.counters["idle_bytes_per_app"] = static_cast<double>(agent.idle_bytes_per_app);
}
BENCHMARK(StatusToAllApps)->Iterations(kChanges)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Commands from the hub to a running agent (ostreld as a process, paired with
// a test lab) with one student app connected over the real socket.
//
//   CommandRoundTrips  the fake hub sends 1000 commands one after another
//                      (lock, unlock, lock, ...), each once the previous one
//                      is acknowledged and its status reached the app:
//     ack_p50_us, ack_p99_us        send -> the hub has the acknowledgement
//     status_p50_us, status_p99_us  send -> the app has the changed status

#include "../tests/agent_process.hpp"
#include "../tests/fake_hub.hpp"
#include "../tests/fake_student_app.hpp"

#include "protocol/helpers.hpp"
#include "protocol/hub_messages.hpp"
#include "protocol/session_messages.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace proto = lab::proto;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr int kCommands = 1000;

// What the app thread saw: the time of every status whose lock flag changed.
struct AppSide {
  std::vector<Clock::time_point> changes = std::vector<Clock::time_point>(kCommands + 1);
  std::atomic<int> count{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> joined{false};  // a status with the lab arrived
};

void run_app(const std::filesystem::path& socket, AppSide& side) {
  std::optional<ostrel::testing::FakeStudentApp> app;
  for (int tries = 0; tries < 5000 && !app && !side.stop; ++tries) {
    app = ostrel::testing::FakeStudentApp::connect(socket);
    if (!app) std::this_thread::sleep_for(2ms);
  }
  if (!app || !app->say_hello()) return;
  auto& connected = *app;
  bool locked = false;
  while (!side.stop) {
    auto frame = connected.read_frame(200ms);
    if (!frame) continue;
    const auto at = Clock::now();
    if (frame->kind != proto::FrameKind::Json) continue;
    auto message = proto::decode_to_session(frame->payload);
    if (!message || !std::holds_alternative<proto::to_session::Status>(*message)) continue;
    const auto& status = std::get<proto::to_session::Status>(*message).status;
    if (status.lab) side.joined = true;
    if (status.locked != locked) {
      locked = status.locked;
      const int n = side.count.load();
      if (n < static_cast<int>(side.changes.size())) side.changes[static_cast<std::size_t>(n)] = at;
      side.count.store(n + 1, std::memory_order_release);
    }
  }
}

struct Figures {
  std::vector<double> ack_us;
  std::vector<double> status_us;
  std::string failure;
};

asio::awaitable<void> pause(std::chrono::microseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The hub's script: welcome, wait for the app, then the commands.
ostrel::testing::HubScript commands_script(AppSide& side, Figures& out) {
  return [&side, &out](ostrel::testing::Connection& c) -> asio::awaitable<void> {
    // Temporaries stay out of co_await expressions: GCC 12 frees some of
    // them twice.
    auto hello = co_await c.wait_for("hello");
    if (!hello) {
      out.failure = "no hello";
      co_return;
    }
    std::string welcome =
        proto::encode_hub_message(proto::hub_msg::Welcome{1, "Bench lab", proto::now_ms()});
    co_await c.send_text(std::move(welcome));
    for (int i = 0; i < 10000 && !side.joined; ++i) co_await pause(1ms);
    if (!side.joined) {
      out.failure = "the app never saw the lab";
      co_return;
    }
    for (int i = 0; i < kCommands; ++i) {
      proto::Action action = proto::action::Unlock{};
      if (i % 2 == 0) action = proto::action::Lock{};
      const std::string text = proto::encode_hub_message(proto::hub_msg::Command{
          proto::Command{fmt::format("c{}", i), proto::now_ms(), std::move(action)}});
      const auto sent = Clock::now();
      const bool sent_ok = co_await c.send_text(text);
      if (!sent_ok) {
        out.failure = "link lost";
        co_return;
      }
      auto ack = co_await c.wait_for("ack", 5s, static_cast<std::size_t>(i));
      if (!ack) {
        out.failure = fmt::format("no acknowledgement of command {}", i);
        co_return;
      }
      const auto deadline = Clock::now() + 5s;
      while (side.count.load(std::memory_order_acquire) < i + 1 && Clock::now() < deadline) {
        co_await pause(50us);
      }
      if (side.count.load(std::memory_order_acquire) < i + 1) {
        out.failure = fmt::format("the app never saw the status of command {}", i);
        co_return;
      }
      const std::chrono::duration<double, std::micro> to_ack = ack->at - sent;
      const std::chrono::duration<double, std::micro> to_app =
          side.changes[static_cast<std::size_t>(i)] - sent;
      out.ack_us.push_back(to_ack.count());
      out.status_us.push_back(to_app.count());
    }
  };
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

void CommandRoundTrips(benchmark::State& st) {
  char tmpl[] = "/tmp/ostrel_hub_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    st.SkipWithError("no scratch folder");
    return;
  }
  const std::filesystem::path dir = tmpl;
  const auto pki = ostrel::testing::make_test_pki(ostrel::testing::TEST_DEVICE_ID);
  ostrel::testing::write_paired_state(dir / "state", pki.ca_cert, pki.client_cert, pki.client_key);

  Figures figures;
  for (auto _ : st) {
    AppSide side;
    ostrel::testing::FakeHub hub(pki, {commands_script(side, figures)});
    auto agent = ostrel::testing::AgentProcess::start(
        OSTRELD_PATH,
        {"--config", (dir / "agent.toml").string(), "--state-dir", (dir / "state").string(),
         "--hub", hub.address(), "--session-socket", (dir / "app.sock").string()});
    if (!agent) {
      figures.failure = "ostreld did not start";
      break;
    }
    std::thread app([&] { run_app(dir / "app.sock", side); });
    if (!hub.wait_scripts_done(1, 120s)) figures.failure = "the commands did not finish";
    side.stop = true;
    app.join();
    agent->signal(SIGINT);
    agent->wait_exit(5s);
  }
  std::filesystem::remove_all(dir);
  if (!figures.failure.empty() || figures.ack_us.size() != kCommands) {
    st.SkipWithError(figures.failure.empty() ? "too few commands measured"
                                             : figures.failure.c_str());
    return;
  }
  st.counters["commands"] = kCommands;
  st.counters["ack_p50_us"] = quantile(figures.ack_us, 0.50);
  st.counters["ack_p99_us"] = quantile(figures.ack_us, 0.99);
  st.counters["status_p50_us"] = quantile(figures.status_us, 0.50);
  st.counters["status_p99_us"] = quantile(figures.status_us, 0.99);
}
BENCHMARK(CommandRoundTrips)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

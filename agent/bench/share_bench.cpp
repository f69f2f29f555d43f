// A 200 MiB file share from the fake hub on loopback into a running agent's
// staging folder (ostreld as a process, no student app, so the share waits).
//
//   ShareFetch
//     fetch_ms          the files message sent -> the hub has files_status
//     sha256_ms         SHA-256 over the same bytes in this process (the floor)
//     fetch_over_sha    fetch_ms / sha256_ms
//     rss_growth_kib    the agent's largest resident size during the fetch
//                       minus its size just before
//     heartbeat_max_ms  the longest gap between state reports while the
//                       share streamed, counting the one that spans the
//                       fetch's end (the period is 1 s)

#include "../tests/agent_process.hpp"
#include "../tests/fake_hub.hpp"

#include "system/sha256.hpp"

#include "protocol/helpers.hpp"
#include "protocol/hub_messages.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace proto = lab::proto;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kShareBytes = 200ull * 1024 * 1024;
constexpr std::size_t kBlock = std::size_t{1024} * 1024;

// The share's bytes: one 1 MiB block, repeated.
std::string block() {
  std::string b(kBlock, '\0');
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return b;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Run {
  Clock::time_point sent;
  Clock::time_point status_at;
  std::atomic<bool> streaming{false};
  std::atomic<bool> ready{false};
  std::string failure;
  std::string status;
};

void ShareFetch(benchmark::State& st) {
  char tmpl[] = "/tmp/ostrel_share_bench16.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    st.SkipWithError("no scratch folder");
    return;
  }
  const std::filesystem::path dir = tmpl;
  const auto pki = ostrel::testing::make_test_pki(ostrel::testing::TEST_DEVICE_ID);
  ostrel::testing::write_paired_state(dir / "state", pki.ca_cert, pki.client_cert, pki.client_key);
  const std::string bytes = block();

  const auto hash_start = Clock::now();
  ostrel::Sha256 sha;
  for (std::uint64_t at = 0; at < kShareBytes; at += kBlock) {
    sha.update(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  }
  const std::string digest = sha.finish_hex();
  const double sha_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - hash_start).count();

  double fetch_ms = 0, heartbeat_max_ms = 0;
  long rss_growth = 0;
  for (auto _ : st) {
    Run run;
    const std::string share_id(32, 'e');
    ostrel::testing::FakeHub hub(
        pki, {[&](ostrel::testing::Connection& c) -> asio::awaitable<void> {
          // Temporaries stay out of co_await expressions: GCC 12 frees some of them twice.
          auto hello = co_await c.wait_for("hello");
          if (!hello) co_return;
          std::vector<std::string> texts = {
              proto::encode_hub_message(proto::hub_msg::Welcome{1, "Bench lab", proto::now_ms()}),
              proto::encode_hub_message(
                  proto::hub_msg::Files{share_id, "Bench", {{"big.bin", kShareBytes, digest}}})};
          co_await c.send_text(texts[0]);
          co_await c.wait_for("state");
          run.ready = true;
          while (run.ready) {
            asio::steady_timer t(co_await asio::this_coro::executor);
            t.expires_after(1ms);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          run.sent = Clock::now();
          run.streaming = true;
          co_await c.send_text(texts[1]);
          auto status = co_await c.wait_for("files_status", 120s);
          run.status_at = Clock::now();
          run.streaming = false;
          if (status) run.status = status->data;
          // The state report after the fetch closes the gap that spans it, also
          // when the fetch is shorter than the period.
          std::size_t states = 0;
          for (const auto& r : c.records()) {
            if (!r.binary && ostrel::testing::message_type(r.data) == "state") ++states;
          }
          co_await c.wait_for("state", 3s, states);
        }});
    hub.serve_path("/share/", [&](ostrel::testing::Connection& c) -> asio::awaitable<void> {
      co_await c.send_binary_stream(kShareBytes, kBlock, [&](std::uint64_t, std::span<char> out) {
        std::memcpy(out.data(), bytes.data(), out.size());
      });
      co_await c.close();
    });
    auto agent = ostrel::testing::AgentProcess::start(
        OSTRELD_PATH, {"--config", (dir / "agent.toml").string(), "--state-dir",
                       (dir / "state").string(), "--hub", hub.address(), "--session-socket",
                       (dir / "app.sock").string(), "--heartbeat-secs", "1"});
    if (!agent) {
      run.failure = "ostreld did not start";
      break;
    }
    const auto wait_start = Clock::now();
    while (!run.ready && Clock::now() - wait_start < 20s) std::this_thread::sleep_for(1ms);
    const long before = rss_kib(agent->pid());
    long peak = before;
    run.ready = false;  // the hub announces the share now
    while (!run.streaming && Clock::now() - wait_start < 30s) std::this_thread::sleep_for(100us);
    while (run.streaming) {
      peak = std::max(peak, rss_kib(agent->pid()));
      std::this_thread::sleep_for(2ms);
    }
    hub.wait_scripts_done(2, 120s);
    rss_growth = peak - before;
    fetch_ms = std::chrono::duration<double, std::milli>(run.status_at - run.sent).count();
    // Kept only while the hub lives: its streams need the hub's runtime.
    auto agent_link = hub.connections().front();
    // The gaps between state reports that fall in the fetch.
    Clock::time_point last{};
    for (const auto& r : agent_link->records()) {
      if (ostrel::testing::message_type(r.data) != "state") continue;
      if (last != Clock::time_point{} && r.at > run.sent && last < run.status_at) {
        heartbeat_max_ms = std::max(heartbeat_max_ms,
                                    std::chrono::duration<double, std::milli>(r.at - last).count());
      }
      last = r.at;
    }
    agent->signal(SIGINT);
    agent->wait_exit(5s);
    if (run.status.find("\"status\":\"waiting\"") == std::string::npos) {
      run.failure = "the share did not arrive: " + run.status + " " + agent->errors();
    }
    if (!run.failure.empty()) {
      std::filesystem::remove_all(dir);
      st.SkipWithError(run.failure.c_str());
      return;
    }
  }
  std::filesystem::remove_all(dir);
  st.counters["fetch_ms"] = fetch_ms;
  st.counters["sha256_ms"] = sha_ms;
  st.counters["fetch_over_sha"] = fetch_ms / sha_ms;
  st.counters["rss_growth_kib"] = static_cast<double>(rss_growth);
  st.counters["heartbeat_max_ms"] = heartbeat_max_ms;
}
BENCHMARK(ShareFetch)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Discovery and pairing times: a hub resolved after its first answer on
// loopback, a search that ends at its deadline, and pairing against a hub
// that answers at once.
#include "hub/discovery.hpp"
#include "hub/pairing.hpp"

#include "../tests/fake_hub.hpp"
#include "../tests/mdns_responder.hpp"
#include "../tests/pairing_hub.hpp"
#include "../tests/scratch_dir.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace {

namespace asio = boost::asio;
using namespace ostrel;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

MdnsOptions loopback(const testing::Responder& r) {
  MdnsOptions o;
  o.port = 0;
  o.query_to = r.endpoint();
  return o;
}

// From the responder's first answer to the browser's resolved event.
void ResolveAfterFirstAnswer(benchmark::State& st) {
  double worst = 0;
  for (auto _ : st) {
    testing::Responder responder;
    responder.set(testing::hub_records("Room 1", "hubpc", {"192.168.1.10"}, {"v=1"}));
    auto resolved_at = testing::run_task([&]() -> asio::awaitable<Clock::time_point> {
      auto browser = start_mdns(co_await asio::this_coro::executor, loopback(responder));
      if (!browser) co_return Clock::time_point{};
      auto events = browse_hubs(**browser);
      for (;;) {
        auto e = co_await events->pop();
        if (!e) co_return Clock::time_point{};
        if (e->kind == ServiceEvent::Kind::Resolved) co_return Clock::now();
      }
    }());
    const double ms =
        std::chrono::duration<double, std::milli>(resolved_at - *responder.first_answer()).count();
    worst = std::max(worst, ms);
    st.SetIterationTime(ms / 1000);
  }
  st.counters["worst_ms"] = worst;
}
BENCHMARK(ResolveAfterFirstAnswer)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// How far past its deadline a search ends.
void SearchOvershoot(benchmark::State& st) {
  testing::Responder responder;
  responder.set(testing::hub_records("Room 1", "hubpc", {"192.168.1.10"}, {"v=1"}));
  double worst = 0;
  for (auto _ : st) {
    const auto start = Clock::now();
    auto hubs =
        testing::run_task(discover_hubs(std::chrono::milliseconds(300), loopback(responder)));
    const double over =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() - 300;
    benchmark::DoNotOptimize(hubs);
    worst = std::max(worst, over);
    st.SetIterationTime(over / 1000);
  }
  st.counters["worst_over_ms"] = worst;
}
BENCHMARK(SearchOvershoot)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// The whole pairing against a hub that approves at once (hub's work included).
void PairWithPromptHub(benchmark::State& st) {
  static const auto pki = testing::make_test_pki(testing::TEST_DEVICE_ID);
  for (auto _ : st) {
    testing::PairPlan plan;
    plan.waiting = 0;
    testing::FakeHub hub(
        pki, {testing::pair_script(pki, plan, std::make_shared<testing::PairHubSeen>())}, false);
    testing::ScratchDir dir;
    PairingSetup setup;
    setup.code = "123456";
    setup.configured_hub = hub.address();
    setup.state_dir = dir / "state";
    setup.device.id = testing::TEST_DEVICE_ID;
    setup.print = [](const std::string&) {};
    const auto start = Clock::now();
    auto r = testing::run_task(pair_command(std::move(setup)));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!r) st.SkipWithError(r.error().message().c_str());
    st.SetIterationTime(ms / 1000);
  }
}
BENCHMARK(PairWithPromptHub)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The mDNS packet reader against crafted packets, and the browser against a
// responder on loopback that answers only what it is asked.
#include "hub/discovery.hpp"
#include "hub/mdns_browser.hpp"
#include "hub/mdns_packet.hpp"

#include "fake_hub.hpp"
#include "mdns_responder.hpp"
#include "session_harness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's allocator, which GCC ships without its header.
extern "C" std::size_t
__sanitizer_get_current_allocated_bytes();  // NOLINT(bugprone-reserved-identifier)
#endif

namespace ostrel {

void PrintTo(const MdnsCacheSizes& s, std::ostream* out) {
  *out << "{instances " << s.instances << ", srvs " << s.srvs << ", txts " << s.txts << ", hosts "
       << s.hosts << ", addresses " << s.addresses << ", reported " << s.reported << ", asked "
       << s.asked << "}";
}

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using testing::run_task;

using testing::hub_records;
using testing::instance;
using testing::Responder;
using testing::SERVICE;

TEST(MdnsPacket, ReadsWhatItWritesWithNamesAsText) {
  const std::string khmer =
      "\xe1\x9e\x94\xe1\x9e\x93\xe1\x9f\x92\xe1\x9e\x91\xe1\x9e\xb6\xe1\x9e\x94\xe1\x9f\x8b";
  auto records =
      hub_records("Room.1 " + khmer + " a\\b", "hubpc", {"192.168.1.10"}, {"lab=Room 1", "v=1"});
  auto packet = mdns::read_packet(mdns::response_packet(records));
  ASSERT_TRUE(packet);
  EXPECT_TRUE(packet->response);
  ASSERT_EQ(packet->records.size(), 4u);
  EXPECT_EQ(mdns::name_text(packet->records[0].target),
            "Room\\.1 " + khmer + " a\\\\b._pelgra-lab._tcp.local.");
  EXPECT_EQ(packet->records[1].port, 7401);
  EXPECT_EQ(mdns::name_text(packet->records[1].target), "hubpc.local.");
  EXPECT_EQ(packet->records[2].txt, (std::vector<std::string>{"lab=Room 1", "v=1"}));
  EXPECT_EQ(packet->records[3].address, std::string("\xc0\xa8\x01\x0a", 4));
  EXPECT_EQ(hub_display_name(mdns::name_text(packet->records[0].target)),
            "Room.1 " + khmer + " a\\b");
}

// A header with the counts, then the body.
std::string raw_packet(std::uint16_t questions, std::uint16_t answers, const std::string& body,
                       std::uint16_t additional = 0) {
  std::string p = {0,
                   0,
                   '\x84',
                   0,
                   static_cast<char>(questions >> 8),
                   static_cast<char>(questions),
                   static_cast<char>(answers >> 8),
                   static_cast<char>(answers),
                   0,
                   0,
                   static_cast<char>(additional >> 8),
                   static_cast<char>(additional)};
  return p + body;
}
// An A record for the name bytes `name` (already in wire form).
std::string a_record(const std::string& name) {
  return name + std::string("\x00\x01\x00\x01\x00\x00\x00\x78\x00\x04\x0a\x00\x00\x01", 14);
}

TEST(MdnsPacket, RefusesHostilePackets) {
  const std::string ok_name = std::string("\x03hub\x05local\x00", 11);
  ASSERT_TRUE(mdns::read_packet(raw_packet(0, 1, a_record(ok_name))));
  std::string many;
  for (int i = 0; i < 301; ++i) many += a_record(ok_name);
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(1, 60) + std::string(60, 'a');
  long_name.push_back('\0');
  struct Case {
    const char* what;
    std::string packet;
  } cases[] = {
      {"too short", std::string(11, '\0')},
      {"pointer to itself", raw_packet(0, 1, a_record(std::string("\xc0\x0c", 2)))},
      {"pointer forward", raw_packet(0, 1, a_record(std::string("\xc0\x20", 2)) + ok_name)},
      {"two pointers in a loop",
       raw_packet(
           0, 2, a_record(std::string("\x01x\xc0\x1e", 4)) + a_record(std::string("\xc0\x0c", 2)))},
      {"label of 64 bytes",
       raw_packet(0, 1, a_record(std::string(1, 64) + std::string(64, 'a') + '\0'))},
      {"name over 255 bytes", raw_packet(0, 1, a_record(long_name))},
      {"record past the end", raw_packet(0, 1, a_record(ok_name)).substr(0, 30)},
      {"more records than announced", raw_packet(0, 2, a_record(ok_name))},
      {"PTR data past its length",
       raw_packet(0, 1,
                  ok_name + std::string("\x00\x0c\x00\x01\x00\x00\x00\x78\x00\x02", 10) + ok_name)},
      {"more than a few hundred records", raw_packet(0, 301, many)},
  };
  for (const auto& c : cases) EXPECT_FALSE(mdns::read_packet(c.packet)) << c.what;
}

// Transaction signatures and EDNS records are no part of mDNS: several of
// each are read past like any other record, nothing lost (the sanitizer
// build would see a leak).
TEST(MdnsPacket, SignaturesAndEdnsRecordsAreReadPast) {
  const std::string ok_name = std::string("\x03hub\x05local\x00", 11);
  const std::string tsig("\x00\x00\xfa\x00\xff\x00\x00\x00\x00\x00\x00", 11);
  const std::string opt("\x00\x00\x29\x05\xa0\x00\x00\x00\x00\x00\x02\x00\x00", 13);
  auto packet = mdns::read_packet(raw_packet(0, 1, a_record(ok_name) + tsig + opt + tsig + opt, 4));
  ASSERT_TRUE(packet);
  ASSERT_EQ(packet->records.size(), 1u);
  EXPECT_EQ(mdns::name_text(packet->records[0].name), "hub.local.");
}

TEST(Discovery, DisplayNamesVersionsAndTxt) {
  EXPECT_EQ(hub_display_name("Room\\.1._pelgra-lab._tcp.local."), "Room.1");
  EXPECT_EQ(hub_display_name("Lab\\\\2\\ x._pelgra-lab._tcp.local."), "Lab\\2\\ x");
  EXPECT_EQ(hub_display_name("other._http._tcp.local..."), "other._http._tcp.local");
  for (auto [text, want] :
       std::vector<std::pair<const char*, std::optional<std::uint16_t>>>{{"1", 1},
                                                                         {"+1", 1},
                                                                         {"01", 1},
                                                                         {"65535", 65535},
                                                                         {"-1", {}},
                                                                         {"1.0", {}},
                                                                         {"", {}},
                                                                         {"+", {}},
                                                                         {"65536", {}},
                                                                         {"99999999999", {}}}) {
    EXPECT_EQ(parse_hub_version(text), want) << text;
  }
  auto txt = read_hub_txt({"LAB=Room 1", "CA=AB12", "V=1", "lab=second", "bad=\xff"});
  EXPECT_EQ(txt.lab, "Room 1");
  EXPECT_EQ(txt.ca, "AB12");
  EXPECT_EQ(txt.v, "1");
  auto odd = read_hub_txt({"lab", "ca=\xff\xfe"});
  EXPECT_EQ(odd.lab, "");
  EXPECT_EQ(odd.ca, "");
  EXPECT_EQ(odd.v, std::nullopt);
}

TEST(Discovery, HubsFoldAndRankTheirAddresses) {
  auto ip = [](const char* a) { return asio::ip::make_address(a); };
  HubsSeen seen;
  seen.add({ServiceEvent::Kind::Resolved,
            "B._pelgra-lab._tcp.local.",
            7401,
            {ip("127.0.0.5"), ip("fe80::1"), ip("192.168.1.10"), ip("8.8.8.8")},
            {"lab=first", "ca=ABCD", "v=1"}});
  seen.add({ServiceEvent::Kind::Resolved,
            "B._pelgra-lab._tcp.local.",
            7401,
            {ip("10.0.0.5"), ip("192.168.1.10"), ip("169.254.3.4")},
            {"lab=second", "v=2"}});
  seen.add({ServiceEvent::Kind::Resolved, "A._pelgra-lab._tcp.local.", 9, {}, {"v=1"}});
  seen.add(
      {ServiceEvent::Kind::Resolved, "A\\.0._pelgra-lab._tcp.local.", 9, {ip("10.1.1.1")}, {}});
  auto hubs = seen.take();
  ASSERT_EQ(hubs.size(), 2u);  // the hub without an address is dropped
  EXPECT_EQ(hubs[0].name, "A.0");
  EXPECT_EQ(hubs[0].v, std::nullopt);
  const auto& b = hubs[1];
  EXPECT_EQ(b.lab, "first");
  EXPECT_EQ(b.ca, "abcd");
  EXPECT_EQ(b.v, 1);
  std::vector<std::string> addrs;
  addrs.reserve(b.addrs.size());
  for (const auto& a : b.addrs) addrs.push_back(address_text(a));
  EXPECT_EQ(addrs,
            (std::vector<std::string>{"192.168.1.10:7401", "10.0.0.5:7401", "8.8.8.8:7401",
                                      "[fe80::1]:7401", "127.0.0.5:7401", "169.254.3.4:7401"}));
  EXPECT_EQ(find_report(hubs),
            "A.0  10.1.1.1:9  (different version)\n"
            "B  192.168.1.10:7401, 10.0.0.5:7401, 8.8.8.8:7401, [fe80::1]:7401, "
            "127.0.0.5:7401, 169.254.3.4:7401\n");
  EXPECT_EQ(hub_choices(hubs),
            (std::vector<std::string>{"  A.0  10.1.1.1:9", "  B  192.168.1.10:7401"}));
  EXPECT_EQ(find_report({}), "No lab hub answered on this network.\n");
  DiscoveredHub escape{"Evil\x1b[2J\nName", "", "", 1, {}};
  EXPECT_EQ(hub_choices({escape}), (std::vector<std::string>{"  Evil\\u{1b}[2J\\nName  "}));
}

TEST(Discovery, ProbeTakesTheFirstAddressThatAnswers) {
  asio::io_context io;
  asio::ip::tcp::acceptor open(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::acceptor closing(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto dead = closing.local_endpoint();
  closing.close();
  DiscoveredHub hub{"x", "", "", 1, {dead, open.local_endpoint()}};
  EXPECT_EQ(run_task(probe_hubs(hub)), open.local_endpoint());
  DiscoveredHub none{"x", "", "", 1, {dead}};
  EXPECT_EQ(run_task(probe_hubs(none)), std::nullopt);
}

MdnsOptions loopback_options(const Responder& r) {
  MdnsOptions o;
  o.port = 0;
  o.query_to = r.endpoint();
  return o;
}

// The next event, or none after the limit.
asio::awaitable<std::optional<ServiceEvent>> next_event(
    Receiver<ServiceEvent>& events, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  auto r = co_await (events.pop() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(r);
}

TEST(MdnsBrowser, ResolvesByFollowUpsAndHonoursGoodbyes) {
  Responder responder;
  auto records =
      hub_records("Room 1", "hubpc", {"192.168.1.10", "10.0.0.5"}, {"lab=Room 1", "ca=ab", "v=1"});
  responder.set(records);
  run_task([&]() -> asio::awaitable<bool> {
    auto browser = start_mdns(co_await asio::this_coro::executor, loopback_options(responder));
    EXPECT_TRUE(browser.ok());
    if (!browser) co_return false;
    auto events = browse_hubs(**browser);
    EXPECT_TRUE(events.ok());
    // Each answer holds only what was asked: PTR, then SRV and TXT, then A.
    auto found = co_await next_event(*events);
    EXPECT_TRUE(found && found->kind == ServiceEvent::Kind::Found);
    auto resolved = co_await next_event(*events);
    EXPECT_TRUE(resolved && resolved->kind == ServiceEvent::Kind::Resolved);
    if (!resolved) co_return false;
    EXPECT_EQ(resolved->full_name, "Room 1._pelgra-lab._tcp.local.");
    EXPECT_EQ(resolved->port, 7401);
    EXPECT_EQ(resolved->addresses.size(), 2u);
    EXPECT_EQ(resolved->txt, (std::vector<std::string>{"lab=Room 1", "ca=ab", "v=1"}));

    // A goodbye (TTL 0) for the PTR removes the service.
    auto bye = records[0];
    bye.ttl = 0;
    responder.announce({bye});
    auto removed = co_await next_event(*events);
    EXPECT_TRUE(removed && removed->kind == ServiceEvent::Kind::Removed);
    stop_browse(**browser);
    stop_mdns(**browser);
    co_return true;
  }());
}

TEST(MdnsBrowser, HostilePacketsLeaveTheBrowserWorking) {
  Responder responder;
  responder.set(hub_records("Room 1", "hubpc", {"192.168.1.10"}, {"v=1"}));
  run_task([&]() -> asio::awaitable<bool> {
    auto browser = start_mdns(co_await asio::this_coro::executor, loopback_options(responder));
    if (!browser) {
      ADD_FAILURE();
      co_return false;
    }
    auto events = browse_hubs(**browser);
    auto found = co_await next_event(*events);
    EXPECT_TRUE(found && found->kind == ServiceEvent::Kind::Found);
    responder.send_raw(raw_packet(0, 1, a_record(std::string("\xc0\x0c", 2))));
    responder.send_raw(std::string(5, '\xff'));
    // Hundreds of instances at once: the cache keeps a bounded number.
    std::vector<mdns::Record> flood;
    flood.reserve(280);
    for (int i = 0; i < 280; ++i)
      flood.push_back({SERVICE, mdns::TYPE_PTR, 120, instance("f" + std::to_string(i)), 0, {}, {}});
    responder.announce(flood);
    bool resolved = false;
    for (int i = 0; i < 400 && !resolved; ++i) {
      auto e = co_await next_event(*events);
      if (!e) break;
      resolved = e->kind == ServiceEvent::Kind::Resolved && e->full_name.starts_with("Room 1.");
    }
    EXPECT_TRUE(resolved);
    co_return true;
  }());
}

// Bytes in use on the heap, every thread's arena counted.
std::int64_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const auto m = ::mallinfo2();
  return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
#endif
}

constexpr std::uint32_t FOREVER = 0xFFFFFFFF;
constexpr int PER_CYCLE = 15;

// One cycle of the flood: 15 new instances, each on a host of its own, whose
// SRV, TXT and address are announced for as long as a TTL can say; and the
// goodbyes of their PTRs.
struct FloodCycle {
  std::vector<mdns::Record> come;
  std::vector<mdns::Record> go;
};
FloodCycle flood_cycle(int cycle) {
  FloodCycle out;
  for (int i = 0; i < PER_CYCLE; ++i) {
    const auto id = std::to_string(cycle) + "-" + std::to_string(i);
    const auto ip = "10." + std::to_string(cycle >> 8) + "." + std::to_string(cycle & 255) + "." +
                    std::to_string(i);
    auto records = hub_records("c" + id, "h" + id, {ip}, {"v=1"}, 7401, FOREVER);
    records[0].ttl = 120;  // the PTR
    out.go.push_back(records[0]);
    out.go.back().ttl = 0;
    out.come.insert(out.come.end(), records.begin(), records.end());
  }
  return out;
}

// The seed hub's TXT record, numbered.
mdns::Record seed_txt(int seq) {
  return {instance("Seed"), mdns::TYPE_TXT, FOREVER, {}, 0, {"seq=" + std::to_string(seq)}, {}};
}

// Instances that come and go by the hundred: once one has left, by goodbye or
// by expiry, nothing of it stays, and a hub announced after the flood still
// resolves.
TEST(MdnsBrowser, InstancesThatComeAndGoLeaveTheCacheFlat) {
  constexpr int CYCLES = 800;
  constexpr int WARM = 50;  // cycles before the cache is measured
  const std::string seed_name = "Seed._pelgra-lab._tcp.local.";
  const auto seed = hub_records("Seed", "seed", {"192.168.1.5"}, {"seq=0"}, 7401, FOREVER);
  const auto room = hub_records("Room 1", "hubpc", {"192.168.1.10"}, {"v=1"});
  auto seed_and_room = seed;
  seed_and_room.insert(seed_and_room.end(), room.begin(), room.end());
  enum class Leave { Goodbye, Expiry };
  for (Leave leave : {Leave::Goodbye, Leave::Expiry}) {
    SCOPED_TRACE(leave == Leave::Goodbye ? "goodbyes" : "expiry");
    Responder responder;
    responder.set(seed);
    auto later = std::make_shared<std::atomic<std::int64_t>>(0);  // seconds the clock moved on
    auto options = loopback_options(responder);
    options.query_times = {std::chrono::milliseconds(0)};  // what was asked stays asked
    options.clock = [later] {
      return std::chrono::steady_clock::now() + std::chrono::seconds(later->load());
    };
    run_task([&]() -> asio::awaitable<bool> {
      auto browser = start_mdns(co_await asio::this_coro::executor, options);
      if (!browser) {
        ADD_FAILURE() << browser.error().message();
        co_return false;
      }
      auto events = browse_hubs(**browser);
      // Waits for the Resolved event of `name` whose TXT is `txt`.
      auto resolved = [&](const std::string& name,
                          const std::vector<std::string>& txt) -> asio::awaitable<bool> {
        for (;;) {
          auto e = co_await next_event(*events);
          if (!e) co_return false;
          if (e->kind == ServiceEvent::Kind::Resolved && e->full_name == name && e->txt == txt)
            co_return true;
        }
      };
      if (!co_await resolved(seed_name, seed[2].txt)) {
        ADD_FAILURE() << "the seed hub did not resolve";
        co_return false;
      }
      // Sends the records with a new TXT for the seed; once that is reported,
      // the whole packet has been handled.
      int seq = 0;
      auto send = [&](std::vector<mdns::Record> records) -> asio::awaitable<bool> {
        records.push_back(seed_txt(++seq));
        responder.announce(records);
        co_return co_await resolved(seed_name, records.back().txt);
      };
      MdnsCacheSizes warm;
      std::int64_t warm_heap = 0;
      for (int cycle = 0; cycle < CYCLES; ++cycle) {
        auto flood = flood_cycle(cycle);
        bool handled = co_await send(std::move(flood.come));
        if (leave == Leave::Goodbye) {
          handled = handled && co_await send(std::move(flood.go));
        } else {
          *later += 121;
          handled = handled && co_await send(std::vector<mdns::Record>());
        }
        if (!handled) {
          ADD_FAILURE() << "cycle " << cycle << " was not handled";
          co_return false;
        }
        if (cycle == WARM) {
          warm = mdns_cache_sizes(**browser);
          warm_heap = heap_in_use();
        }
      }
      const auto sizes = mdns_cache_sizes(**browser);
      EXPECT_EQ(sizes, warm);
      // Only the seed is left.
      EXPECT_EQ(sizes.instances, 1u);
      EXPECT_EQ(sizes.srvs, 1u);
      EXPECT_EQ(sizes.txts, 1u);
      EXPECT_EQ(sizes.hosts, 1u);
      EXPECT_EQ(sizes.addresses, 1u);
      EXPECT_EQ(sizes.reported, 1u);
      EXPECT_LT(heap_in_use() - warm_heap, 256 * 1024);

      responder.set(seed_and_room);
      const bool announced = co_await send(std::vector<mdns::Record>(1, room[0]));
      const bool found =
          announced && co_await resolved(mdns::name_text(room[0].target), room[2].txt);
      EXPECT_TRUE(found) << "a hub announced after the flood did not resolve";
      stop_browse(**browser);
      stop_mdns(**browser);
      co_return true;
    }());
  }
}

// Threads of this process.
int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(MdnsBrowser, DiscoverHubsEndsAtItsDeadline) {
  Responder responder;
  auto a = hub_records("B lab", "pc-b", {"192.168.1.20"}, {"v=1"});
  auto b = hub_records("A lab", "pc-a", {"192.168.1.10"}, {"v=2"});
  a.insert(a.end(), b.begin(), b.end());
  responder.set(a);
  // The window leaves a loaded machine room for the three round trips that resolve a hub; the
  // queries after the first are far out, so a search that waited for them would last 30 s.
  auto options = loopback_options(responder);
  options.query_times = {std::chrono::milliseconds(0), std::chrono::seconds(30)};
  const auto window = std::chrono::seconds(2);
  const auto threads = thread_count();
  const auto start = std::chrono::steady_clock::now();
  auto hubs = run_task(discover_hubs(window, options));
  const auto took = std::chrono::steady_clock::now() - start;
  // The search has joined the browser's thread, but the kernel may take a moment to drop it
  // from the count. A thread that outlives the search never goes.
  EXPECT_TRUE(
      testing::eventually([&] { return thread_count() == threads; }, std::chrono::seconds(5)))
      << "the browser's thread outlived the search: " << thread_count() << " threads, " << threads
      << " before";
  ASSERT_TRUE(hubs.ok());
  ASSERT_EQ(hubs->size(), 2u);
  EXPECT_EQ((*hubs)[0].name, "A lab");
  EXPECT_EQ((*hubs)[1].name, "B lab");
  EXPECT_GE(took, window);
  EXPECT_LT(took, window + std::chrono::seconds(2));
}

}  // namespace
}  // namespace ostrel

#include "hub/mdns_browser.hpp"

#include "hub/mdns_packet.hpp"

#include "common/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "system/crash.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace ostrel {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

const asio::ip::address_v4 GROUP_V4 = asio::ip::make_address_v4("224.0.0.251");
const asio::ip::address_v6 GROUP_V6 = asio::ip::make_address_v6("ff02::fb");

// The cache is bounded: answers beyond these counts are not kept. SRV, TXT
// and addresses are kept only for live instances, so they stay within these
// bounds too.
constexpr std::size_t MAX_INSTANCES = 256;
constexpr std::size_t MAX_HOSTS = 256;
constexpr std::size_t MAX_ADDRESSES_PER_HOST = 16;

mdns::Name split_name(std::string_view text) {
  mdns::Name out;
  std::string label;
  for (char c : text) {
    if (c == '.') {
      if (!label.empty()) out.push_back(std::move(label));
      label.clear();
    } else {
      label.push_back(c);
    }
  }
  if (!label.empty()) out.push_back(std::move(label));
  return out;
}

struct Interfaces {
  std::vector<asio::ip::address_v4> v4;
  std::vector<unsigned> v6;
};

// Every up, multicast-capable interface, by its IPv4 addresses and its index.
Interfaces multicast_interfaces() {
  Interfaces out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  std::set<unsigned> v6;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.v4.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      if (unsigned index = ::if_nametoindex(i->ifa_name); index != 0) v6.insert(index);
    }
  }
  ::freeifaddrs(list);
  out.v6.assign(v6.begin(), v6.end());
  return out;
}

template <typename T>
struct Timed {
  T value;
  Clock::time_point expires;
};

struct Srv {
  std::uint16_t port = 0;
  mdns::Name target;
};

}  // namespace

MdnsOptions::MdnsOptions()
    : query_times{std::chrono::milliseconds(0), std::chrono::milliseconds(1000),
                  std::chrono::milliseconds(2000)},
      clock([] { return Clock::now(); }) {}

// Everything but the queue's sending end lives on the browser's thread.
struct MdnsCore {
  MdnsCore(asio::any_io_executor ex, MdnsOptions opts)
      : events_ex(std::move(ex)), options(std::move(opts)), v4(io), v6(io) {}

  asio::any_io_executor events_ex;
  MdnsOptions options;
  asio::io_context io;
  udp::socket v4;
  udp::socket v6;
  Interfaces interfaces;
  std::thread thread;

  std::mutex mutex;
  Sender<ServiceEvent> sender;          // under mutex
  std::uint64_t browse_generation = 0;  // under mutex

  // The browse, on the browser's thread.
  mdns::Name service = split_name(HUB_SERVICE_TYPE);
  std::string service_key = mdns::name_key(service);
  bool browsing = false;
  std::map<std::string, Timed<mdns::Name>> instances;           // PTR answers, by instance key
  std::map<std::string, Timed<Srv>> srvs;                       // of live instances
  std::map<std::string, Timed<std::vector<std::string>>> txts;  // of live instances
  std::map<std::string, std::map<std::string, Clock::time_point>>
      hosts;                                     // targets of live SRVs -> address bytes
  std::map<std::string, ServiceEvent> reported;  // last Resolved event per instance
  // Follow-ups (name key, type) sent since the last scheduled query, about
  // live instances and their targets.
  std::set<std::pair<std::string, std::uint16_t>> asked;

  bool open_sockets();
  void send(const std::string& packet);
  void send_query(bool with_service);
  void handle(std::string_view bytes);
  void drop_instance(const std::string& key);
  std::set<std::string> targets() const;
  void expire(Clock::time_point now);
  void report();
  void emit(ServiceEvent event);
  asio::awaitable<void> receive(udp::socket& socket);
  asio::awaitable<void> schedule(std::uint64_t generation);
};

namespace {

void share_port(udp::socket& s, boost::system::error_code& ec) {
  s.set_option(udp::socket::reuse_address(true), ec);
  if (ec) return;
  int one = 1;
  if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
  }
}

}  // namespace

namespace {

// Opens one socket on the mDNS port, shared with a system responder, with
// multicast looped back and the groups joined by `join`; closed on failure.
template <typename Join>
void open_mdns_socket(udp::socket& s, const udp::endpoint& local, const char* family, Join join) {
  boost::system::error_code ec;
  s.open(local.protocol(), ec);
  if (!ec && local.address().is_v6()) s.set_option(asio::ip::v6_only(true), ec);
  if (!ec) share_port(s, ec);
  if (!ec) s.bind(local, ec);
  if (ec) {
    lab::log::debug("ostrel::discover", "no {} mDNS socket: {}", family, ec.message());
    s.close(ec);
    return;
  }
  s.set_option(asio::ip::multicast::enable_loopback(true), ec);
  s.set_option(asio::ip::multicast::hops(255), ec);
  join(ec);
}

}  // namespace

bool MdnsCore::open_sockets() {
  interfaces = multicast_interfaces();
  open_mdns_socket(v4, udp::endpoint(asio::ip::address_v4::any(), options.port), "IPv4",
                   [&](boost::system::error_code& ec) {
                     for (const auto& a : interfaces.v4) {
                       v4.set_option(asio::ip::multicast::join_group(GROUP_V4, a), ec);
                     }
                   });
  open_mdns_socket(v6, udp::endpoint(asio::ip::address_v6::any(), options.port), "IPv6",
                   [&](boost::system::error_code& ec) {
                     for (unsigned index : interfaces.v6) {
                       v6.set_option(asio::ip::multicast::join_group(GROUP_V6, index), ec);
                     }
                   });
  return v4.is_open() || v6.is_open();
}

void MdnsCore::send(const std::string& packet) {
  if (packet.empty()) return;
  boost::system::error_code ec;
  const auto buffer = asio::buffer(packet);
  if (options.query_to) {
    auto& s = options.query_to->address().is_v4() ? v4 : v6;
    if (s.is_open()) s.send_to(buffer, *options.query_to, 0, ec);
    return;
  }
  if (v4.is_open()) {
    for (const auto& a : interfaces.v4) {
      v4.set_option(asio::ip::multicast::outbound_interface(a), ec);
      if (!ec) v4.send_to(buffer, udp::endpoint(GROUP_V4, 5353), 0, ec);
    }
  }
  if (v6.is_open()) {
    for (unsigned index : interfaces.v6) {
      v6.set_option(asio::ip::multicast::outbound_interface(index), ec);
      if (!ec)
        v6.send_to(buffer, udp::endpoint(asio::ip::address_v6(GROUP_V6.to_bytes(), index), 5353), 0,
                   ec);
    }
  }
}

// Asks for the service type (when `with_service`) and for every part of a
// known instance that is still missing, each part once until the next
// scheduled query.
void MdnsCore::send_query(bool with_service) {
  std::vector<mdns::Question> questions;
  if (with_service) questions.push_back({service, mdns::TYPE_PTR});
  auto ask = [&](const mdns::Name& name, std::uint16_t type) {
    if (asked.emplace(mdns::name_key(name), type).second) {
      questions.push_back({name, type});
    }
  };
  for (const auto& [key, instance] : instances) {
    if (!srvs.count(key)) ask(instance.value, mdns::TYPE_SRV);
    if (!txts.count(key)) ask(instance.value, mdns::TYPE_TXT);
    if (auto srv = srvs.find(key); srv != srvs.end()) {
      if (!hosts.count(mdns::name_key(srv->second.value.target))) {
        ask(srv->second.value.target, mdns::TYPE_A);
        ask(srv->second.value.target, mdns::TYPE_AAAA);
      }
    }
  }
  if (!questions.empty()) send(mdns::query_packet(questions));
}

// An instance's SRV and TXT go with it, whatever their own TTLs say.
void MdnsCore::drop_instance(const std::string& key) {
  instances.erase(key);
  srvs.erase(key);
  txts.erase(key);
}

// The hosts that live instances point at.
std::set<std::string> MdnsCore::targets() const {
  std::set<std::string> out;
  for (const auto& [key, instance] : instances) {
    if (auto srv = srvs.find(key); srv != srvs.end())
      out.insert(mdns::name_key(srv->second.value.target));
  }
  return out;
}

// Drops what has expired, then whatever no live instance needs any more.
void MdnsCore::expire(Clock::time_point now) {
  std::vector<std::string> gone;
  for (const auto& [key, instance] : instances) {
    if (instance.expires <= now) gone.push_back(key);
  }
  for (const auto& key : gone) drop_instance(key);
  std::erase_if(srvs, [&](const auto& e) { return e.second.expires <= now; });
  std::erase_if(txts, [&](const auto& e) { return e.second.expires <= now; });
  const auto live = targets();
  for (auto& [host, addrs] : hosts) {
    std::erase_if(addrs, [&](const auto& e) { return e.second <= now; });
  }
  std::erase_if(hosts, [&](const auto& e) { return e.second.empty() || !live.count(e.first); });
  std::erase_if(asked,
                [&](const auto& a) { return !instances.count(a.first) && !live.count(a.first); });
}

void MdnsCore::handle(std::string_view bytes) {
  auto packet = mdns::read_packet(bytes);
  if (!packet || !packet->response) return;
  const auto now = options.clock();
  auto until = [&](std::uint32_t ttl) { return now + std::chrono::seconds(ttl); };
  // PTRs first, then what hangs off them, so one packet can carry it all.
  for (const auto& r : packet->records) {
    if (r.type != mdns::TYPE_PTR || mdns::name_key(r.name) != service_key) continue;
    const auto key = mdns::name_key(r.target);
    if (r.ttl == 0) {
      drop_instance(key);
    } else if (instances.count(key) || instances.size() < MAX_INSTANCES) {
      const bool fresh = !instances.count(key);
      instances[key] = {r.target, until(r.ttl)};
      if (fresh) emit({ServiceEvent::Kind::Found, mdns::name_text(r.target), 0, {}, {}});
    }
  }
  for (const auto& r : packet->records) {
    if (r.type != mdns::TYPE_SRV && r.type != mdns::TYPE_TXT) continue;
    const auto key = mdns::name_key(r.name);
    if (!instances.count(key)) continue;
    if (r.type == mdns::TYPE_SRV) {
      if (r.ttl == 0)
        srvs.erase(key);
      else
        srvs[key] = {{r.port, r.target}, until(r.ttl)};
    } else {
      if (r.ttl == 0)
        txts.erase(key);
      else
        txts[key] = {r.txt, until(r.ttl)};
    }
  }
  const auto live = targets();
  for (const auto& r : packet->records) {
    if (r.type != mdns::TYPE_A && r.type != mdns::TYPE_AAAA) continue;
    const auto host = mdns::name_key(r.name);
    if (!live.count(host)) continue;
    auto it = hosts.find(host);
    if (r.ttl == 0) {
      if (it != hosts.end()) it->second.erase(r.address);
      continue;
    }
    if (it == hosts.end()) {
      if (hosts.size() >= MAX_HOSTS) continue;
      it = hosts.emplace(host, std::map<std::string, Clock::time_point>{}).first;
    }
    if (it->second.count(r.address) || it->second.size() < MAX_ADDRESSES_PER_HOST) {
      it->second[r.address] = until(r.ttl);
    }
  }
  expire(now);
  report();
  send_query(false);
}

// A Resolved event for every instance whose PTR, SRV, TXT and at least one
// address are known and that changed since it was last reported; Removed for
// those reported before that are gone.
void MdnsCore::report() {
  std::set<std::string> live;
  for (const auto& [key, instance] : instances) {
    auto srv = srvs.find(key);
    auto txt = txts.find(key);
    if (srv == srvs.end() || txt == txts.end()) continue;
    auto host = hosts.find(mdns::name_key(srv->second.value.target));
    if (host == hosts.end() || host->second.empty()) continue;
    ServiceEvent event{ServiceEvent::Kind::Resolved,
                       mdns::name_text(instance.value),
                       srv->second.value.port,
                       {},
                       txt->second.value};
    for (const auto& [bytes, expires] : host->second) {
      if (bytes.size() == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy(bytes.begin(), bytes.end(), b.begin());
        event.addresses.push_back(asio::ip::address_v4(b));
      } else {
        asio::ip::address_v6::bytes_type b;
        std::copy(bytes.begin(), bytes.end(), b.begin());
        event.addresses.push_back(asio::ip::address_v6(b));
      }
    }
    live.insert(key);
    auto last = reported.find(key);
    if (last != reported.end() && last->second.port == event.port &&
        last->second.addresses == event.addresses && last->second.txt == event.txt) {
      continue;
    }
    reported[key] = event;
    emit(std::move(event));
  }
  for (auto it = reported.begin(); it != reported.end();) {
    if (live.count(it->first)) {
      ++it;
      continue;
    }
    emit({ServiceEvent::Kind::Removed, it->second.full_name, 0, {}, {}});
    it = reported.erase(it);
  }
}

void MdnsCore::emit(ServiceEvent event) {
  std::lock_guard lock(mutex);
  if (sender.valid()) sender.try_push(event);
}

asio::awaitable<void> MdnsCore::receive(udp::socket& socket) {
  std::array<char, 9000> buffer;
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    const auto n = co_await socket.async_receive_from(
        asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
    if (ec) continue;
    if (browsing) handle(std::string_view(buffer.data(), n));
  }
}

asio::awaitable<void> MdnsCore::schedule(std::uint64_t generation) {
  const auto start = Clock::now();
  asio::steady_timer timer(io);
  for (auto at : options.query_times) {
    timer.expires_at(start + at);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lock(mutex);
      if (generation != browse_generation) co_return;
    }
    asked.clear();
    send_query(true);
  }
}

class MdnsBrowser {
 public:
  explicit MdnsBrowser(std::shared_ptr<MdnsCore> core) : core(std::move(core)) {}
  std::shared_ptr<MdnsCore> core;
};

void MdnsBrowserDeleter::operator()(MdnsBrowser* b) const {
  {
    std::lock_guard lock(b->core->mutex);
    b->core->sender.reset();
    ++b->core->browse_generation;
  }
  b->core->io.stop();
  if (b->core->thread.joinable()) b->core->thread.join();
  delete b;
}

Result<MdnsHandle> start_mdns(asio::any_io_executor ex, MdnsOptions options) {
  auto core = std::make_shared<MdnsCore>(std::move(ex), std::move(options));
  if (!core->open_sockets()) {
    return lab::fail(
        Error("cannot open an mDNS socket on port " + std::to_string(core->options.port)));
  }
  if (core->v4.is_open()) asio::co_spawn(core->io, core->receive(core->v4), report_crash());
  if (core->v6.is_open()) asio::co_spawn(core->io, core->receive(core->v6), report_crash());
  // The thread holds the core too; releasing the handle stops it and joins it.
  try {
    core->thread = std::thread([core]() mutable {
      {
        // The guard must let go of io before the core (and io) may go.
        auto guard = asio::make_work_guard(core->io);
        core->io.run();
      }
      boost::system::error_code ec;
      core->v4.close(ec);
      core->v6.close(ec);
      core.reset();
    });
  } catch (const std::system_error& e) {
    return lab::fail(Error(std::string("cannot start the mDNS browser: ") + e.what()));
  }
  return MdnsHandle(new MdnsBrowser(std::move(core)));
}

Result<Receiver<ServiceEvent>> browse_hubs(MdnsBrowser& browser) {
  auto& core = *browser.core;
  auto ends = make_queue<ServiceEvent>(core.events_ex, BROWSE_QUEUE_CAPACITY);
  std::uint64_t generation;
  {
    std::lock_guard lock(core.mutex);
    core.sender = std::move(ends.sender);
    generation = ++core.browse_generation;
  }
  asio::post(core.io, [&core, generation] {
    core.browsing = true;
    asio::co_spawn(core.io, core.schedule(generation), report_crash());
  });
  return std::move(ends.receiver);
}

void stop_browse(MdnsBrowser& browser) {
  auto& core = *browser.core;
  {
    std::lock_guard lock(core.mutex);
    core.sender.reset();
    ++core.browse_generation;
  }
  asio::post(core.io, [&core] { core.browsing = false; });
}

void stop_mdns(MdnsBrowser& browser) { browser.core->io.stop(); }

MdnsCacheSizes mdns_cache_sizes(MdnsBrowser& browser) {
  auto& core = *browser.core;
  std::promise<MdnsCacheSizes> answer;
  asio::post(core.io, [&core, &answer] {
    MdnsCacheSizes sizes{
        core.instances.size(), core.srvs.size(), core.txts.size(), core.hosts.size(), 0,
        core.reported.size(),  core.asked.size()};
    for (const auto& [host, addrs] : core.hosts) sizes.addresses += addrs.size();
    answer.set_value(sizes);
  });
  return answer.get_future().get();
}

}  // namespace ostrel

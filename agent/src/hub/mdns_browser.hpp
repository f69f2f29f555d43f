#pragma once
// An mDNS/DNS-SD browser of our own: UDP sockets on the mDNS port (shared
// with a system responder), membership of the mDNS groups on every up,
// multicast-capable interface, queries for one service type at once and
// again after 1 s and 2 s, follow-up queries for whatever an answer leaves
// out, and a bounded cache of the answers that honours their TTLs (0 is a
// goodbye); an instance's SRV, TXT and host addresses leave with it.
// It runs on a thread of its own and hands its events to the caller's task
// through a bounded queue; events that find the queue full are lost.

#include "apps/bounded_queue.hpp"
#include "system/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

inline constexpr const char* HUB_SERVICE_TYPE = "_pelgra-lab._tcp.local.";
inline constexpr std::size_t BROWSE_QUEUE_CAPACITY = 1000;

struct MdnsOptions {
  // Out of line: GCC 12 cannot build the list's initializer inside a coroutine.
  MdnsOptions();
  unsigned short port = 5353;
  // Where queries go. None: the mDNS groups on every interface. Tests point
  // it at a responder of their own.
  std::optional<boost::asio::ip::udp::endpoint> query_to;
  // When the service type is asked for, from the start of the browse.
  std::vector<std::chrono::milliseconds> query_times;  // 0 s, 1 s, 2 s
  // The clock the cache's TTLs run on (steady_clock::now).
  std::function<std::chrono::steady_clock::time_point()> clock;
};

struct ServiceEvent {
  enum class Kind { Found, Resolved, Removed };
  Kind kind = Kind::Found;
  std::string full_name;  // the instance name as text ("Room\.1._pelgra-lab._tcp.local.")
  std::uint16_t port = 0;
  std::vector<boost::asio::ip::address> addresses;
  std::vector<std::string> txt;  // the TXT strings as sent ("lab=Room 1")
};

class MdnsBrowser;
struct MdnsBrowserDeleter {
  void operator()(MdnsBrowser* b) const;
};
// Releasing the browser shuts it down and waits for its thread, which ends
// after the packet it is handling, so no browser outlives its search.
using MdnsHandle = std::unique_ptr<MdnsBrowser, MdnsBrowserDeleter>;

// Opens the sockets and starts the browser's thread; events go to tasks on `ex`.
Result<MdnsHandle> start_mdns(boost::asio::any_io_executor ex, MdnsOptions options = {});

// Browses the hubs' service type: the queue of its events (capacity 1000).
Result<Receiver<ServiceEvent>> browse_hubs(MdnsBrowser& browser);
// Stops browsing; the browser touches the queue no more once this returns.
void stop_browse(MdnsBrowser& browser);
// Shuts the browser's thread down without waiting for it.
void stop_mdns(MdnsBrowser& browser);

// How many entries the browser's cache holds, for the tests: asked of the
// browser's thread after what it is handling; waits for the answer, so only
// while the browser runs.
struct MdnsCacheSizes {
  std::size_t instances = 0;
  std::size_t srvs = 0;
  std::size_t txts = 0;
  std::size_t hosts = 0;
  std::size_t addresses = 0;
  std::size_t reported = 0;
  std::size_t asked = 0;
  bool operator==(const MdnsCacheSizes&) const = default;
};
MdnsCacheSizes mdns_cache_sizes(MdnsBrowser& browser);

}  // namespace ostrel

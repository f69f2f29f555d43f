#pragma once
// One session with the hub on /agent: hello, the wait for welcome, then the
// heartbeat, the hub's messages, the picture timer, the student apps' events
// and finished file fetches, served one at a time until the link ends.

#include "apps/app_events.hpp"
#include "apps/bounded_queue.hpp"
#include "commands/commands.hpp"
#include "commands/watch.hpp"
#include "hub/agent_setup.hpp"
#include "hub/hub_connect.hpp"
#include "system/error.hpp"
#include "system/runtime.hpp"

#include "protocol/agent_messages.hpp"
#include "protocol/hub_messages.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ostrel {

inline constexpr std::size_t FETCH_RESULT_CAPACITY = 8;
// The lab name as the student apps show it, at most this many characters.
inline constexpr std::size_t MAX_LAB_NAME_CHARS = 200;

// What outlives one session; one per agent run.
struct HubLink {
  // `bell` must be the receiving bell of `app_events`; the fetch queue made
  // here rings it too, so the session wakes for either.
  HubLink(boost::asio::any_io_executor ex, std::filesystem::path staging_dir,
          std::shared_ptr<Bell> bell, std::optional<AppEventReceiver> app_events);

  std::filesystem::path staging;
  std::optional<std::string> renewal_key;  // PEM of a pending renewal's key
  std::optional<std::pair<std::string, TlsConfig>> hub;
  std::optional<RaisedHand> hand;
  Sender<FetchOutcome> fetch_sender;
  Receiver<FetchOutcome> fetch_results;
  std::int64_t hub_clock_offset = 0;
  BlockingPool* blocking = nullptr;  // for removing folders; none: in place
  std::optional<AppEventReceiver> app_events;
  WatchState watch;
  bool joined = false;
  std::shared_ptr<Bell> bell;
};

namespace session_end {
struct Closed {
  bool operator==(const Closed&) const = default;
};
struct NoWelcome {
  bool operator==(const NoWelcome&) const = default;
};
struct Renewed {
  LabCredentials credentials;
  bool operator==(const Renewed&) const = default;
};
}  // namespace session_end
using SessionEnd = std::variant<session_end::Closed, session_end::NoWelcome, session_end::Renewed>;

// A key pair and certificate request for a renewal.
struct RenewalRequest {
  std::string key_pem;  // PKCS#8
  std::string csr_pem;
};

// A new P-256 key and a request for a certificate naming `device_id`.
lab::Result<RenewalRequest, std::string> make_renewal_request(const std::string& device_id);

// A renewed certificate may replace the old one only when it chains to the
// lab CA, carries the key of the pending renewal and names this device.
lab::Result<void, std::string> check_renewed_certificate(const std::string& ca_pem,
                                                         const std::string& cert_pem,
                                                         const std::string& key_pem,
                                                         const std::string& device_id);

// The lab name as it enters the status: bad bytes replaced, control
// characters dropped, white space trimmed, cut to MAX_LAB_NAME_CHARS.
std::string clean_lab_name(std::string_view name);

// The parts of the session that other modules provide; tests replace them.
struct SessionHooks {
  // A `files` announcement; returns the message for the hub, if any.
  std::function<std::optional<lab::proto::AgentMessage>(HubLink&, lab::proto::hub_msg::Files)>
      accept_files;
  std::function<lab::Result<RenewalRequest, std::string>(const std::string&)> renewal =
      make_renewal_request;
  // The uid of the graphical login, to choose the app that gets files.
  std::function<std::optional<std::uint32_t>(PcControl&)> login_uid;
};

struct ShareFetcher;

// The hooks of a running agent; announced shares are fetched through
// `fetcher`, or refused as not receivable without one.
SessionHooks default_session_hooks(const std::shared_ptr<ShareFetcher>& fetcher = nullptr);

struct SessionLimits {
  ConnectLimits connect;
  std::chrono::milliseconds welcome{10'000};
  std::chrono::milliseconds send{30'000};
  // The wait for the hub's answer to our close; past it the link is dropped.
  std::chrono::milliseconds close{3'000};
};

boost::asio::awaitable<Result<SessionEnd>> run_hub_session(
    std::string address, HubLink& link, const AgentSetup& setup, const LabCredentials& credentials,
    TlsConfig tls, PcControl& control, const SessionHooks& hooks, SessionLimits limits = {});

}  // namespace ostrel

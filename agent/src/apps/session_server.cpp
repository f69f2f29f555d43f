#include "apps/session_server.hpp"
#include "system/crash.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"

// GCC 12 pairs the coroutine frame's own operator delete with the wrong
// operator new in the accept loop below (a false positive of the warning).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ostrel {
namespace asio = boost::asio;
namespace {

using asio::as_tuple;
using asio::use_awaitable;
using lab::fail;

constexpr std::string_view kTarget = "ostrel::session";
constexpr int kBacklog = 128;

// Closes a descriptor unless it is handed on.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The listening socket, made by hand: Asio's endpoint cannot hold an abstract
// name of the full 107 bytes.
Result<OwnedFd> open_listener(const std::filesystem::path& path) {
  const std::string& name = path.native();
  const bool abstract = !name.empty() && name.front() == '\0';

  if (!abstract) {
    const auto parent = path.parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);  // 0777 less the umask
      if (ec) return fail(Error(ec.message()).context(fmt::format("creating {}", parent.native())));
    }
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
      return fail(Error::from_errno(errno).context(fmt::format("removing old {}", name)));
    }
  }

  const std::string listening = fmt::format("listening on {}", name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t addr_len = 0;
  if (abstract) {
    if (name.size() - 1 > MAX_SOCKET_NAME) {
      return fail(
          Error(fmt::format("an abstract socket name has at most {} bytes", MAX_SOCKET_NAME))
              .context(listening));
    }
    std::memcpy(addr.sun_path, name.data(), name.size());
    addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  } else {
    if (name.size() > MAX_SOCKET_NAME) {
      return fail(Error(fmt::format("a socket path has at most {} bytes", MAX_SOCKET_NAME))
                      .context(listening));
    }
    if (name.find('\0') != std::string::npos) {
      return fail(Error("a socket path cannot hold a NUL byte").context(listening));
    }
    std::memcpy(addr.sun_path, name.data(), name.size());
    addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  }

  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(Error::from_errno(errno).context(listening));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
    return fail(Error::from_errno(errno).context(listening));
  }
  // The mode is set before listening, so that whoever sees the socket
  // listening also finds it open to every user. Root changes this mode:
  // never through a link someone put in its place.
  if (!abstract && ::fchmodat(AT_FDCWD, name.c_str(), 0666, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(Error::from_errno(errno).context(fmt::format("opening {} to users", name)));
  }
  if (::listen(fd.get(), kBacklog) != 0) return fail(Error::from_errno(errno).context(listening));
  return fd;
}

std::string checks_field(const std::optional<std::filesystem::path>& expected) {
  return expected ? fmt::format("Some(\"{}\")", expected->native()) : std::string("None");
}

asio::awaitable<void> run_connection(SessionSocket socket, std::shared_ptr<AgentState> state,
                                     std::shared_ptr<const SessionPeerSettings> peers,
                                     AppEventSender events, SessionTimings timings,
                                     ConnectionLimit::Permit permit) {
  co_await handle_session_client(std::move(socket), std::move(state), std::move(peers),
                                 std::move(events), std::move(timings));
  (void)permit;  // held until here: the connection counts until its task ends
}

asio::awaitable<void> run_server(std::filesystem::path socket_path,
                                 std::shared_ptr<AgentState> state, SessionPeerSettings peers,
                                 AppEventSender events, SessionTimings timings) {
  Error failed =
      co_await serve_session_socket(std::move(socket_path), std::move(state), std::move(peers),
                                    std::move(events), std::move(timings));
  lab::log::error(
      "ostreld",
      "the student app cannot connect ({}); lock screen, messages and websites will not show",
      error_chain(failed));
}

}  // namespace

asio::awaitable<Error> serve_session_socket(std::filesystem::path socket_path,
                                            std::shared_ptr<AgentState> state,
                                            SessionPeerSettings peer_settings,
                                            AppEventSender events, SessionTimings timings) {
  auto listener = open_listener(socket_path);
  if (!listener) co_return std::move(listener).error();

  const auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), listener->get(), ec);
  if (ec)
    co_return Error(ec.message()).context(fmt::format("listening on {}", socket_path.native()));
  listener->release();

  lab::log::info(
      kTarget,
      {{"socket", socket_path.native()}, {"checks", checks_field(peer_settings.expected_app)}},
      "waiting for the student app");

  auto limit = std::make_shared<ConnectionLimit>(MAX_SESSION_CONNECTIONS);
  auto peers = std::make_shared<const SessionPeerSettings>(std::move(peer_settings));
  asio::steady_timer retry(ex);

  for (;;) {
    auto [waited] =
        co_await acceptor.async_wait(asio::socket_base::wait_read, as_tuple(use_awaitable));
    boost::system::error_code failure = waited;
    int fd = -1;
    if (!failure) {
      fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
          continue;  // nothing to take yet
        failure.assign(errno, boost::system::system_category());
      }
    }

    std::optional<SessionSocket> socket;
    if (!failure) {
      OwnedFd accepted(fd);
      socket.emplace(asio::make_strand(ex));
      socket->assign(asio::local::stream_protocol(), accepted.get(), failure);
      if (!failure) accepted.release();
    }
    if (failure || !socket) {
      lab::log::warn(kTarget, "student app connection failed: {}", failure.message());
      retry.expires_after(timings.accept_retry);
      (void)co_await retry.async_wait(as_tuple(use_awaitable));
      continue;
    }

    auto permit = ConnectionLimit::try_acquire(limit);
    if (!permit) {
      lab::log::warn(kTarget, "too many connections on the student app socket; refused one");
      continue;  // `socket` closes here, before anything is written to it
    }
    auto strand = socket->get_executor();
    asio::co_spawn(
        strand,
        run_connection(std::move(*socket), state, peers, events, timings, std::move(*permit)),
        report_crash());
  }
}

void spawn_session_server(const asio::any_io_executor& ex, std::filesystem::path socket_path,
                          std::shared_ptr<AgentState> state, SessionPeerSettings peers,
                          AppEventSender events, SessionTimings timings) {
  asio::co_spawn(ex,
                 run_server(std::move(socket_path), std::move(state), std::move(peers),
                            std::move(events), std::move(timings)),
                 report_crash());
}

}  // namespace ostrel

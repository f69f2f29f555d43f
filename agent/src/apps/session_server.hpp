#pragma once
// The student-app socket: one Unix-domain stream socket that every student
// app of the PC connects to, open to every local user, at most 16 connections
// at a time. Each accepted connection gets a task of its own
// (handle_session_client) on a strand of its own.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "apps/agent_state.hpp"
#include "apps/app_events.hpp"
#include "apps/session_connection.hpp"
#include "system/error.hpp"

namespace ostrel {

inline constexpr std::size_t MAX_SESSION_CONNECTIONS = 16;
// Longest socket name: a file path, or an abstract name after its NUL byte.
inline constexpr std::size_t MAX_SOCKET_NAME = 107;

// A counting semaphore taken without waiting. A permit goes back when the
// connection task that owns it ends, whatever the reason.
class ConnectionLimit {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : limit_(std::exchange(other.limit_, nullptr)) {}
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (limit_) limit_->in_use_.fetch_sub(1);
    }

   private:
    friend class ConnectionLimit;
    explicit Permit(std::shared_ptr<ConnectionLimit> limit) : limit_(std::move(limit)) {}
    std::shared_ptr<ConnectionLimit> limit_;
  };

  explicit ConnectionLimit(std::size_t permits) : permits_(permits) {}

  static std::optional<Permit> try_acquire(const std::shared_ptr<ConnectionLimit>& limit) {
    std::size_t used = limit->in_use_.load();
    do {
      if (used >= limit->permits_) return std::nullopt;
    } while (!limit->in_use_.compare_exchange_weak(used, used + 1));
    return Permit(limit);
  }

  std::size_t in_use() const { return in_use_.load(); }

 private:
  std::size_t permits_;
  std::atomic<std::size_t> in_use_{0};
};

// Sets the socket up (parent folder, old socket removed, bind, listen, mode
// 0666) and then accepts connections for as long as the agent runs. Returns
// only when setting up fails, with that error. A path whose first byte is NUL
// names a socket in the abstract namespace: no folder, no file, no mode.
boost::asio::awaitable<Error> serve_session_socket(std::filesystem::path socket_path,
                                                   std::shared_ptr<AgentState> state,
                                                   SessionPeerSettings peers, AppEventSender events,
                                                   SessionTimings timings = {});

// Runs serve_session_socket as a task of its own; a failure to set up is
// logged once, and the agent goes on without student apps.
void spawn_session_server(const boost::asio::any_io_executor& ex, std::filesystem::path socket_path,
                          std::shared_ptr<AgentState> state, SessionPeerSettings peers,
                          AppEventSender events, SessionTimings timings = {});

}  // namespace ostrel

#pragma once
// A small layer over libdbus-1 for the app's own calls to KWin and its own
// D-Bus service: a private session-bus connection per thread, opened and
// called with a time limit, owning a bus name, and serving incoming method
// calls. Only the argument types the app speaks are covered.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/result.hpp"

struct DBusConnection;
struct DBusMessage;

namespace pupilo::dbus {

// A Unix file descriptor argument. Sent: borrowed (the library sends a copy).
// Received: the reader owns a duplicate and closes it unless taken with release().
class UnixFd {
 public:
  UnixFd() = default;
  explicit UnixFd(int fd, bool owned = false) : fd_(fd), owned_(owned) {}
  UnixFd(UnixFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)), owned_(other.owned_) {}
  UnixFd& operator=(UnixFd&& other) noexcept;
  UnixFd(const UnixFd&) = delete;
  UnixFd& operator=(const UnixFd&) = delete;
  ~UnixFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  bool owned_ = false;
};

// A value inside a variant "v": the basic types. Anything else reads as monostate.
using Scalar = std::variant<std::monostate, bool, std::int32_t, std::uint32_t, std::int64_t,
                            std::uint64_t, double, std::string>;

// A dictionary a{sv} whose values are basic types, in message order.
using VarDict = std::vector<std::pair<std::string, Scalar>>;

// A top-level argument. monostate: a type this layer does not read.
using Arg = std::variant<std::monostate, bool, std::int32_t, std::uint32_t, std::int64_t,
                         std::uint64_t, double, std::string, UnixFd, VarDict>;

// The value of `key` in `dict`, or nullptr.
const Scalar* find(const VarDict& dict, std::string_view key);

enum class MessageType { MethodCall, MethodReturn, Error, Signal, Other };

// One message, shared by reference count.
class Message {
 public:
  Message() = default;
  // Takes over one reference.
  explicit Message(DBusMessage* raw);

  static Message method_call(const std::string& destination, const std::string& path,
                             const std::string& interface, const std::string& member);
  // The (empty) answer to a call; add arguments before sending.
  static Message method_return(const Message& call);
  static Message error_reply(const Message& call, const std::string& name, const std::string& text);

  explicit operator bool() const { return raw_ != nullptr; }
  DBusMessage* raw() const { return raw_.get(); }

  // Appends the argument; false when the library refuses it (bad UTF-8 in a
  // string, no memory).
  bool append(const Arg& arg);

  // The arguments, in order; a variant as the value it holds; unread types as monostate.
  std::vector<Arg> args() const;

  MessageType type() const;
  std::string path() const;
  std::string interface() const;
  std::string member() const;
  std::string sender() const;
  bool no_reply_expected() const;
  // Marks a call as wanting no answer.
  void set_no_reply();

 private:
  struct Unref {
    void operator()(DBusMessage* m) const;
  };
  std::shared_ptr<DBusMessage> raw_;
};

inline constexpr std::chrono::milliseconds SERVE_WAIT{std::chrono::seconds(3600)};
// Longest open of a connection: connect, authentication and Hello together. A
// bus that takes the connection and never answers must not hold a thread.
inline constexpr std::chrono::milliseconds OPEN_LIMIT{std::chrono::seconds(5)};
// Most descriptors that received messages may hold at once on one connection;
// past it the connection reads no further until they are handled.
inline constexpr long MAX_RECEIVED_FDS = 64;

// What a connection is for. Any program of the session may send messages to
// any connection, descriptors included.
enum class Use {
  // Serves calls to the app: what arrives while a call of its own waits for its
  // answer stays queued for serve_once.
  Serve,
  // Only makes calls: whatever it did not ask for is dropped as it is read,
  // and the descriptors it carries are closed at once.
  Calls,
};

// The session bus the app's own connections open: the address given to
// set_session_address, else DBUS_SESSION_BUS_ADDRESS (read on every open, so a
// bus that changed address is found), else where libdbus itself would look.
std::string session_address();
// For the app's own connections only, when the process's environment no
// longer names the bus (the toolkit was kept off a bus that did not answer).
void set_session_address(std::string address);

// Handles one incoming method call; returns false to stop serving.
using CallHandler = std::function<bool(const Message& call, class Connection& connection)>;
// Handles one incoming signal (those the connection asked for with AddMatch).
using SignalHandler = std::function<void(const Message& signal)>;

// A private connection, shared with no other code. Closed when destroyed; the
// process never ends because the bus went away.
class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept
      : raw_(std::exchange(other.raw_, nullptr)), use_(other.use_) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The session bus from DBUS_SESSION_BUS_ADDRESS, registered within `limit`;
  // the error is the library's text or the time limit's.
  static lab::Result<Connection> open_session(Use use = Use::Serve,
                                              std::chrono::milliseconds limit = OPEN_LIMIT);
  // The bus at `address`, the same way.
  static lab::Result<Connection> open(const std::string& address, Use use = Use::Serve,
                                      std::chrono::milliseconds limit = OPEN_LIMIT);

  explicit operator bool() const { return raw_ != nullptr; }
  bool connected() const;
  std::string unique_name() const;

  // Sends the call and waits at most `timeout` for its answer. An error reply,
  // no answer in time or a lost connection gives the D-Bus error's message.
  // A calls-only connection drops everything else it reads meanwhile, and
  // what is queued after the answer.
  lab::Result<Message> call(const Message& message, std::chrono::milliseconds timeout);

  // Sends without waiting for an answer (replies, signals); false when it
  // could not be queued.
  bool send(const Message& message);
  // Writes everything queued.
  void flush();

  // RequestName with `flags`; the bus's reply code (1 primary owner, 2 in
  // queue, 3 exists, 4 already owner), or the D-Bus error's message.
  lab::Result<std::uint32_t> request_name(const std::string& name, std::uint32_t flags,
                                          std::chrono::milliseconds timeout);

  // Waits at most `wait` for incoming messages and hands every method call,
  // in arrival order, to `handler`, and every signal to `on_signal` when
  // given; other messages are dropped. Returns true to go on, false when the
  // handler asked to stop, or an error when reading or writing on the
  // connection failed.
  lab::Result<bool> serve_once(const CallHandler& handler, std::chrono::milliseconds wait,
                               const SignalHandler& on_signal = {});
  // serve_once until the handler stops (success) or the connection fails.
  lab::Result<void> serve(const CallHandler& handler, std::chrono::milliseconds wait = SERVE_WAIT);

 private:
  Connection(DBusConnection* raw, Use use) : raw_(raw), use_(use) {}
  lab::Result<Message> call_dropping_the_rest(const Message& message,
                                              std::chrono::milliseconds timeout);
  void drop_queued();

  DBusConnection* raw_ = nullptr;
  Use use_ = Use::Serve;
};

}  // namespace pupilo::dbus

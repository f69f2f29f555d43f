#include "bus/dbus.hpp"

#include <dbus/dbus.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

namespace pupilo::dbus {

namespace {

using Clock = std::chrono::steady_clock;

int to_timeout_ms(std::chrono::milliseconds t) {
  // libdbus takes an int; a negative value would mean its own default.
  auto ms = std::clamp<std::int64_t>(t.count(), 0, std::numeric_limits<int>::max());
  return static_cast<int>(ms);
}

// The error's message, freed.
std::string take_error(DBusError& error, const char* fallback) {
  std::string text =
      dbus_error_is_set(&error) && error.message != nullptr ? error.message : fallback;
  dbus_error_free(&error);
  return text;
}

bool valid_text(const std::string& s) {
  return dbus_validate_utf8(s.c_str(), nullptr) && s.find('\0') == std::string::npos;
}

char scalar_type(const Scalar& v) {
  switch (v.index()) {
    case 1: return DBUS_TYPE_BOOLEAN;
    case 2: return DBUS_TYPE_INT32;
    case 3: return DBUS_TYPE_UINT32;
    case 4: return DBUS_TYPE_INT64;
    case 5: return DBUS_TYPE_UINT64;
    case 6: return DBUS_TYPE_DOUBLE;
    case 7: return DBUS_TYPE_STRING;
    default: return DBUS_TYPE_INVALID;
  }
}

// Appends one basic value of a Scalar or an Arg (same first eight alternatives).
template <typename V>
bool append_basic(DBusMessageIter* it, const V& v) {
  if (const auto* b = std::get_if<bool>(&v)) {
    dbus_bool_t x = *b ? TRUE : FALSE;
    return dbus_message_iter_append_basic(it, DBUS_TYPE_BOOLEAN, &x);
  }
  if (const auto* x = std::get_if<std::int32_t>(&v))
    return dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, x);
  if (const auto* x = std::get_if<std::uint32_t>(&v))
    return dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, x);
  if (const auto* x = std::get_if<std::int64_t>(&v)) {
    dbus_int64_t y = *x;
    return dbus_message_iter_append_basic(it, DBUS_TYPE_INT64, &y);
  }
  if (const auto* x = std::get_if<std::uint64_t>(&v)) {
    dbus_uint64_t y = *x;
    return dbus_message_iter_append_basic(it, DBUS_TYPE_UINT64, &y);
  }
  if (const auto* x = std::get_if<double>(&v))
    return dbus_message_iter_append_basic(it, DBUS_TYPE_DOUBLE, x);
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (!valid_text(*s)) return false;
    const char* p = s->c_str();
    return dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
  }
  return false;
}

template <typename T>
T get_basic(DBusMessageIter* it) {
  T v{};
  dbus_message_iter_get_basic(it, &v);
  return v;
}

Scalar read_scalar(DBusMessageIter* it) {
  switch (dbus_message_iter_get_arg_type(it)) {
    case DBUS_TYPE_BOOLEAN: return get_basic<dbus_bool_t>(it) != FALSE;
    case DBUS_TYPE_INT32: return static_cast<std::int32_t>(get_basic<dbus_int32_t>(it));
    case DBUS_TYPE_UINT32: return static_cast<std::uint32_t>(get_basic<dbus_uint32_t>(it));
    case DBUS_TYPE_INT64: return static_cast<std::int64_t>(get_basic<dbus_int64_t>(it));
    case DBUS_TYPE_UINT64: return static_cast<std::uint64_t>(get_basic<dbus_uint64_t>(it));
    case DBUS_TYPE_DOUBLE: return get_basic<double>(it);
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH:
    case DBUS_TYPE_SIGNATURE: return std::string(get_basic<const char*>(it));
    default: return std::monostate{};
  }
}

bool is_var_dict(DBusMessageIter* it) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return false;
  char* sig = dbus_message_iter_get_signature(it);
  bool yes = sig != nullptr && std::string_view(sig) == "a{sv}";
  dbus_free(sig);
  return yes;
}

VarDict read_var_dict(DBusMessageIter* it) {
  VarDict dict;
  DBusMessageIter entries;
  dbus_message_iter_recurse(it, &entries);
  while (dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&entries, &entry);
    std::string key = get_basic<const char*>(&entry);
    dbus_message_iter_next(&entry);
    DBusMessageIter value;
    dbus_message_iter_recurse(&entry, &value);
    dict.emplace_back(std::move(key), read_scalar(&value));
    dbus_message_iter_next(&entries);
  }
  return dict;
}

std::string or_empty(const char* s) { return s != nullptr ? s : ""; }

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                  std::chrono::milliseconds(0));
}

std::string too_slow(std::chrono::milliseconds limit) {
  return fmt::format("the session bus did not answer within {} ms", limit.count());
}

void close_raw(DBusConnection* raw) {
  dbus_connection_close(raw);
  dbus_connection_unref(raw);
}

std::mutex given_address_mutex;
std::string given_address;

}  // namespace

// libdbus reads DBUS_SESSION_BUS_ADDRESS once per process; it is read here on
// every open instead.
std::string session_address() {
  {
    std::lock_guard lock(given_address_mutex);
    if (!given_address.empty()) return given_address;
  }
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) return address;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
    const std::string path = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid()) {
      char* escaped = dbus_address_escape_value(path.c_str());
      if (escaped != nullptr) {
        std::string address = std::string("unix:path=") + escaped;
        dbus_free(escaped);
        return address;
      }
    }
  }
  return "autolaunch:";
}

void set_session_address(std::string address) {
  std::lock_guard lock(given_address_mutex);
  given_address = std::move(address);
}

namespace {

// libdbus connects with a blocking connect(), which a bus whose backlog is
// full (a stopped daemon) holds for good. The connect runs on a thread of its
// own; a caller that stops waiting leaves the thread to close what it gets.
// Such stuck connects are counted, and past a few no new one starts.
constexpr int kMaxStuckConnects = 4;
std::atomic<int> stuck_connects{0};

struct PendingConnect {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;
  DBusConnection* raw = nullptr;
  std::string error;
};

lab::Result<DBusConnection*> connect_by(const std::string& address, Clock::time_point deadline,
                                        std::chrono::milliseconds limit) {
  if (stuck_connects.load() >= kMaxStuckConnects) return lab::fail(too_slow(limit));
  auto pending = std::make_shared<PendingConnect>();
  try {
    std::thread([pending, address] {
      DBusError error;
      dbus_error_init(&error);
      DBusConnection* raw = dbus_connection_open_private(address.c_str(), &error);
      std::string text = raw == nullptr ? take_error(error, "no session bus") : std::string();
      dbus_error_free(&error);
      std::lock_guard lock(pending->mutex);
      if (pending->abandoned) {
        if (raw != nullptr) close_raw(raw);
        --stuck_connects;
        return;
      }
      pending->raw = raw;
      pending->error = std::move(text);
      pending->done = true;
      pending->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return lab::fail(std::string("no thread to connect to the session bus: ") + e.what());
  }
  std::unique_lock lock(pending->mutex);
  if (!pending->done_cv.wait_until(lock, deadline, [&] { return pending->done; })) {
    pending->abandoned = true;
    ++stuck_connects;
    return lab::fail(too_slow(limit));
  }
  if (pending->raw == nullptr) return lab::fail(std::move(pending->error));
  return pending->raw;
}

}  // namespace

// ---- UnixFd -------------------------------------------------------------------------------

UnixFd& UnixFd::operator=(UnixFd&& other) noexcept {
  if (this != &other) {
    if (owned_ && fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    owned_ = other.owned_;
  }
  return *this;
}

UnixFd::~UnixFd() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

const Scalar* find(const VarDict& dict, std::string_view key) {
  for (const auto& [k, v] : dict) {
    if (k == key) return &v;
  }
  return nullptr;
}

// ---- Message ------------------------------------------------------------------------------

void Message::Unref::operator()(DBusMessage* m) const { dbus_message_unref(m); }

Message::Message(DBusMessage* raw) : raw_(raw, Unref{}) {}

Message Message::method_call(const std::string& destination, const std::string& path,
                             const std::string& interface, const std::string& member) {
  // libdbus warns and refuses invalid names; refuse them here quietly instead.
  if (!dbus_validate_bus_name(destination.c_str(), nullptr) ||
      !dbus_validate_path(path.c_str(), nullptr) ||
      (!interface.empty() && !dbus_validate_interface(interface.c_str(), nullptr)) ||
      !dbus_validate_member(member.c_str(), nullptr)) {
    return {};
  }
  return Message(dbus_message_new_method_call(destination.c_str(), path.c_str(),
                                              interface.empty() ? nullptr : interface.c_str(),
                                              member.c_str()));
}

Message Message::method_return(const Message& call) {
  if (!call) return {};
  return Message(dbus_message_new_method_return(call.raw()));
}

Message Message::error_reply(const Message& call, const std::string& name,
                             const std::string& text) {
  if (!call || !dbus_validate_error_name(name.c_str(), nullptr) || !valid_text(text)) return {};
  return Message(dbus_message_new_error(call.raw(), name.c_str(), text.c_str()));
}

bool Message::append(const Arg& arg) {
  if (!raw_) return false;
  DBusMessageIter it;
  dbus_message_iter_init_append(raw(), &it);
  if (const auto* fd = std::get_if<UnixFd>(&arg)) {
    int x = fd->get();
    return x >= 0 && dbus_message_iter_append_basic(&it, DBUS_TYPE_UNIX_FD, &x);
  }
  if (const auto* dict = std::get_if<VarDict>(&arg)) {
    DBusMessageIter array;
    if (!dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &array)) return false;
    bool ok = true;
    for (const auto& [key, value] : *dict) {
      const char type[2] = {scalar_type(value), '\0'};
      if (type[0] == DBUS_TYPE_INVALID || !valid_text(key)) {
        ok = false;
        break;
      }
      DBusMessageIter entry, variant;
      const char* k = key.c_str();
      ok = dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
           dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &k) &&
           dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, type, &variant);
      if (!ok) break;
      ok = append_basic(&variant, value);
      ok = dbus_message_iter_close_container(&entry, &variant) && ok;
      ok = dbus_message_iter_close_container(&array, &entry) && ok;
      if (!ok) break;
    }
    if (!ok) {
      dbus_message_iter_abandon_container_if_open(&it, &array);
      return false;
    }
    return dbus_message_iter_close_container(&it, &array);
  }
  return append_basic(&it, arg);
}

std::vector<Arg> Message::args() const {
  std::vector<Arg> out;
  if (!raw_) return out;
  DBusMessageIter it;
  if (!dbus_message_iter_init(raw(), &it)) return out;
  do {
    int type = dbus_message_iter_get_arg_type(&it);
    if (type == DBUS_TYPE_VARIANT) {
      // A variant at the top (a property's value) reads as what it holds.
      DBusMessageIter inner;
      dbus_message_iter_recurse(&it, &inner);
      Scalar s = read_scalar(&inner);
      std::visit([&](auto&& v) { out.emplace_back(std::forward<decltype(v)>(v)); }, std::move(s));
    } else if (type == DBUS_TYPE_UNIX_FD) {
      out.emplace_back(UnixFd(get_basic<int>(&it), true));
    } else if (is_var_dict(&it)) {
      out.emplace_back(read_var_dict(&it));
    } else {
      Scalar s = read_scalar(&it);
      std::visit([&](auto&& v) { out.emplace_back(std::forward<decltype(v)>(v)); }, std::move(s));
    }
  } while (dbus_message_iter_next(&it));
  return out;
}

MessageType Message::type() const {
  if (!raw_) return MessageType::Other;
  switch (dbus_message_get_type(raw())) {
    case DBUS_MESSAGE_TYPE_METHOD_CALL: return MessageType::MethodCall;
    case DBUS_MESSAGE_TYPE_METHOD_RETURN: return MessageType::MethodReturn;
    case DBUS_MESSAGE_TYPE_ERROR: return MessageType::Error;
    case DBUS_MESSAGE_TYPE_SIGNAL: return MessageType::Signal;
    default: return MessageType::Other;
  }
}

std::string Message::path() const { return raw_ ? or_empty(dbus_message_get_path(raw())) : ""; }
std::string Message::interface() const {
  return raw_ ? or_empty(dbus_message_get_interface(raw())) : "";
}
std::string Message::member() const { return raw_ ? or_empty(dbus_message_get_member(raw())) : ""; }
std::string Message::sender() const { return raw_ ? or_empty(dbus_message_get_sender(raw())) : ""; }
bool Message::no_reply_expected() const { return raw_ && dbus_message_get_no_reply(raw()); }

void Message::set_no_reply() {
  if (raw_) dbus_message_set_no_reply(raw(), TRUE);
}

// ---- Connection ---------------------------------------------------------------------------

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    this->~Connection();
    raw_ = std::exchange(other.raw_, nullptr);
    use_ = other.use_;
  }
  return *this;
}

Connection::~Connection() {
  if (raw_ != nullptr) {
    close_raw(raw_);
    raw_ = nullptr;
  }
}

lab::Result<Connection> Connection::open_session(Use use, std::chrono::milliseconds limit) {
  return open(session_address(), use, limit);
}

lab::Result<Connection> Connection::open(const std::string& address, Use use,
                                         std::chrono::milliseconds limit) {
  dbus_threads_init_default();
  const auto deadline = Clock::now() + limit;
  auto raw = connect_by(address, deadline, limit);
  if (!raw) return lab::fail(std::move(raw).error());
  Connection c(*raw, use);  // closed again on every failure below
  dbus_connection_set_exit_on_disconnect(c.raw_, FALSE);
  dbus_connection_set_max_received_unix_fds(c.raw_, MAX_RECEIVED_FDS);

  // libdbus would wait for the bus's side of the authentication without end.
  while (!dbus_connection_get_is_authenticated(c.raw_)) {
    if (!dbus_connection_get_is_connected(c.raw_))
      return lab::fail(std::string("the session bus refused this app"));
    const auto left = left_until(deadline);
    if (left.count() == 0) return lab::fail(too_slow(limit));
    dbus_connection_read_write(c.raw_, to_timeout_ms(left));
  }

  // Hello by hand, within what is left of the limit.
  const auto left = left_until(deadline);
  if (left.count() == 0) return lab::fail(too_slow(limit));
  auto hello = c.call(
      Message::method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"), left);
  if (!hello) {
    if (Clock::now() >= deadline) return lab::fail(too_slow(limit));
    return lab::fail("the session bus refused this app: " + hello.error());
  }
  const auto args = hello->args();
  const auto* name = args.empty() ? nullptr : std::get_if<std::string>(&args[0]);
  if (name == nullptr || !dbus_bus_set_unique_name(c.raw_, name->c_str()))
    return lab::fail(std::string("the session bus gave this app no name"));
  return c;
}

bool Connection::connected() const {
  return raw_ != nullptr && dbus_connection_get_is_connected(raw_);
}

std::string Connection::unique_name() const {
  return raw_ != nullptr ? or_empty(dbus_bus_get_unique_name(raw_)) : "";
}

lab::Result<Message> Connection::call(const Message& message, std::chrono::milliseconds timeout) {
  if (raw_ == nullptr) return lab::fail(std::string("not connected to the bus"));
  if (!message) return lab::fail(std::string("the call could not be built"));
  if (use_ == Use::Calls) return call_dropping_the_rest(message, timeout);
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(
      raw_, message.raw(), std::max(to_timeout_ms(timeout), 1), &error);
  if (reply == nullptr) return lab::fail(take_error(error, "no reply"));
  dbus_error_free(&error);
  return Message(reply);
}

lab::Result<Message> Connection::call_dropping_the_rest(const Message& message,
                                                        std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(1));
  dbus_uint32_t serial = 0;
  if (!dbus_connection_send(raw_, message.raw(), &serial))
    return lab::fail(std::string("the call could not be sent"));
  for (;;) {
    // Everything read so far: the answer, or something nobody here asked for,
    // which goes at once with any descriptors it carries.
    while (DBusMessage* raw = dbus_connection_pop_message(raw_)) {
      Message m(raw);
      const int type = dbus_message_get_type(raw);
      if ((type != DBUS_MESSAGE_TYPE_METHOD_RETURN && type != DBUS_MESSAGE_TYPE_ERROR) ||
          dbus_message_get_reply_serial(raw) != serial) {
        continue;
      }
      drop_queued();
      if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN) return m;
      DBusError error;
      dbus_error_init(&error);
      dbus_set_error_from_message(&error, raw);
      return lab::fail(take_error(error, "error reply"));
    }
    if (!dbus_connection_get_is_connected(raw_))
      return lab::fail(std::string("the connection to the bus was lost"));
    const auto left = left_until(deadline);
    if (left.count() == 0) return lab::fail(std::string("no reply in time"));
    dbus_connection_read_write(raw_, to_timeout_ms(left));
  }
}

void Connection::drop_queued() {
  while (DBusMessage* raw = dbus_connection_pop_message(raw_)) dbus_message_unref(raw);
}

bool Connection::send(const Message& message) {
  return raw_ != nullptr && message && dbus_connection_send(raw_, message.raw(), nullptr);
}

void Connection::flush() {
  if (raw_ != nullptr) dbus_connection_flush(raw_);
}

lab::Result<std::uint32_t> Connection::request_name(const std::string& name, std::uint32_t flags,
                                                    std::chrono::milliseconds timeout) {
  auto m =
      Message::method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "RequestName");
  if (!m.append(Arg(name)) || !m.append(Arg(flags))) return lab::fail("invalid bus name " + name);
  auto reply = call(m, timeout);
  if (!reply) return lab::fail(std::move(reply).error());
  auto args = reply->args();
  if (args.empty() || !std::holds_alternative<std::uint32_t>(args[0])) {
    return lab::fail(std::string("Invalid reply from DBus server"));
  }
  return std::get<std::uint32_t>(args[0]);
}

lab::Result<bool> Connection::serve_once(const CallHandler& handler, std::chrono::milliseconds wait,
                                         const SignalHandler& on_signal) {
  if (raw_ == nullptr) return lab::fail(std::string("not connected to the bus"));
  // Calls that arrived while this thread waited for a reply are queued already;
  // read_write would wait on the socket past them.
  if (dbus_connection_get_dispatch_status(raw_) != DBUS_DISPATCH_DATA_REMAINS) {
    if (!dbus_connection_read_write(raw_, to_timeout_ms(wait))) {
      return lab::fail(std::string("the connection to the bus was lost"));
    }
  }
  while (DBusMessage* raw = dbus_connection_pop_message(raw_)) {
    Message m(raw);
    if (m.type() == MessageType::Signal && on_signal) on_signal(m);
    if (m.type() != MessageType::MethodCall) continue;
    if (!handler(m, *this)) {
      flush();
      return false;
    }
  }
  flush();
  if (!dbus_connection_get_is_connected(raw_))
    return lab::fail(std::string("the connection to the bus was lost"));
  return true;
}

lab::Result<void> Connection::serve(const CallHandler& handler, std::chrono::milliseconds wait) {
  for (;;) {
    auto more = serve_once(handler, wait);
    if (!more) return lab::fail(std::move(more).error());
    if (!*more) return {};
  }
}

}  // namespace pupilo::dbus

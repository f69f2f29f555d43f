#include "private_bus.hpp"

#include <dbus/dbus.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/process.hpp"

namespace pupilo::test {

PrivateBus::PrivateBus(Made made) {
  auto socket = dir_ / "bus";
  address_ = "unix:path=" + socket.string();
  lab::process::Command cmd{"dbus-daemon",
                            {"--session", "--nofork", "--nopidfile", "--address=" + address_},
                            std::nullopt};
  auto started = lab::process::start(cmd);
  if (!started) throw std::runtime_error("dbus-daemon: " + started.error().message);
  pid_ = *started;
  if (!wait_until([&] { return std::filesystem::exists(socket); })) {
    throw std::runtime_error("the private bus did not come up");
  }
  if (!wait_until([&] { return dbus::Connection::open(address_).ok(); })) {
    throw std::runtime_error("the private bus takes no connection");
  }
  if (made == Made::Session) env_.set("DBUS_SESSION_BUS_ADDRESS", address_);
}

void PrivateBus::appear_at(const std::filesystem::path& socket) const {
  // A link is made whole or not at all, and renamed over what was at `socket` (an
  // earlier bus's link) in one step; connecting follows it to the daemon's socket.
  const auto link = socket.parent_path() / ("." + socket.filename().string() + ".new");
  std::filesystem::create_symlink(dir_ / "bus", link);
  std::filesystem::rename(link, socket);
}

PrivateBus::~PrivateBus() { stop(); }

void PrivateBus::stop() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);  // the runner's thread reaps it
  pid_ = -1;
}

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The answer to a Hello: the unique name ":1.1", from the bus.
bool answer_hello(int fd, DBusMessage* hello) {
  DBusMessage* reply = dbus_message_new_method_return(hello);
  if (reply == nullptr) return false;
  const char* name = ":1.1";
  dbus_message_set_sender(reply, "org.freedesktop.DBus");
  dbus_message_set_destination(reply, name);
  dbus_message_append_args(reply, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  dbus_message_set_serial(reply, 1);
  char* bytes = nullptr;
  int size = 0;
  const bool marshalled = dbus_message_marshal(reply, &bytes, &size);
  dbus_message_unref(reply);
  if (!marshalled) return false;
  const bool sent = write_all(fd, bytes, static_cast<std::size_t>(size));
  dbus_free(bytes);
  return sent;
}

// The bus's side of one connection: the authentication, the answer to Hello,
// then silence; whatever else comes is read and dropped until `stop`.
void greet_then_ignore(int fd, const std::atomic<bool>& stop) {
  std::string in;
  bool begun = false, greeted = false;
  char chunk[4096];
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    if (greeted) continue;
    in.append(chunk, static_cast<std::size_t>(n));
    while (!begun) {
      if (!in.empty() && in.front() == '\0') in.erase(0, 1);
      const auto end = in.find("\r\n");
      if (end == std::string::npos) break;
      const std::string line = in.substr(0, end);
      in.erase(0, end + 2);
      if (line.starts_with("AUTH")) {
        write_all(fd, "OK 0123456789abcdef0123456789abcdef\r\n", 37);
      } else if (line == "NEGOTIATE_UNIX_FD") {
        write_all(fd, "AGREE_UNIX_FD\r\n", 15);
      } else if (line == "BEGIN") {
        begun = true;
      } else {
        write_all(fd, "ERROR\r\n", 7);
      }
    }
    if (!begun || in.size() < 16) continue;
    const int needed = dbus_message_demarshal_bytes_needed(in.data(), static_cast<int>(in.size()));
    if (needed <= 0 || in.size() < static_cast<std::size_t>(needed)) continue;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* hello = dbus_message_demarshal(in.data(), needed, &error);
    dbus_error_free(&error);
    if (hello == nullptr) return;
    greeted = answer_hello(fd, hello);
    dbus_message_unref(hello);
  }
}

}  // namespace

SilentBus::SilentBus(Stuck stuck) {
  const auto socket = dir_ / "bus";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.string().size() >= sizeof addr.sun_path)
    throw std::runtime_error("socket path too long");
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int backlog = stuck == Stuck::Connecting ? 0 : 64;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, backlog) != 0) {
    throw std::runtime_error("silent bus: no socket");
  }
  address_ = "unix:path=" + socket.string();
  env_.set("DBUS_SESSION_BUS_ADDRESS", address_);
  if (stuck == Stuck::Connecting) {
    // Never taken: with it waiting, a blocking connect waits too.
    queued_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(queued_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("silent bus: cannot fill the queue");
    return;
  }
  thread_ = std::thread([this, stuck] {
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      accepted_.push_back(fd);  // held open, never read or written unless greeted
      ++taken_;
      if (stuck == Stuck::AfterHello)
        greeters_.emplace_back(greet_then_ignore, fd, std::cref(stop_));
    }
  });
}

SilentBus::~SilentBus() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  for (auto& t : greeters_) t.join();
  for (int fd : accepted_) ::close(fd);
  if (queued_ >= 0) ::close(queued_);
  ::close(listener_);  // a connect still waiting fails now
}

FakeService::FakeService(const std::string& name, dbus::CallHandler handler)
    : handler_(std::move(handler)) {
  auto c = dbus::Connection::open_session();
  if (!c) throw std::runtime_error("fake service: " + c.error());
  connection_ = std::move(*c);
  auto code = connection_.request_name(name, 4 /* do not queue */, std::chrono::seconds(5));
  if (!code || *code != 1) throw std::runtime_error("fake service could not own " + name);
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      auto more = connection_.serve_once(handler_, std::chrono::milliseconds(50));
      if (!more || !*more) break;
    }
  });
}

FakeService::~FakeService() {
  stop_.store(true);
  thread_.join();
}

dbus::Message bool_property_reply(const dbus::Message& call, bool value) {
  auto reply = dbus::Message::method_return(call);
  DBusMessageIter it, v;
  dbus_message_iter_init_append(reply.raw(), &it);
  dbus_bool_t b = value ? TRUE : FALSE;
  dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "b", &v);
  dbus_message_iter_append_basic(&v, DBUS_TYPE_BOOLEAN, &b);
  dbus_message_iter_close_container(&it, &v);
  return reply;
}

}  // namespace pupilo::test

#include "private_bus.hpp"

#include <dbus/dbus.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "common/process.hpp"

namespace pupilo::test {

PrivateBus::PrivateBus() {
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
  env_.set("DBUS_SESSION_BUS_ADDRESS", address_);
  if (!wait_until([] { return dbus::Connection::open_session().ok(); })) {
    throw std::runtime_error("the private bus takes no connection");
  }
}

PrivateBus::~PrivateBus() { stop(); }

void PrivateBus::stop() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);  // the runner's thread reaps it
  pid_ = -1;
}

SilentBus::SilentBus(Stuck stuck) {
  const auto socket = dir_ / "bus";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.string().size() >= sizeof addr.sun_path)
    throw std::runtime_error("socket path too long");
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int backlog = stuck == Stuck::Answering ? 64 : 0;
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
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      accepted_.push_back(fd);  // held open, never read or written
      ++taken_;
    }
  });
}

SilentBus::~SilentBus() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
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

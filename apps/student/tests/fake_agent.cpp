#include "fake_agent.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace pupilo::test {

namespace proto = lab::proto;

namespace {

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

FakeAgent::FakeAgent(std::filesystem::path path) : path_(std::move(path)) { listen_again(); }

FakeAgent::~FakeAgent() {
  drop_client();
  stop_listening();
}

void FakeAgent::listen_again() {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  ::unlink(path_.c_str());
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("fake agent cannot listen");
  }
}

void FakeAgent::stop_listening() {
  if (listener_ >= 0) {
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  listener_ = -1;
}

void FakeAgent::drop_client() {
  if (client_ >= 0) ::close(client_);
  client_ = -1;
}

bool FakeAgent::accept(std::chrono::milliseconds limit) {
  drop_client();
  if (!wait_readable(listener_, std::chrono::steady_clock::now() + limit)) return false;
  client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return client_ >= 0;
}

std::optional<proto::from_session::Hello> FakeAgent::accept_app(std::chrono::milliseconds limit) {
  if (!accept(limit)) return std::nullopt;
  auto first = read_frame(limit);
  if (!first || first->kind != 'J') return std::nullopt;
  auto message = proto::decode_from_session(first->payload);
  if (!message) return std::nullopt;
  auto* hello = std::get_if<proto::from_session::Hello>(&*message);
  if (hello == nullptr || hello->protocol != 1 || hello->version != "0.1.10" || !hello->slides ||
      !hello->files || hello->control) {
    return std::nullopt;
  }
  return *hello;
}

bool FakeAgent::read_exact(char* out, std::size_t n,
                           std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    if (!wait_readable(client_, deadline)) return false;
    const ssize_t r = ::read(client_, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

std::optional<RawFrame> FakeAgent::read_frame(std::chrono::milliseconds limit) {
  if (client_ < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  unsigned char header[5];
  if (!read_exact(reinterpret_cast<char*>(header), 5, deadline)) return std::nullopt;
  const std::size_t length = (std::size_t{header[1]} << 24) | (std::size_t{header[2]} << 16) |
                             (std::size_t{header[3]} << 8) | std::size_t{header[4]};
  RawFrame frame;
  frame.kind = static_cast<char>(header[0]);
  frame.payload.resize(length);
  if (length > 0 && !read_exact(frame.payload.data(), length, deadline)) return std::nullopt;
  return frame;
}

std::optional<proto::FromSession> FakeAgent::read_message(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto frame = read_frame(std::chrono::milliseconds(remaining_ms(deadline)));
    if (!frame) return std::nullopt;
    if (frame->kind != 'J') continue;
    auto message = proto::decode_from_session(frame->payload);
    if (!message) return std::nullopt;
    return std::move(message).value();
  }
}

bool FakeAgent::quiet_for(std::chrono::milliseconds limit) {
  if (client_ < 0) return true;
  return !wait_readable(client_, std::chrono::steady_clock::now() + limit);
}

bool FakeAgent::wait_closed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (client_ >= 0) {
    if (!wait_readable(client_, deadline)) return false;
    const ssize_t r = ::read(client_, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return true;
  }
  return true;
}

void FakeAgent::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the app went away; the test sees it elsewhere
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void FakeAgent::send_frame(proto::FrameKind kind, std::string_view payload) {
  auto frame = proto::write_frame(kind, payload);
  if (!frame) throw std::runtime_error("frame too large");
  send_raw(*frame);
}

void FakeAgent::send(const proto::ToSession& message) {
  auto frame = proto::encode_to_session(message);
  if (!frame) throw std::runtime_error("message does not encode");
  send_raw(*frame);
}

void FakeAgent::send_status(const proto::SessionStatus& status) {
  send(proto::to_session::Status{status});
}

}  // namespace pupilo::test

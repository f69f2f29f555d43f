#pragma once
// A student app for the tests: a blocking client of the agent's real Unix
// socket that speaks frames. Header-only, so the benchmarks use it too.
//
//   auto app = FakeStudentApp::connect(socket_path);   // '\0'-first: abstract
//   app->say_hello({.slides = true});
//   auto status = app->read_message(1s);               // ToSession
//   app->send_message(from_session::RaiseHand{"note"});

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "protocol/frames.hpp"
#include "protocol/session_messages.hpp"

namespace ostrel::testing {

struct ReceivedFrame {
  lab::proto::FrameKind kind = lab::proto::FrameKind::Json;
  std::string payload;
};

// What a hello says; the defaults are a plain current app.
struct HelloFlags {
  std::uint16_t protocol = lab::proto::SESSION_PROTOCOL;
  std::string version = "0.1.10";
  std::optional<std::string> capture;
  bool slides = false;
  bool files = false;
  bool control = false;
};

class FakeStudentApp {
 public:
  using ms = std::chrono::milliseconds;

  static std::optional<FakeStudentApp> connect(const std::filesystem::path& socket_path,
                                               int receive_buffer = 0) {
    const std::string& name = socket_path.native();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const bool abstract = !name.empty() && name.front() == '\0';
    if (name.empty() || name.size() + (abstract ? 0 : 1) > sizeof addr.sun_path)
      return std::nullopt;
    std::memcpy(addr.sun_path, name.data(), name.size());
    const auto len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (receive_buffer > 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return FakeStudentApp(fd);
  }

  FakeStudentApp(FakeStudentApp&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FakeStudentApp& operator=(FakeStudentApp&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FakeStudentApp(const FakeStudentApp&) = delete;
  FakeStudentApp& operator=(const FakeStudentApp&) = delete;
  ~FakeStudentApp() { close(); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  bool send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool send_frame(lab::proto::FrameKind kind, std::string_view payload) {
    auto frame = lab::proto::write_frame(kind, payload);
    return frame && send_raw(*frame);
  }

  bool send_message(const lab::proto::FromSession& message) {
    auto frame = lab::proto::encode_from_session(message);
    return frame && send_raw(*frame);
  }

  bool say_hello(const HelloFlags& flags = {}) {
    return send_message(lab::proto::from_session::Hello{
        flags.protocol, flags.version, flags.capture, flags.slides, flags.files, flags.control});
  }

  // The next frame, or none on a time-out, the end of the stream or a bad header.
  std::optional<ReceivedFrame> read_frame(ms timeout = ms(2000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::array<std::uint8_t, lab::proto::FRAME_HEADER_LEN> header{};
    if (!read_exact(reinterpret_cast<char*>(header.data()), header.size(), deadline))
      return std::nullopt;
    auto announced = lab::proto::read_frame_header(header, lab::proto::FrameReceiver::StudentApp);
    if (!announced) return std::nullopt;
    ReceivedFrame frame{announced->kind, std::string(announced->length, '\0')};
    if (!read_exact(frame.payload.data(), frame.payload.size(), deadline)) return std::nullopt;
    return frame;
  }

  // The next frame as a message; none when it is not a J frame that decodes.
  std::optional<lab::proto::ToSession> read_message(ms timeout = ms(2000)) {
    auto frame = read_frame(timeout);
    if (!frame || frame->kind != lab::proto::FrameKind::Json) return std::nullopt;
    auto message = lab::proto::decode_to_session(frame->payload);
    if (!message) return std::nullopt;
    return std::move(*message);
  }

  // The next message of type T, skipping others; none on a time-out.
  template <typename T>
  std::optional<T> read_until(ms timeout = ms(2000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto frame = read_frame(left);
      if (!frame) return std::nullopt;
      if (frame->kind != lab::proto::FrameKind::Json) continue;
      auto message = lab::proto::decode_to_session(frame->payload);
      if (message && std::holds_alternative<T>(*message)) return std::get<T>(std::move(*message));
    }
  }

  // True when the agent ends the stream (after whatever it still sends) in time.
  bool closed_by_agent(ms timeout = ms(2000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    for (;;) {
      if (!wait_readable(deadline)) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  // True when nothing at all arrives within `quiet`.
  bool silent_for(ms quiet) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
  }

 private:
  explicit FakeStudentApp(int fd) : fd_(fd) {}

  bool wait_readable(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now()).count();
      if (left < 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r > 0) return true;
      if (r == 0) return false;
      if (errno != EINTR) return false;
    }
  }

  bool read_exact(char* out, std::size_t want, std::chrono::steady_clock::time_point deadline) {
    std::size_t got = 0;
    while (got < want) {
      if (!wait_readable(deadline)) return false;
      ssize_t n = ::recv(fd_, out + got, want - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
};

}  // namespace ostrel::testing

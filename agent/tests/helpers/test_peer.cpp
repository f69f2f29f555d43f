// A small program the socket tests run as a separate process: the stand-in
// for the installed student app in the peer checks, and a student app of
// another user in the per-user cases.
//
//   test_peer wait
//       prints "ready" and waits until its standard input closes.
//   test_peer app <socket> [--uid N] [--slides] [--files] [--control] [--no-read]
//       drops to user N (group N) when given, connects to the agent's socket
//       (a leading '@' stands for the NUL byte of an abstract name), says
//       hello, prints "ready", then reads until the agent closes the
//       connection ("closed") or its standard input closes. With --no-read
//       it never reads: an app that hangs.

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "protocol/session_messages.hpp"

namespace {

void say(const char* line) {
  static_cast<void>(std::fputs(line, stdout));
  static_cast<void>(std::fputc('\n', stdout));
  static_cast<void>(std::fflush(stdout));
}

void wait_for_stdin_end() {
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

int connect_to(std::string name) {
  if (!name.empty() && name.front() == '@') name.front() = '\0';
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const bool abstract = !name.empty() && name.front() == '\0';
  if (name.size() + (abstract ? 0 : 1) > sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, name.data(), name.size());
  socklen_t len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int run_app(int argc, char** argv) {
  if (argc < 3) return 2;
  lab::proto::from_session::Hello hello;
  hello.version = "0.1.10";
  long uid = -1;
  bool read_frames = true;
  for (int i = 3; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--uid" && i + 1 < argc) uid = std::strtol(argv[++i], nullptr, 10);
    if (arg == "--slides") hello.slides = true;
    if (arg == "--files") hello.files = true;
    if (arg == "--control") hello.control = true;
    if (arg == "--no-read") read_frames = false;
  }
  if (uid >= 0) {
    const auto id = static_cast<uid_t>(uid);
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) {
      say("cannot drop privileges");
      return 3;
    }
  }
  int fd = connect_to(argv[2]);
  if (fd < 0) {
    say("cannot connect");
    return 4;
  }
  // The agent may refuse before it reads the hello; the end of the stream
  // then tells the test so.
  auto frame = lab::proto::encode_from_session(hello);
  if (frame) write_all(fd, *frame);
  say("ready");
  if (!read_frames) {
    wait_for_stdin_end();
    return 0;
  }

  pollfd fds[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
  char buf[65536];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) {
      if (::read(0, buf, sizeof buf) <= 0) return 0;
    }
    if (fds[0].revents != 0) {
      if (::read(fd, buf, sizeof buf) <= 0) {
        say("closed");
        wait_for_stdin_end();
        return 0;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "wait") {
    say("ready");
    wait_for_stdin_end();
    return 0;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "app") return run_app(argc, argv);
  return 2;
}

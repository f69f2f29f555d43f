#include "pictures/kwin_screenshot.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

namespace pupilo {

namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

lab::Result<KwinGeometry> kwin_geometry(const dbus::VarDict& answer) {
  KwinGeometry g;
  const std::pair<const char*, std::uint32_t*> keys[] = {
      {"width", &g.width}, {"height", &g.height}, {"stride", &g.stride}, {"format", &g.format}};
  for (const auto& [key, out] : keys) {
    const auto* v = dbus::find(answer, key);
    const auto* u = v != nullptr ? std::get_if<std::uint32_t>(v) : nullptr;
    if (u == nullptr) return lab::fail(fmt::format("KWin's answer has no {}", key));
    *out = *u;
  }
  // Checked before anything is read, in 64 bits: two u32 values overflow 32.
  const std::uint64_t size = std::uint64_t{g.stride} * g.height;
  if (size > MAX_KWIN_PICTURE_BYTES)
    return lab::fail(fmt::format("picture of {} bytes is too large", size));
  return g;
}

lab::Result<Picture> kwin_pixels(const KwinGeometry& g, std::string_view data) {
  int r = 0, b = 0;
  switch (g.format) {
    case 4:
    case 5:
    case 6: r = 2, b = 0; break;
    case 16:
    case 17:
    case 18: r = 0, b = 2; break;
    default: return lab::fail(fmt::format("picture format {} not understood", g.format));
  }
  if (g.width < 1 || g.width > MAX_KWIN_SIDE || g.height < 1 || g.height > MAX_KWIN_SIDE ||
      std::uint64_t{g.stride} < std::uint64_t{g.width} * 4 ||
      data.size() < std::uint64_t{g.stride} * g.height) {
    return lab::fail(fmt::format("picture of {}×{} (stride {}) but {} bytes", g.width, g.height,
                                 g.stride, data.size()));
  }
  Picture p;
  p.width = g.width;
  p.height = g.height;
  p.channels = 3;
  p.pixels.resize(std::size_t{g.width} * g.height * 3);
  auto* d = p.pixels.data();
  for (std::uint32_t y = 0; y < g.height; ++y) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(data.data()) + std::size_t{y} * g.stride;
    for (std::uint32_t x = 0; x < g.width; ++x, s += 4, d += 3) {
      d[0] = s[r];
      d[1] = s[1];
      d[2] = s[b];
    }
  }
  return p;
}

lab::Result<std::string> read_kwin_pipe(int fd, std::uint64_t limit, Clock::time_point deadline) {
  std::string data;
  data.reserve(limit);
  std::size_t have = 0;
  data.resize(limit);
  while (have < limit) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return lab::fail(std::string("reading KWin's picture: timed out"));
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return lab::fail(
          fmt::format("reading KWin's picture: {}", std::system_category().message(errno)));
    }
    if (rc == 0) continue;
    ssize_t n = ::read(fd, data.data() + have, limit - have);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return lab::fail(
          fmt::format("reading KWin's picture: {}", std::system_category().message(errno)));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  data.resize(have);
  return data;
}

lab::Result<Picture> kwin_capture(dbus::Connection& bus, const KwinTimes& times) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return lab::fail(fmt::format("pipe: {}", std::system_category().message(errno)));
  Fd read_end{fds[0]}, write_end{fds[1]};

  lab::Result<dbus::Message> reply = lab::fail(std::string());
  {
    auto call = dbus::Message::method_call(
        std::string(kwin::SERVICE), std::string(kwin::SCREENSHOT_PATH),
        std::string(kwin::SCREENSHOT_INTERFACE), std::string(kwin::CAPTURE_WORKSPACE));
    dbus::VarDict options{
        {"include-cursor", false}, {"native-resolution", false}, {"hide-caller-windows", false}};
    if (!call.append(dbus::Arg(std::move(options))) ||
        !call.append(dbus::Arg(dbus::UnixFd(write_end.fd)))) {
      return lab::fail(std::string("KWin: the call could not be built"));
    }
    reply = bus.call(call, times.call);
  }                   // the call holds a copy of the write end until it goes
  write_end.reset();  // KWin holds its own
  if (!reply) return lab::fail("KWin: " + reply.error());
  auto args = reply->args();
  const auto* answer = args.empty() ? nullptr : std::get_if<dbus::VarDict>(&args[0]);
  if (answer == nullptr) return lab::fail(std::string("KWin: the answer is not a dictionary"));
  auto g = kwin_geometry(*answer);
  if (!g) return lab::fail(std::move(g).error());
  auto data =
      read_kwin_pipe(read_end.fd, std::uint64_t{g->stride} * g->height, Clock::now() + times.read);
  read_end.reset();
  if (!data) return lab::fail(std::move(data).error());
  return kwin_pixels(*g, *data);
}

}  // namespace pupilo

#pragma once
// One screen picture from KWin's screenshot interface: the pixels come back
// through a pipe whose write end goes with the call.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "bus/dbus.hpp"
#include "bus/kwin_interfaces.hpp"
#include "pictures/picture_encode.hpp"
#include "protocol/result.hpp"

namespace pupilo {

inline constexpr std::uint64_t MAX_KWIN_PICTURE_BYTES = MAX_DECODED_PICTURE_BYTES;
inline constexpr std::uint32_t MAX_KWIN_SIDE = 16'384;
// KWin writes the pixels after its answer; it may keep its end of the pipe
// open, so the read has a deadline of its own.
inline constexpr std::chrono::milliseconds KWIN_READ_LIMIT{std::chrono::seconds(5)};

struct KwinGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::uint32_t format = 0;
};

// width, height, stride and format of KWin's answer, each an unsigned 32-bit
// value; the first one missing (or of another type) gives "KWin's answer has no {}".
lab::Result<KwinGeometry> kwin_geometry(const dbus::VarDict& answer);

// The RGB picture from KWin's raw pixels (formats 4-6 BGRx, 16-18 RGBx), or
// the text of what is wrong with them.
lab::Result<Picture> kwin_pixels(const KwinGeometry& g, std::string_view data);

// Reads `fd` until its end, at most `limit` bytes (then it stops), giving up
// at `deadline`. Errors are the texts of a KWin cycle.
lab::Result<std::string> read_kwin_pipe(int fd, std::uint64_t limit,
                                        std::chrono::steady_clock::time_point deadline);

struct KwinTimes {
  std::chrono::milliseconds call = kwin::KWIN_CALL_TIMEOUT;
  std::chrono::milliseconds read = KWIN_READ_LIMIT;
};

// One KWin cycle up to the decoded picture.
lab::Result<Picture> kwin_capture(dbus::Connection& bus, const KwinTimes& times = {});

}  // namespace pupilo

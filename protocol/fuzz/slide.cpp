// Slides from the hub: parse_slide and the write/parse round trip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/frames.hpp"

using namespace lab::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto s = parse_slide(bytes);
  if (!s.ok()) {
    if (s.error().empty()) __builtin_trap();
    return 0;
  }
  if (s->jpeg.size() + SLIDE_HEADER_LEN != size || s->jpeg.size() < 4 ||
      s->jpeg.size() > MAX_SLIDE_JPEG || s->width == 0 || s->width > MAX_SLIDE_SIDE ||
      s->height == 0 || s->height > MAX_SLIDE_SIDE) {
    __builtin_trap();
  }
  if (write_slide(*s) != bytes) __builtin_trap();
  // Every accepted slide fits one S frame.
  if (!write_frame(FrameKind::Slide, bytes).ok()) __builtin_trap();
  return 0;
}

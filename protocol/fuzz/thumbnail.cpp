// P payloads: parse_thumbnail, check_picture, and the write/parse round trip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/frames.hpp"

using namespace lab::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto t = parse_thumbnail(payload);
  if (!t.ok()) {
    if (t.error().message().empty()) __builtin_trap();
    return 0;
  }
  if (size < THUMBNAIL_HEADER_LEN || t->bytes.size() != size - THUMBNAIL_HEADER_LEN) {
    __builtin_trap();
  }
  auto checked = check_picture(*t);
  if (checked.ok()) {
    if (t->bytes.empty() || t->bytes.size() > MAX_PICTURE_BYTES || t->width == 0 ||
        t->width > MAX_PICTURE_SIDE || t->height == 0 || t->height > MAX_PICTURE_SIDE) {
      __builtin_trap();
    }
  } else if (checked.error().message().empty()) {
    __builtin_trap();
  }
  if (write_thumbnail(*t) != payload) __builtin_trap();
  return 0;
}

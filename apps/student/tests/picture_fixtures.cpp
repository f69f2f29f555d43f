#include "picture_fixtures.hpp"

#include <spng.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace pupilo::test {

std::string make_png(std::uint32_t w, std::uint32_t h,
                     const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& pixel,
                     bool alpha) {
  const unsigned channels = alpha ? 4 : 3;
  std::vector<std::uint8_t> data;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t p = pixel(x, y);
      for (unsigned c = 0; c < channels; ++c)
        data.push_back(static_cast<std::uint8_t>(p >> (24 - 8 * c)));
    }
  }
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(ctx, &ihdr);
  int rc = spng_encode_image(ctx, data.data(), data.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  std::size_t len = 0;
  int err = 0;
  void* png = rc == 0 ? spng_get_png_buffer(ctx, &len, &err) : nullptr;
  spng_ctx_free(ctx);
  if (png == nullptr) throw std::runtime_error("PNG fixture not encoded");
  std::string out(static_cast<const char*>(png), len);
  std::free(png);
  return out;
}

std::string png_claiming(std::uint32_t w, std::uint32_t h) {
  std::string png = make_png(1, 1, [](auto, auto) { return 0x000000FFu; });
  // Signature (8), then IHDR: length (4), type (4), width (4), height (4), ... and its CRC
  // over type and data (4 + 13 bytes).
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put32(16, w);
  put32(20, h);
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 12; i < 12 + 17; ++i) {
    crc ^= static_cast<std::uint8_t>(png[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  put32(29, crc ^ 0xFFFFFFFFu);
  return png;
}

JpegSize baseline_jpeg_size(std::string_view j) {
  auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(j[i]); };
  if (j.size() < 4 || u(0) != 0xFF || u(1) != 0xD8 || u(j.size() - 2) != 0xFF ||
      u(j.size() - 1) != 0xD9)
    return {};
  std::size_t i = 2;
  while (i + 4 <= j.size() && u(i) == 0xFF) {
    const std::uint8_t marker = u(i + 1);
    const std::size_t len = (std::size_t{u(i + 2)} << 8) | u(i + 3);
    if (marker == 0xC0 && i + 9 <= j.size()) {
      return {static_cast<std::uint32_t>((u(i + 7) << 8) | u(i + 8)),
              static_cast<std::uint32_t>((u(i + 5) << 8) | u(i + 6))};
    }
    if (marker == 0xDA) break;  // scan data: no frame header before it
    i += 2 + len;
  }
  return {};
}

}  // namespace pupilo::test

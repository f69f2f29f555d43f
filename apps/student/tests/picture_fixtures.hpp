#pragma once
// Small pictures for the screen-picture tests: PNG files as screenshot
// programs write them, and a look inside the JPEGs the app makes.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace pupilo::test {

// A PNG of w × h, 8-bit RGBA (or RGB without alpha), each pixel from `pixel` as 0xRRGGBBAA.
std::string make_png(std::uint32_t w, std::uint32_t h,
                     const std::function<std::uint32_t(std::uint32_t x, std::uint32_t y)>& pixel,
                     bool alpha = true);

// A PNG whose header claims w × h over the data of a 1 × 1 picture: a few
// bytes that a decoder reading the header first refuses at once.
std::string png_claiming(std::uint32_t w, std::uint32_t h);

// Width and height from a baseline JPEG's SOF0 marker, or {0, 0} when the
// bytes are not a complete baseline JPEG (start and end markers, SOF0).
struct JpegSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
JpegSize baseline_jpeg_size(std::string_view jpeg);

}  // namespace pupilo::test

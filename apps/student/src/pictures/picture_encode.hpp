#pragma once
// Screen pictures made small for the teacher's console: decoded from PNG or
// taken as raw pixels, shrunk with a box filter and encoded as JPEG.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/frames.hpp"
#include "protocol/result.hpp"

namespace pupilo {

inline constexpr std::uint16_t PICTURE_WIDTH_MIN = 64;
inline constexpr std::uint16_t PICTURE_WIDTH_MAX = 1280;
inline constexpr std::uint32_t PICTURE_HEIGHT_MAX = 1920;
inline constexpr int JPEG_QUALITY = 60;
inline constexpr int JPEG_QUALITY_LOW = 35;
// The most pixel bytes the app takes in for one picture: KWin's raw answer and a
// decoded PNG alike (16384 × 16384 would take 768 MiB as RGB).
inline constexpr std::uint64_t MAX_DECODED_PICTURE_BYTES = 134'217'728;

// 8-bit pixels, rows packed: RGB (3 channels) or RGBA (4).
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned channels = 3;
  std::vector<std::uint8_t> pixels;
};

struct EncodedPicture {
  std::string bytes;  // the JPEG
  std::uint64_t at = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  lab::proto::ImageFormat format = lab::proto::ImageFormat::Jpeg;
};

// The size a picture of w × h gets for the asked width: never wider than it
// was, the width clamped to 64..1280, the height to at most 1920.
std::pair<std::uint32_t, std::uint32_t> picture_size(std::uint32_t w, std::uint32_t h,
                                                     std::uint16_t asked);

// Decodes a PNG (any bit depth or colour type) to 8-bit RGB, or RGBA with
// `channels` 4; the error is the decoder's text, or "picture of {} bytes is too
// large" when the decoded pixels would take more than MAX_DECODED_PICTURE_BYTES,
// found from the header before anything is decoded.
lab::Result<Picture> decode_png(std::string_view bytes, unsigned channels = 3);

// RGB copy of an RGB or RGBA picture; alpha is dropped, not blended.
Picture to_rgb(Picture picture);

// Shrinks an RGB picture to nw × nh (each at most the old side), every
// destination pixel the plain average of the source pixels under it. Works a
// destination row at a time: beside the result it needs one row of sums.
Picture shrink_box(const Picture& rgb, std::uint32_t nw, std::uint32_t nh);

// Baseline JPEG of an RGB picture, chroma subsampled 2 × 2; the error is the encoder's text.
lab::Result<std::string> encode_jpeg(const Picture& rgb, int quality);

// The JPEG encoder `encode_picture` uses; tests swap it to reach the retry.
using JpegEncoder = lab::Result<std::string> (*)(const Picture& rgb, int quality);

// Shrinks to the asked width, encodes at quality 60 (at 35 when over 262,144
// bytes), stamps the time and checks the result as the agent will.
lab::Result<EncodedPicture> encode_picture(Picture picture, std::uint16_t asked_width,
                                           JpegEncoder encoder = encode_jpeg);

// The P frame of an encoded picture.
std::string picture_frame(const EncodedPicture& picture);

}  // namespace pupilo

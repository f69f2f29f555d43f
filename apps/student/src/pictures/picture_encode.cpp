#include "pictures/picture_encode.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>
#include <spng.h>

#include <algorithm>
#include <memory>

#include <fmt/core.h>

#include "protocol/helpers.hpp"

namespace pupilo {

namespace {

constexpr std::uint32_t kPngSideLimit = 16384;

// libjpeg reports errors through a callback that must not return: it jumps
// back into encode_raw, which holds no object with a destructor.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void on_jpeg_error(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->text);
  std::longjmp(e->jump, 1);
}

void on_jpeg_message(j_common_ptr) {}  // warnings are not printed

// 0 on success with *out (malloc'd) and *size; otherwise 1 with the text in err->text.
int encode_raw(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, int quality,
               JpegError* err, unsigned char** out, unsigned long* size) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = on_jpeg_error;
  err->mgr.output_message = on_jpeg_message;
  if (setjmp(err->jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return 1;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);  // YCbCr, luminance 1×1, chroma 2×2
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + std::size_t{cinfo.next_scanline} * width * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return 0;
}

// Source span [first, last) under destination index i of n over a side of `side`.
std::pair<std::uint32_t, std::uint32_t> span(std::uint32_t i, std::uint32_t n, std::uint32_t side) {
  auto first = static_cast<std::uint32_t>(std::uint64_t{i} * side / n);
  auto last = static_cast<std::uint32_t>((std::uint64_t{i + 1} * side + n - 1) / n);
  return {first, std::max(last, first + 1)};
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> picture_size(std::uint32_t w, std::uint32_t h,
                                                     std::uint16_t asked) {
  const std::uint32_t W = w == 0 ? 1 : w;
  const std::uint32_t target =
      std::clamp<std::uint32_t>(asked, PICTURE_WIDTH_MIN, PICTURE_WIDTH_MAX);
  const std::uint32_t nw = std::min(W, target);
  std::uint64_t nh = std::uint64_t{h} * nw / W;
  nh = std::min<std::uint64_t>(nh, PICTURE_HEIGHT_MAX);
  if (nh == 0) nh = 1;
  return {nw, static_cast<std::uint32_t>(nh)};
}

lab::Result<Picture> decode_png(std::string_view bytes, unsigned channels) {
  const int fmt = channels == 4 ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) return lab::fail(std::string("out of memory"));
  int rc = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
  if (rc == 0) rc = spng_set_image_limits(ctx.get(), kPngSideLimit, kPngSideLimit);
  spng_ihdr ihdr{};
  if (rc == 0) rc = spng_get_ihdr(ctx.get(), &ihdr);
  std::size_t size = 0;
  if (rc == 0) rc = spng_decoded_image_size(ctx.get(), fmt, &size);
  if (rc != 0) return lab::fail(std::string(spng_strerror(rc)));
  // A small file can claim a huge picture: refused before anything is allocated.
  if (size > MAX_DECODED_PICTURE_BYTES)
    return lab::fail(fmt::format("picture of {} bytes is too large", size));
  Picture p;
  p.width = ihdr.width;
  p.height = ihdr.height;
  p.channels = channels == 4 ? 4 : 3;
  p.pixels.resize(size);
  rc = spng_decode_image(ctx.get(), p.pixels.data(), size, fmt, SPNG_DECODE_TRNS);
  if (rc != 0) return lab::fail(std::string(spng_strerror(rc)));
  return p;
}

Picture to_rgb(Picture picture) {
  if (picture.channels == 3) return picture;
  Picture out;
  out.width = picture.width;
  out.height = picture.height;
  out.channels = 3;
  const std::size_t n = std::size_t{picture.width} * picture.height;
  out.pixels.resize(n * 3);
  const std::uint8_t* s = picture.pixels.data();
  std::uint8_t* d = out.pixels.data();
  for (std::size_t i = 0; i < n; ++i, s += picture.channels, d += 3) {
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
  }
  return out;
}

Picture shrink_box(const Picture& rgb, std::uint32_t nw, std::uint32_t nh) {
  const std::uint32_t w = rgb.width, h = rgb.height;
  Picture out;
  out.width = nw;
  out.height = nh;
  out.channels = 3;
  out.pixels.resize(std::size_t{nw} * nh * 3);

  std::vector<std::pair<std::uint32_t, std::uint32_t>> xs(nw);
  for (std::uint32_t x = 0; x < nw; ++x) xs[x] = span(x, nw, w);
  // Per destination row: the source rows under it, each summed into nw sums per
  // channel, then divided once by the number of source pixels, rounded.
  std::vector<std::uint64_t> acc(std::size_t{nw} * 3);
  for (std::uint32_t y = 0; y < nh; ++y) {
    auto [y0, y1] = span(y, nh, h);
    std::fill(acc.begin(), acc.end(), 0);
    for (std::uint32_t sy = y0; sy < y1; ++sy) {
      const std::uint8_t* src = rgb.pixels.data() + std::size_t{sy} * w * 3;
      for (std::uint32_t x = 0; x < nw; ++x) {
        std::uint32_t r = 0, g = 0, b = 0;
        for (std::uint32_t sx = xs[x].first; sx < xs[x].second; ++sx) {
          r += src[std::size_t{sx} * 3];
          g += src[std::size_t{sx} * 3 + 1];
          b += src[std::size_t{sx} * 3 + 2];
        }
        acc[std::size_t{x} * 3] += r;
        acc[std::size_t{x} * 3 + 1] += g;
        acc[std::size_t{x} * 3 + 2] += b;
      }
    }
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * nw * 3;
    for (std::uint32_t x = 0; x < nw; ++x) {
      const std::uint64_t count = std::uint64_t{xs[x].second - xs[x].first} * (y1 - y0);
      for (int c = 0; c < 3; ++c)
        dst[x * 3 + c] = static_cast<std::uint8_t>((acc[x * 3 + c] + count / 2) / count);
    }
  }
  return out;
}

lab::Result<std::string> encode_jpeg(const Picture& rgb, int quality) {
  if (rgb.channels != 3 || rgb.width == 0 || rgb.height == 0 || rgb.width > JPEG_MAX_DIMENSION ||
      rgb.height > JPEG_MAX_DIMENSION ||
      rgb.pixels.size() < std::size_t{rgb.width} * rgb.height * 3) {
    return lab::fail(std::string("the picture cannot be encoded as JPEG"));
  }
  JpegError err{};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = encode_raw(rgb.pixels.data(), rgb.width, rgb.height, quality, &err, &out, &size);
  std::unique_ptr<unsigned char, decltype(&std::free)> owned(out, std::free);
  if (rc != 0) return lab::fail(std::string(err.text));
  return std::string(reinterpret_cast<const char*>(out), size);
}

lab::Result<EncodedPicture> encode_picture(Picture picture, std::uint16_t asked_width,
                                           JpegEncoder encoder) {
  Picture rgb = to_rgb(std::move(picture));
  auto [nw, nh] = picture_size(rgb.width, rgb.height, asked_width);
  if (nw != rgb.width || nh != rgb.height) {
    if (rgb.width == 0 || rgb.height == 0)
      return lab::fail(std::string("could not shrink: the picture is empty"));
    rgb = shrink_box(rgb, nw, nh);
  }
  auto jpeg = encoder(rgb, JPEG_QUALITY);
  if (jpeg && jpeg->size() > lab::proto::MAX_PICTURE_BYTES) jpeg = encoder(rgb, JPEG_QUALITY_LOW);
  if (!jpeg) return lab::fail(std::move(jpeg).error());
  EncodedPicture out;
  out.at = lab::proto::now_ms();
  out.width = static_cast<std::uint16_t>(std::min<std::uint32_t>(nw, 0xffff));
  out.height = static_cast<std::uint16_t>(std::min<std::uint32_t>(nh, 0xffff));
  out.bytes = std::move(*jpeg);
  if (auto ok = lab::proto::check_picture(out.width, out.height, out.format, out.bytes); !ok) {
    return lab::fail(ok.error().message());
  }
  return out;
}

std::string picture_frame(const EncodedPicture& picture) {
  lab::proto::ThumbnailFrame t{picture.at, picture.width, picture.height, picture.format,
                               picture.bytes};
  auto frame =
      lab::proto::write_frame(lab::proto::FrameKind::Picture, lab::proto::write_thumbnail(t));
  return frame ? std::move(*frame) : std::string();
}

}  // namespace pupilo

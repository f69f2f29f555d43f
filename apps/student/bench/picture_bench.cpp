// One screen picture of 1920 × 1080 made into a 320-pixel-wide JPEG, by each path.
//   student_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <spng.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "picture_fixtures.hpp"
#include "pictures/kwin_screenshot.hpp"
#include "pictures/picture_encode.hpp"

namespace {

using namespace pupilo;

constexpr std::uint32_t kW = 1920, kH = 1080;

// A desktop-like screen: gradients, a checker of windows and some text-like noise.
std::uint32_t screen_pixel(std::uint32_t x, std::uint32_t y) {
  std::uint32_t r = x * 255 / kW, g = y * 255 / kH, b = ((x / 64 + y / 48) % 2) * 180;
  if ((x * 7 + y * 13) % 23 == 0) r = g = b = 20;  // fine detail, as text has
  return (r << 24) | (g << 16) | (b << 8) | 0xFF;
}

// KWin's raw answer: BGRx (format 5), stride 4 × width.
const std::string& raw_screen() {
  static const std::string raw = [] {
    std::string d(std::size_t{kW} * kH * 4, '\0');
    for (std::uint32_t y = 0; y < kH; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) {
        std::uint32_t p = screen_pixel(x, y);
        char* o = &d[(std::size_t{y} * kW + x) * 4];
        o[0] = char(p >> 8), o[1] = char(p >> 16), o[2] = char(p >> 24), o[3] = char(0xFF);
      }
    }
    return d;
  }();
  return raw;
}

const std::string& png_screen() {
  static const std::string png = test::make_png(kW, kH, screen_pixel, false);
  return png;
}

void BM_KwinPath(benchmark::State& state) {
  const KwinGeometry g{kW, kH, kW * 4, 5};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto p = kwin_pixels(g, raw_screen());
    auto e = encode_picture(std::move(*p), 320);
    bytes = e->bytes.size();
    benchmark::DoNotOptimize(e);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_KwinPath)->Unit(benchmark::kMillisecond);

// The pipe's 8 MB as the picture thread reads them.
void BM_KwinPipeRead(benchmark::State& state) {
  const std::string& raw = raw_screen();
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) state.SkipWithError("pipe");
    std::thread writer([&] {
      std::size_t done = 0;
      while (done < raw.size()) {
        ssize_t n = ::write(fds[1], raw.data() + done, raw.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fds[1]);
    });
    auto data = read_kwin_pipe(fds[0], raw.size(),
                               std::chrono::steady_clock::now() + std::chrono::seconds(5));
    writer.join();
    ::close(fds[0]);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_KwinPipeRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ToolDecode(benchmark::State& state) {
  for (auto _ : state) {
    auto p = decode_png(png_screen());
    benchmark::DoNotOptimize(p);
  }
  state.counters["png_bytes"] = static_cast<double>(png_screen().size());
}
BENCHMARK(BM_ToolDecode)->Unit(benchmark::kMillisecond);

// The floor: libspng alone, straight to 8-bit RGB, on the same file.
void BM_SpngDecodeFloor(benchmark::State& state) {
  std::vector<std::uint8_t> out(std::size_t{kW} * kH * 3);
  for (auto _ : state) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png_screen().data(), png_screen().size());
    spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_RGB8, 0);
    spng_ctx_free(ctx);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SpngDecodeFloor)->Unit(benchmark::kMillisecond);

void BM_ToolShrinkEncode(benchmark::State& state) {
  const Picture decoded = *decode_png(png_screen());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto e = encode_picture(decoded, 320);
    bytes = e->bytes.size();
    benchmark::DoNotOptimize(e);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ToolShrinkEncode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

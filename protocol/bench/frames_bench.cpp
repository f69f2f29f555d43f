// Writing and reading the largest slide frame, against a plain memcpy of the
// same bytes. A slide is framed once and then shared by every app, so framing
// should cost little more than the one copy it has to make.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <string>

#include "protocol/frames.hpp"

namespace {

using namespace lab::proto;

// The largest slide: a 1.5 MB JPEG (1,572,874 bytes with its header).
const std::string& slide_payload() {
  static const std::string payload = [] {
    std::string jpeg(MAX_SLIDE_JPEG, '\x5A');
    jpeg.replace(0, 2, "\xFF\xD8");
    SlideFrame s;
    s.number = 42;
    s.width = 2560;
    s.height = 1440;
    s.jpeg = jpeg;
    return write_slide(s);
  }();
  return payload;
}

void BM_MemcpySlide(benchmark::State& state) {
  const std::string& src = slide_payload();
  std::string dst(src.size() + FRAME_HEADER_LEN, '\0');
  for (auto _ : state) {
    std::memcpy(dst.data() + FRAME_HEADER_LEN, src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpySlide);

void BM_WriteSlideFrame(benchmark::State& state) {
  const std::string& src = slide_payload();
  for (auto _ : state) {
    auto frame = write_frame(FrameKind::Slide, src);
    benchmark::DoNotOptimize(frame->data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_WriteSlideFrame);

void BM_WriteSharedSlideFrame(benchmark::State& state) {
  const std::string& src = slide_payload();
  for (auto _ : state) {
    auto frame = write_shared_frame(FrameKind::Slide, src);
    benchmark::DoNotOptimize((*frame)->data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_WriteSharedSlideFrame);

// What the app does with an incoming S frame: check the header, take the
// payload into a buffer of its exact length (here from memory instead of the
// socket), then check the slide.
void BM_ReadSlideFrame(benchmark::State& state) {
  const std::string frame = *write_frame(FrameKind::Slide, slide_payload());
  for (auto _ : state) {
    std::array<std::uint8_t, FRAME_HEADER_LEN> head{};
    std::memcpy(head.data(), frame.data(), FRAME_HEADER_LEN);
    auto h = read_frame_header(head, FrameReceiver::StudentApp);
    std::string payload;
    payload.reserve(h->length);
    payload.append(frame, FRAME_HEADER_LEN, h->length);
    auto slide = parse_slide(payload);
    benchmark::DoNotOptimize(slide->jpeg.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (frame.size() - 5)));
}
BENCHMARK(BM_ReadSlideFrame);

// Header and slide checks alone, on bytes already in memory.
void BM_ParseSlideInPlace(benchmark::State& state) {
  const std::string frame = *write_frame(FrameKind::Slide, slide_payload());
  for (auto _ : state) {
    std::array<std::uint8_t, FRAME_HEADER_LEN> head{};
    std::memcpy(head.data(), frame.data(), FRAME_HEADER_LEN);
    auto h = read_frame_header(head, FrameReceiver::StudentApp);
    auto slide = parse_slide(std::string_view(frame).substr(FRAME_HEADER_LEN, h->length));
    benchmark::DoNotOptimize(slide->jpeg.data());
  }
}
BENCHMARK(BM_ParseSlideInPlace);

}  // namespace

BENCHMARK_MAIN();

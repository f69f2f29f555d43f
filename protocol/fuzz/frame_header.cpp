// Frame headers under both receivers' rules, and write_frame's round trip.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "protocol/frames.hpp"

using namespace lab::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < FRAME_HEADER_LEN) return 0;
  std::array<std::uint8_t, FRAME_HEADER_LEN> bytes{};
  std::memcpy(bytes.data(), data, FRAME_HEADER_LEN);

  auto common = decode_frame_header(bytes);
  auto app = read_frame_header(bytes, FrameReceiver::StudentApp);
  auto agent = read_frame_header(bytes, FrameReceiver::Agent);
  if (common.ok() != app.ok()) __builtin_trap();
  if (agent.ok() && !common.ok()) __builtin_trap();
  if (!common.ok()) {
    if (common.error().message().empty() || !(FrameHeaderError(common.error()) == app.error())) {
      __builtin_trap();
    }
    return 0;
  }
  const FrameHeader h = *common;
  if (h.length > MAX_FRAME_LEN) __builtin_trap();
  if (agent.ok() && (h.kind == FrameKind::Slide || h.kind == FrameKind::FilePiece ||
                     (h.kind == FrameKind::Json && h.length > MAX_APP_JSON))) {
    __builtin_trap();
  }
  if (!agent.ok() && agent.error().message().empty()) __builtin_trap();

  // The rest of the input as a payload: what is written reads back the same.
  const std::string_view payload(reinterpret_cast<const char*>(data) + FRAME_HEADER_LEN,
                                 size - FRAME_HEADER_LEN);
  auto frame = write_frame(h.kind, payload);
  if (!frame.ok() || frame->size() != FRAME_HEADER_LEN + payload.size()) __builtin_trap();
  std::array<std::uint8_t, FRAME_HEADER_LEN> again{};
  std::memcpy(again.data(), frame->data(), FRAME_HEADER_LEN);
  auto back = decode_frame_header(again);
  if (!back.ok() || back->kind != h.kind || back->length != payload.size()) __builtin_trap();
  if (std::string_view(*frame).substr(FRAME_HEADER_LEN) != payload) __builtin_trap();
  return 0;
}

#include "protocol/frames.hpp"

#include <fmt/core.h>

namespace lab::proto {
namespace {

constexpr std::uint8_t KIND_BYTES[] = {'J', 'P', 'S', 'F'};

constexpr char THUMBNAIL_MARKER = 'T';
constexpr char SLIDE_MARKER = 'S';
constexpr std::uint8_t THUMBNAIL_VERSION = 1;
constexpr std::uint8_t SLIDE_VERSION = 1;

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

std::uint16_t get_u16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(byte_at(s, at) << 8 | byte_at(s, at + 1));
}

std::uint32_t get_u32(std::string_view s, std::size_t at) {
  return std::uint32_t{byte_at(s, at)} << 24 | std::uint32_t{byte_at(s, at + 1)} << 16 |
         std::uint32_t{byte_at(s, at + 2)} << 8 | std::uint32_t{byte_at(s, at + 3)};
}

std::uint64_t get_u64(std::string_view s, std::size_t at) {
  return std::uint64_t{get_u32(s, at)} << 32 | get_u32(s, at + 4);
}

void put_be(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

bool starts_with_bytes(std::string_view s, std::size_t at, std::string_view sig) {
  return s.size() >= at + sig.size() && s.substr(at, sig.size()) == sig;
}

}  // namespace

std::uint8_t frame_kind_byte(FrameKind kind) {
  return KIND_BYTES[static_cast<std::size_t>(kind) & 3];
}

std::optional<FrameKind> frame_kind_from_byte(std::uint8_t byte) {
  for (std::size_t i = 0; i < std::size(KIND_BYTES); ++i) {
    if (KIND_BYTES[i] == byte) return static_cast<FrameKind>(i);
  }
  return std::nullopt;
}

std::string SessionFrameError::message() const {
  switch (code_) {
    case Code::UnknownKind: return fmt::format("unknown frame kind {:#04x}", value_);
    case Code::TooLarge:
      return fmt::format("frame of {} bytes is larger than {}", value_, MAX_FRAME_LEN);
  }
  return {};
}

std::string SessionFrameError::debug_string() const {
  return fmt::format("{}({})", code_ == Code::UnknownKind ? "UnknownKind" : "TooLarge", value_);
}

Result<std::string, SessionFrameError> write_frame(FrameKind kind, std::string_view payload) {
  if (payload.size() > MAX_FRAME_LEN) return fail(SessionFrameError::too_large(payload.size()));
  // One allocation of the exact size and one copy of the payload: slides of
  // 1.5 MB go through here.
  std::string out;
  out.reserve(FRAME_HEADER_LEN + payload.size());
  out.push_back(static_cast<char>(frame_kind_byte(kind)));
  put_be(out, payload.size(), 4);
  out.append(payload);
  return out;
}

Result<std::string, SessionFrameError> write_frame(FrameKind kind,
                                                   std::span<const std::uint8_t> payload) {
  return write_frame(
      kind, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

Result<SharedFrame, SessionFrameError> write_shared_frame(FrameKind kind,
                                                          std::string_view payload) {
  auto frame = write_frame(kind, payload);
  if (!frame) return fail(frame.error());
  return SharedFrame(std::make_shared<const std::string>(std::move(frame).value()));
}

Result<FrameHeader, SessionFrameError> decode_frame_header(
    std::span<const std::uint8_t, FRAME_HEADER_LEN> bytes) {
  const auto kind = frame_kind_from_byte(bytes[0]);
  if (!kind) return fail(SessionFrameError::unknown_kind(bytes[0]));
  const std::uint32_t length = std::uint32_t{bytes[1]} << 24 | std::uint32_t{bytes[2]} << 16 |
                               std::uint32_t{bytes[3]} << 8 | std::uint32_t{bytes[4]};
  if (length > MAX_FRAME_LEN) return fail(SessionFrameError::too_large(length));
  return FrameHeader{*kind, length};
}

std::string FrameHeaderError::message() const {
  switch (code_) {
    case Code::UnknownKind:
      return SessionFrameError::unknown_kind(static_cast<std::uint8_t>(value_)).message();
    case Code::TooLarge: return SessionFrameError::too_large(value_).message();
    case Code::AppJsonTooLarge:
      return fmt::format("message of {} bytes from the student app is too large", value_);
    case Code::AgentOnlyKind: return "the student app sent a frame only the agent sends";
  }
  return {};
}

Result<FrameHeader, FrameHeaderError> read_frame_header(
    std::span<const std::uint8_t, FRAME_HEADER_LEN> bytes, FrameReceiver receiver) {
  auto header = decode_frame_header(bytes);
  if (!header) return fail(FrameHeaderError(header.error()));
  if (receiver == FrameReceiver::Agent) {
    switch (header->kind) {
      case FrameKind::Json:
        if (header->length > MAX_APP_JSON) {
          return fail(FrameHeaderError::app_json_too_large(header->length));
        }
        break;
      case FrameKind::Picture: break;
      case FrameKind::Slide:
      case FrameKind::FilePiece:
        return fail(FrameHeaderError::agent_only_kind(frame_kind_byte(header->kind)));
    }
  }
  return *header;
}

// ---- Pictures --------------------------------------------------------------

std::string PictureError::message() const {
  switch (code_) {
    case Code::TooShort: return "frame too short";
    case Code::NotThumbnail: return "not a thumbnail frame";
    case Code::BadVersion: return fmt::format("thumbnail version {} not supported", first_);
    case Code::BadFormat: return fmt::format("image format {} not supported", first_);
    case Code::BadSize: return fmt::format("picture size {}\u00D7{} not allowed", first_, second_);
    case Code::TooLarge:
      return fmt::format("picture of {} bytes is larger than {}", first_, MAX_PICTURE_BYTES);
    case Code::Empty: return "picture is empty";
    case Code::FormatMismatch: return "picture bytes do not match their format";
    case Code::BadDeviceId: return "device id not valid";
  }
  return {};
}

Result<ThumbnailFrame, PictureError> parse_thumbnail(std::string_view payload) {
  if (payload.size() < 2) return fail(PictureError(PictureError::Code::TooShort));
  if (payload[0] != THUMBNAIL_MARKER) return fail(PictureError(PictureError::Code::NotThumbnail));
  if (byte_at(payload, 1) != THUMBNAIL_VERSION) {
    return fail(PictureError(PictureError::Code::BadVersion, byte_at(payload, 1)));
  }
  if (payload.size() < THUMBNAIL_HEADER_LEN)
    return fail(PictureError(PictureError::Code::TooShort));
  const std::uint8_t format = byte_at(payload, 14);
  if (format < 1 || format > 3) return fail(PictureError(PictureError::Code::BadFormat, format));
  ThumbnailFrame t;
  t.at = get_u64(payload, 2);
  t.width = get_u16(payload, 10);
  t.height = get_u16(payload, 12);
  t.format = static_cast<ImageFormat>(format);
  t.bytes = payload.substr(THUMBNAIL_HEADER_LEN);
  return t;
}

Result<void, PictureError> check_picture(std::uint16_t width, std::uint16_t height,
                                         ImageFormat format, std::string_view bytes) {
  if (width < 1 || width > MAX_PICTURE_SIDE || height < 1 || height > MAX_PICTURE_SIDE) {
    return fail(PictureError(PictureError::Code::BadSize, width, height));
  }
  if (bytes.empty()) return fail(PictureError(PictureError::Code::Empty));
  if (bytes.size() > MAX_PICTURE_BYTES) {
    return fail(PictureError(PictureError::Code::TooLarge, bytes.size()));
  }
  bool signature_ok = false;
  switch (format) {
    case ImageFormat::Jpeg: signature_ok = starts_with_bytes(bytes, 0, "\xFF\xD8\xFF"); break;
    case ImageFormat::WebP:
      signature_ok = starts_with_bytes(bytes, 0, "RIFF") && starts_with_bytes(bytes, 8, "WEBP");
      break;
    case ImageFormat::Png: signature_ok = starts_with_bytes(bytes, 0, "\x89PNG\r\n\x1A\n"); break;
  }
  if (!signature_ok) return fail(PictureError(PictureError::Code::FormatMismatch));
  return {};
}

Result<void, PictureError> check_picture(const ThumbnailFrame& picture) {
  return check_picture(picture.width, picture.height, picture.format, picture.bytes);
}

std::string write_thumbnail(const ThumbnailFrame& picture) {
  std::string out;
  out.reserve(THUMBNAIL_HEADER_LEN + picture.bytes.size());
  out.push_back(THUMBNAIL_MARKER);
  out.push_back(static_cast<char>(THUMBNAIL_VERSION));
  put_be(out, picture.at, 8);
  put_be(out, picture.width, 2);
  put_be(out, picture.height, 2);
  out.push_back(static_cast<char>(picture.format));
  out.append(picture.bytes);
  return out;
}

// ---- Slides ----------------------------------------------------------------

Result<SlideFrame, std::string> parse_slide(std::string_view bytes) {
  if (bytes.size() < 14) return fail(std::string("slide frame too short"));
  if (bytes[0] != SLIDE_MARKER) return fail(std::string("not a slide frame"));
  if (byte_at(bytes, 1) != SLIDE_VERSION) {
    return fail(fmt::format("slide frame version {} not understood", byte_at(bytes, 1)));
  }
  SlideFrame s;
  s.number = get_u32(bytes, 2);
  s.width = get_u16(bytes, 6);
  s.height = get_u16(bytes, 8);
  if (s.width < 1 || s.width > MAX_SLIDE_SIDE || s.height < 1 || s.height > MAX_SLIDE_SIDE) {
    return fail(fmt::format("slide of {}\u00D7{} is not allowed", s.width, s.height));
  }
  s.jpeg = bytes.substr(SLIDE_HEADER_LEN);
  if (s.jpeg.size() > MAX_SLIDE_JPEG) {
    return fail(fmt::format("slide of {} bytes is too large", s.jpeg.size()));
  }
  if (!starts_with_bytes(s.jpeg, 0, "\xFF\xD8")) return fail(slide_not_jpeg());
  return s;
}

std::string slide_not_jpeg() { return "slide is not a JPEG"; }

std::string write_slide(const SlideFrame& slide) {
  std::string out;
  out.reserve(SLIDE_HEADER_LEN + slide.jpeg.size());
  out.push_back(SLIDE_MARKER);
  out.push_back(static_cast<char>(SLIDE_VERSION));
  put_be(out, slide.number, 4);
  put_be(out, slide.width, 2);
  put_be(out, slide.height, 2);
  out.append(slide.jpeg);
  return out;
}

// ---- File pieces -----------------------------------------------------------

std::string write_file_piece(std::uint16_t file_index, std::string_view data) {
  std::string out;
  out.reserve(FILE_PIECE_HEADER_LEN + data.size());
  put_be(out, file_index, 2);
  out.append(data);
  return out;
}

}  // namespace lab::proto

#pragma once
// Frames of the local link between the agent and the student app, and the
// binary payloads that travel in them (pictures, slides, file pieces).
//
// A frame is one kind byte, the payload length as an unsigned 32-bit
// big-endian number, then the payload. Bytes are held in std::string and
// viewed through std::string_view throughout. Nothing here does I/O: a reader
// reads the 5 header bytes itself, asks `read_frame_header` what follows, and
// then reads exactly that many payload bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/result.hpp"

namespace lab::proto {

// Kinds in index order; the byte is what goes on the wire.
enum class FrameKind : std::uint8_t {
  Json = 0,       // 'J', a JSON message, both ways
  Picture = 1,    // 'P', a ThumbnailFrame, student app to agent
  Slide = 2,      // 'S', a SlideFrame, agent to student app
  FilePiece = 3,  // 'F', a FilePiece, agent to student app
};

std::uint8_t frame_kind_byte(FrameKind kind);
std::optional<FrameKind> frame_kind_from_byte(std::uint8_t byte);

inline constexpr std::size_t FRAME_HEADER_LEN = 5;
inline constexpr std::uint32_t MAX_FRAME_LEN = 1'576'960;    // largest payload, inclusive
inline constexpr std::uint32_t MAX_APP_JSON = 4'096;         // largest J payload from the app
inline constexpr std::uint32_t MAX_PICTURE_BYTES = 262'144;  // largest thumbnail picture
inline constexpr std::uint16_t MAX_PICTURE_SIDE = 1920;
inline constexpr std::uint32_t MAX_SLIDE_JPEG = 1'572'864;  // largest slide JPEG
inline constexpr std::uint16_t MAX_SLIDE_SIDE = 2560;
inline constexpr std::size_t THUMBNAIL_HEADER_LEN = 15;
inline constexpr std::size_t SLIDE_HEADER_LEN = 10;
inline constexpr std::size_t FILE_PIECE_HEADER_LEN = 2;

// The error of writing a frame or of decoding a frame header.
class SessionFrameError {
 public:
  enum class Code : std::uint8_t { UnknownKind, TooLarge };

  static SessionFrameError unknown_kind(std::uint8_t byte) { return {Code::UnknownKind, byte}; }
  static SessionFrameError too_large(std::uint64_t length) { return {Code::TooLarge, length}; }

  Code code() const { return code_; }
  // The kind byte for UnknownKind, the payload length for TooLarge.
  std::uint64_t value() const { return value_; }

  // "unknown frame kind 0x41", "frame of 1576961 bytes is larger than 1576960"
  std::string message() const;
  // "UnknownKind(65)", "TooLarge(1576961)"
  std::string debug_string() const;

  bool operator==(const SessionFrameError&) const = default;

 private:
  SessionFrameError(Code code, std::uint64_t value) : code_(code), value_(value) {}
  Code code_;
  std::uint64_t value_;
};

// A complete frame, shared read-only by every receiver it is queued to.
using SharedFrame = std::shared_ptr<const std::string>;

// Builds kind byte, length and payload in one buffer of exactly 5 + length
// bytes. Fails with TooLarge when the payload is longer than MAX_FRAME_LEN.
Result<std::string, SessionFrameError> write_frame(FrameKind kind, std::string_view payload);
Result<std::string, SessionFrameError> write_frame(FrameKind kind,
                                                   std::span<const std::uint8_t> payload);
// The same frame, ready to hand to many receivers without copying.
Result<SharedFrame, SessionFrameError> write_shared_frame(FrameKind kind, std::string_view payload);

// What a frame header announces.
struct FrameHeader {
  FrameKind kind;
  std::uint32_t length;
  bool operator==(const FrameHeader&) const = default;
};

// Kind byte and length of a header, with the rules every receiver applies:
// an unknown kind byte, then a length above MAX_FRAME_LEN, is refused.
Result<FrameHeader, SessionFrameError> decode_frame_header(
    std::span<const std::uint8_t, FRAME_HEADER_LEN> bytes);

// Which program reads the frames; each side refuses what only it may send.
enum class FrameReceiver : std::uint8_t {
  Agent,       // reads the student app: J and P only, J at most MAX_APP_JSON
  StudentApp,  // reads the agent: every known kind (it skips P frames itself)
};

// Why a receiver refused a header. Every refusal ends the link: after an
// unknown kind or an oversized length the next frame boundary is lost, and a
// peer breaking the receiver's rules is not trusted further.
class FrameHeaderError {
 public:
  enum class Code : std::uint8_t {
    UnknownKind,      // value: the kind byte
    TooLarge,         // value: the length
    AppJsonTooLarge,  // value: the length
    AgentOnlyKind,    // value: the kind byte
  };

  // Implicit: every frame error is also a header error.
  FrameHeaderError(const SessionFrameError& e)
      : code_(e.code() == SessionFrameError::Code::UnknownKind ? Code::UnknownKind
                                                               : Code::TooLarge),
        value_(e.value()) {}
  static FrameHeaderError app_json_too_large(std::uint32_t length) {
    return {Code::AppJsonTooLarge, length};
  }
  static FrameHeaderError agent_only_kind(std::uint8_t byte) { return {Code::AgentOnlyKind, byte}; }

  Code code() const { return code_; }
  std::uint64_t value() const { return value_; }
  // The text the link ends with.
  std::string message() const;

  bool operator==(const FrameHeaderError&) const = default;

 private:
  FrameHeaderError(Code code, std::uint64_t value) : code_(code), value_(value) {}
  Code code_;
  std::uint64_t value_;
};

// `decode_frame_header`, then the receiver's own rules. On success the caller
// reads exactly `length` payload bytes; on failure it reads nothing more.
Result<FrameHeader, FrameHeaderError> read_frame_header(
    std::span<const std::uint8_t, FRAME_HEADER_LEN> bytes, FrameReceiver receiver);

// ---- Pictures from the student app (P payload) ----------------------------

enum class ImageFormat : std::uint8_t { Jpeg = 1, WebP = 2, Png = 3 };

// A parsed P payload. `bytes` points into the payload it was parsed from:
// copy what must outlive that buffer.
struct ThumbnailFrame {
  std::uint64_t at = 0;  // ms since the Unix epoch, by the app's clock
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  ImageFormat format = ImageFormat::Jpeg;
  std::string_view bytes;
};

class PictureError {
 public:
  // In the order of the type's variants.
  enum class Code : std::uint8_t {
    TooShort,        // "frame too short"
    NotThumbnail,    // "not a thumbnail frame"
    BadVersion,      // first: the version byte
    BadFormat,       // first: the format byte
    BadSize,         // first, second: width, height
    TooLarge,        // first: the picture's length
    Empty,           // "picture is empty"
    FormatMismatch,  // "picture bytes do not match their format"
    BadDeviceId,     // "device id not valid"
  };

  PictureError() = default;  // for Result<void, PictureError>
  explicit PictureError(Code code, std::uint64_t first = 0, std::uint64_t second = 0)
      : code_(code), first_(first), second_(second) {}

  Code code() const { return code_; }
  std::uint64_t first() const { return first_; }
  std::uint64_t second() const { return second_; }
  std::string message() const;

  bool operator==(const PictureError&) const = default;

 private:
  Code code_ = Code::TooShort;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
};

// Header checks only (marker, version, format); the picture itself is left to
// `check_picture`.
Result<ThumbnailFrame, PictureError> parse_thumbnail(std::string_view payload);

// Size, length and the format's signature.
Result<void, PictureError> check_picture(std::uint16_t width, std::uint16_t height,
                                         ImageFormat format, std::string_view bytes);
Result<void, PictureError> check_picture(const ThumbnailFrame& picture);

// The P payload of a picture: the 15-byte header, then the bytes.
std::string write_thumbnail(const ThumbnailFrame& picture);

// ---- Slides of the teacher's screen (S payload, hub binary message) -------

// A parsed slide. `jpeg` points into the bytes it was parsed from.
struct SlideFrame {
  std::uint32_t number = 0;  // the hub's number, passed on unchanged
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::string_view jpeg;
};

// Every check of a slide, in order; the error is the refusal text.
Result<SlideFrame, std::string> parse_slide(std::string_view bytes);

// "slide is not a JPEG", the refusal of a slide whose JPEG lacks FF D8.
std::string slide_not_jpeg();

// The S payload of a slide: the 10-byte header, then the JPEG.
std::string write_slide(const SlideFrame& slide);

// ---- File pieces (F payload) ----------------------------------------------

// The F payload: the file's index in the last offer, then the next bytes of
// that file. The receiver checks the piece against what it expects.
std::string write_file_piece(std::uint16_t file_index, std::string_view data);

}  // namespace lab::proto

#include "protocol/frames.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;
using namespace std::string_literals;
using namespace lab::proto;

std::array<std::uint8_t, 5> header(std::uint8_t kind, std::uint32_t length) {
  return {kind, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// ---- write_frame -----------------------------------------------------------

TEST(WriteFrame, LaysOutKindLengthPayload) {
  struct Case {
    FrameKind kind;
    std::string_view payload;
    std::string_view frame;
  };
  const Case cases[] = {
      {FrameKind::Json, "{}"sv, "J\0\0\0\x02{}"sv},
      {FrameKind::Picture, ""sv, "P\0\0\0\0"sv},
      {FrameKind::Slide, "x"sv, "S\0\0\0\x01x"sv},
      {FrameKind::FilePiece, "\0\x01"sv, "F\0\0\0\x02\0\x01"sv},
  };
  for (const auto& c : cases) {
    auto frame = write_frame(c.kind, c.payload);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(*frame, c.frame);
  }
  const std::vector<std::uint8_t> bytes = {0xAB, 0xCD};
  EXPECT_EQ(*write_frame(FrameKind::Json, bytes), "J\0\0\0\x02\xAB\xCD"sv);
}

TEST(WriteFrame, LimitIsInclusive) {
  const std::string largest(MAX_FRAME_LEN, 'x');
  auto ok = write_frame(FrameKind::Slide, largest);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 1'576'965u);
  EXPECT_EQ(ok->substr(0, 5), "S\x00\x18\x10\x00"sv);
  EXPECT_EQ(std::string_view(*ok).substr(5), largest);

  auto too_large = write_frame(FrameKind::Slide, std::string(MAX_FRAME_LEN + 1, 'x'));
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error(), SessionFrameError::too_large(1'576'961));
  EXPECT_EQ(too_large.error().message(), "frame of 1576961 bytes is larger than 1576960");
  EXPECT_EQ(too_large.error().debug_string(), "TooLarge(1576961)");

  auto shared = write_shared_frame(FrameKind::Json, "{}");
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(**shared, "J\0\0\0\x02{}"sv);
  EXPECT_FALSE(write_shared_frame(FrameKind::Slide, std::string(MAX_FRAME_LEN + 1, 'x')).ok());
}

// ---- reading a header ------------------------------------------------------

TEST(FrameHeader, CommonRules) {
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::uint32_t length;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"json", 'J', 10, ""},
      {"picture", 'P', 0, ""},
      {"slide", 'S', 1'572'874, ""},
      {"file_piece", 'F', 262'146, ""},
      {"largest", 'F', 1'576'960, ""},
      {"one_too_many", 'F', 1'576'961, "frame of 1576961 bytes is larger than 1576960"},
      {"largest_u32", 'J', 0xFFFFFFFF, "frame of 4294967295 bytes is larger than 1576960"},
      {"kind_0x41", 0x41, 1, "unknown frame kind 0x41"},
      {"kind_0x05", 0x05, 1, "unknown frame kind 0x05"},
      {"kind_lower_j", 'j', 1, "unknown frame kind 0x6a"},
      {"kind_0x00", 0x00, 0, "unknown frame kind 0x00"},
      {"kind_0xff", 0xFF, 0, "unknown frame kind 0xff"},
      // The kind is checked before the length.
      {"unknown_and_too_large", 0x41, 0xFFFFFFFF, "unknown frame kind 0x41"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = header(c.kind, c.length);
    auto h = decode_frame_header(bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(h.ok());
      EXPECT_EQ(frame_kind_byte(h->kind), c.kind);
      EXPECT_EQ(h->length, c.length);
    } else {
      ASSERT_FALSE(h.ok());
      EXPECT_EQ(h.error().message(), c.error);
    }
    // The student app applies only these rules.
    auto app = read_frame_header(bytes, FrameReceiver::StudentApp);
    ASSERT_EQ(app.ok(), c.error.empty());
    if (!app.ok()) {
      EXPECT_EQ(app.error().message(), c.error);
    }
  }
  EXPECT_EQ(decode_frame_header(header(0x41, 0)).error().debug_string(), "UnknownKind(65)");
}

TEST(FrameHeader, AgentRulesForTheStudentApp) {
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::uint32_t length;
    std::string_view error;
  };
  const Case cases[] = {
      {"json_at_limit", 'J', 4'096, ""},
      {"json_over_limit", 'J', 4'097, "message of 4097 bytes from the student app is too large"},
      {"large_picture", 'P', 262'159, ""},
      {"small_slide", 'S', 14, "the student app sent a frame only the agent sends"},
      {"empty_file_piece", 'F', 0, "the student app sent a frame only the agent sends"},
      // The common rules come first.
      {"unknown", 0x41, 1, "unknown frame kind 0x41"},
      {"slide_too_large", 'S', 1'576'961, "frame of 1576961 bytes is larger than 1576960"},
      {"json_too_large", 'J', 1'576'961, "frame of 1576961 bytes is larger than 1576960"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = read_frame_header(header(c.kind, c.length), FrameReceiver::Agent);
    if (c.error.empty()) {
      ASSERT_TRUE(h.ok());
      EXPECT_EQ(h->length, c.length);
    } else {
      ASSERT_FALSE(h.ok());
      EXPECT_EQ(h.error().message(), c.error);
    }
  }
  EXPECT_EQ(read_frame_header(header('J', 4'097), FrameReceiver::Agent).error().code(),
            FrameHeaderError::Code::AppJsonTooLarge);
  EXPECT_EQ(read_frame_header(header('F', 1), FrameReceiver::Agent).error(),
            FrameHeaderError::agent_only_kind('F'));
}

TEST(FrameHeader, ReadsBackWhatWasWritten) {
  for (auto kind : {FrameKind::Json, FrameKind::Picture, FrameKind::Slide, FrameKind::FilePiece}) {
    const std::string frame = *write_frame(kind, std::string(300, 'z'));
    std::array<std::uint8_t, 5> bytes{};
    std::copy_n(frame.begin(), 5, bytes.begin());
    auto h = decode_frame_header(bytes);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(*h, (FrameHeader{kind, 300}));
  }
}

// ---- thumbnails ------------------------------------------------------------

std::string thumbnail_payload(std::uint8_t format, std::string_view picture,
                              std::uint16_t width = 640, std::uint16_t height = 360) {
  ThumbnailFrame t;
  t.at = 1'700'000'000'123;
  t.width = width;
  t.height = height;
  t.format = static_cast<ImageFormat>(format);
  t.bytes = picture;
  return write_thumbnail(t);
}

const std::string JPEG = "\xFF\xD8\xFF\xE0 jpeg data";

TEST(Thumbnail, ParsesHeaderFields) {
  const std::string payload = thumbnail_payload(1, JPEG, 1920, 1);
  ASSERT_EQ(payload.size(), 15 + JPEG.size());
  EXPECT_EQ(payload.substr(0, 15), "T\x01\x00\x00\x01\x8B\xCF\xE5\x68\x7B\x07\x80\x00\x01\x01"sv);
  auto t = parse_thumbnail(payload);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->at, 1'700'000'000'123u);
  EXPECT_EQ(t->width, 1920);
  EXPECT_EQ(t->height, 1);
  EXPECT_EQ(t->format, ImageFormat::Jpeg);
  EXPECT_EQ(t->bytes, JPEG);
  EXPECT_TRUE(check_picture(*t).ok());
}

TEST(Thumbnail, HeaderRefusals) {
  struct Case {
    const char* name;
    std::string payload;
    std::string_view error;
  };
  std::string bad_marker = thumbnail_payload(1, JPEG);
  bad_marker[0] = 't';
  std::string bad_version = thumbnail_payload(1, JPEG);
  bad_version[1] = 2;
  const Case cases[] = {
      {"empty", "", "frame too short"},
      {"one_byte", "T", "frame too short"},
      {"marker_first", "X", "frame too short"},
      {"wrong_marker", bad_marker, "not a thumbnail frame"},
      {"wrong_version", bad_version, "thumbnail version 2 not supported"},
      // Marker and version are looked at before the length of the header.
      {"short_wrong_marker", "X\x01", "not a thumbnail frame"},
      {"short_wrong_version", "T\x07", "thumbnail version 7 not supported"},
      {"short_header", thumbnail_payload(1, "").substr(0, 14), "frame too short"},
      {"format_0", thumbnail_payload(0, JPEG), "image format 0 not supported"},
      {"format_4", thumbnail_payload(4, JPEG), "image format 4 not supported"},
      {"format_255", thumbnail_payload(255, JPEG), "image format 255 not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = parse_thumbnail(c.payload);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), c.error);
  }
  EXPECT_EQ(parse_thumbnail(thumbnail_payload(0, JPEG)).error(),
            PictureError(PictureError::Code::BadFormat, 0));
}

TEST(Thumbnail, HeaderOnlyIsAnEmptyPicture) {
  auto t = parse_thumbnail(thumbnail_payload(1, ""));
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->bytes.empty());
  auto checked = check_picture(*t);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message(), "picture is empty");
}

TEST(Thumbnail, PictureChecks) {
  const std::string webp = "RIFF\x10\0\0\0WEBPVP8 "s;
  const std::string png = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s;
  std::string largest_jpeg(MAX_PICTURE_BYTES, 'j');
  largest_jpeg.replace(0, 3, "\xFF\xD8\xFF");
  struct Case {
    const char* name;
    std::uint16_t width;
    std::uint16_t height;
    ImageFormat format;
    std::string bytes;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"jpeg", 640, 360, ImageFormat::Jpeg, JPEG, ""},
      {"webp", 640, 360, ImageFormat::WebP, webp, ""},
      {"png", 640, 360, ImageFormat::Png, png, ""},
      {"smallest", 1, 1, ImageFormat::Jpeg, "\xFF\xD8\xFF", ""},
      {"side_limit", 1920, 1920, ImageFormat::Jpeg, JPEG, ""},
      {"width_over", 1921, 1080, ImageFormat::Jpeg, JPEG,
       "picture size 1921\u00D71080 not allowed"},
      {"height_over", 1080, 1921, ImageFormat::Jpeg, JPEG,
       "picture size 1080\u00D71921 not allowed"},
      {"width_zero", 0, 10, ImageFormat::Jpeg, JPEG, "picture size 0\u00D710 not allowed"},
      {"height_zero", 10, 0, ImageFormat::Jpeg, JPEG, "picture size 10\u00D70 not allowed"},
      // Size is checked before everything else.
      {"bad_size_and_empty", 0, 0, ImageFormat::Jpeg, "", "picture size 0\u00D70 not allowed"},
      {"empty", 10, 10, ImageFormat::Png, "", "picture is empty"},
      {"largest", 10, 10, ImageFormat::Jpeg, largest_jpeg, ""},
      {"one_byte_over", 10, 10, ImageFormat::Jpeg, largest_jpeg + "x",
       "picture of 262145 bytes is larger than 262144"},
      {"oversized_without_signature", 10, 10, ImageFormat::Png, std::string(262'145, 'x'),
       "picture of 262145 bytes is larger than 262144"},
      {"jpeg_two_bytes", 10, 10, ImageFormat::Jpeg, "\xFF\xD8",
       "picture bytes do not match their format"},
      {"jpeg_wrong_third", 10, 10, ImageFormat::Jpeg, "\xFF\xD8\x00"s,
       "picture bytes do not match their format"},
      {"webp_marker_at_4", 10, 10, ImageFormat::WebP, "RIFFWEBP\0\0\0\0"s,
       "picture bytes do not match their format"},
      {"webp_eleven_bytes", 10, 10, ImageFormat::WebP, "RIFF\0\0\0\0WEB"s,
       "picture bytes do not match their format"},
      {"png_seven_bytes", 10, 10, ImageFormat::Png, "\x89PNG\r\n\x1A",
       "picture bytes do not match their format"},
      {"jpeg_bytes_as_png", 10, 10, ImageFormat::Png, JPEG,
       "picture bytes do not match their format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_picture(c.width, c.height, c.format, c.bytes);
    ASSERT_EQ(r.ok(), c.error.empty());
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_EQ(check_picture(1921, 7, ImageFormat::Jpeg, JPEG).error(),
            PictureError(PictureError::Code::BadSize, 1921, 7));
  EXPECT_EQ(check_picture(10, 10, ImageFormat::Jpeg, largest_jpeg + "x").error(),
            PictureError(PictureError::Code::TooLarge, 262'145));
}

TEST(Thumbnail, ErrorTextsInVariantOrder) {
  using C = PictureError::Code;
  EXPECT_EQ(static_cast<int>(C::TooShort), 0);
  EXPECT_EQ(static_cast<int>(C::BadDeviceId), 8);
  EXPECT_EQ(PictureError(C::BadDeviceId).message(), "device id not valid");
}

// ---- slides ----------------------------------------------------------------

std::string slide_bytes(std::uint16_t width, std::uint16_t height, std::string_view jpeg,
                        std::uint32_t number = 7) {
  SlideFrame s;
  s.number = number;
  s.width = width;
  s.height = height;
  s.jpeg = jpeg;
  return write_slide(s);
}

TEST(Slide, ParsesHeaderFields) {
  const std::string bytes = slide_bytes(2560, 1440, "\xFF\xD8\xFF\xD9", 0xA1B2C3D4);
  EXPECT_EQ(bytes, "S\x01\xA1\xB2\xC3\xD4\x0A\x00\x05\xA0\xFF\xD8\xFF\xD9"sv);
  auto s = parse_slide(bytes);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->number, 0xA1B2C3D4u);
  EXPECT_EQ(s->width, 2560);
  EXPECT_EQ(s->height, 1440);
  EXPECT_EQ(s->jpeg, "\xFF\xD8\xFF\xD9"sv);
}

TEST(Slide, Checks) {
  std::string largest_jpeg(MAX_SLIDE_JPEG, 'j');
  largest_jpeg.replace(0, 2, "\xFF\xD8");
  const std::string largest = slide_bytes(1280, 720, largest_jpeg);
  std::string bad_marker = slide_bytes(10, 10, "\xFF\xD8\0\0"s);
  bad_marker[0] = 'T';
  std::string bad_version = slide_bytes(10, 10, "\xFF\xD8\0\0"s);
  bad_version[1] = 0;
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"fourteen_bytes", slide_bytes(1, 1, "\xFF\xD8\0\0"s), ""},
      {"thirteen_bytes_good_header", slide_bytes(10, 10, "\xFF\xD8\0"s), "slide frame too short"},
      {"empty", "", "slide frame too short"},
      {"wrong_marker", bad_marker, "not a slide frame"},
      {"wrong_version", bad_version, "slide frame version 0 not understood"},
      {"width_limit", slide_bytes(2560, 2560, "\xFF\xD8\0\0"s), ""},
      {"width_over", slide_bytes(2561, 1440, "\xFF\xD8\0\0"s),
       "slide of 2561\u00D71440 is not allowed"},
      {"height_over", slide_bytes(1, 2561, "\xFF\xD8\0\0"s), "slide of 1\u00D72561 is not allowed"},
      {"width_zero", slide_bytes(0, 5, "\xFF\xD8\0\0"s), "slide of 0\u00D75 is not allowed"},
      {"largest_jpeg", largest, ""},
      {"jpeg_one_over", slide_bytes(1280, 720, largest_jpeg + "x"),
       "slide of 1572865 bytes is too large"},
      {"not_jpeg", slide_bytes(10, 10, "\xFF\xD9\0\0"s), "slide is not a JPEG"},
      // Size comes before the signature.
      {"too_large_and_not_jpeg", slide_bytes(10, 10, std::string(MAX_SLIDE_JPEG + 1, 'x')),
       "slide of 1572865 bytes is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = parse_slide(c.bytes);
    ASSERT_EQ(s.ok(), c.error.empty()) << (s.ok() ? "" : s.error());
    if (!s.ok()) {
      EXPECT_EQ(s.error(), c.error);
    }
  }
  EXPECT_EQ(slide_not_jpeg(), "slide is not a JPEG");
  // The largest slide fits one S frame, which the app reads back.
  EXPECT_EQ(largest.size(), 1'572'874u);
  auto frame = write_frame(FrameKind::Slide, largest);
  ASSERT_TRUE(frame.ok());
  std::array<std::uint8_t, 5> bytes{};
  std::copy_n(frame->begin(), 5, bytes.begin());
  EXPECT_TRUE(read_frame_header(bytes, FrameReceiver::StudentApp).ok());
}

// ---- file pieces -----------------------------------------------------------

TEST(FilePiece, IndexThenData) {
  EXPECT_EQ(write_file_piece(0x0102, "abc"),
            "\x01\x02"
            "abc"sv);
  EXPECT_EQ(write_file_piece(0, ""), "\0\0"sv);
  EXPECT_EQ(write_file_piece(65535, "x"), "\xFF\xFFx"sv);
}

}  // namespace

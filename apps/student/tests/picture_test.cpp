// Screen pictures: sizes, the box filter, JPEG encoding, KWin's raw pixels and
// the screenshot programs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/core.h>

#include "picture_fixtures.hpp"
#include "pictures/kwin_screenshot.hpp"
#include "pictures/picture_encode.hpp"
#include "pictures/screenshot_tool.hpp"
#include "protocol/helpers.hpp"
#include "test_support.hpp"

namespace pupilo {
namespace {

using namespace std::chrono_literals;

Picture rgb_picture(std::uint32_t w, std::uint32_t h, std::initializer_list<std::uint8_t> bytes) {
  return Picture{w, h, 3, std::vector<std::uint8_t>(bytes)};
}

// A gradient screen with some detail, like a desktop.
Picture screen(std::uint32_t w, std::uint32_t h) {
  Picture p{w, h, 3, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* d = &p.pixels[(std::size_t{y} * w + x) * 3];
      d[0] = static_cast<std::uint8_t>(x * 255 / w);
      d[1] = static_cast<std::uint8_t>(y * 255 / h);
      d[2] = static_cast<std::uint8_t>(((x / 16 + y / 16) % 2) * 200);
    }
  }
  return p;
}

TEST(PictureSize, NeverWiderAndWithinTheLimits) {
  struct Case {
    std::uint32_t w, h;
    std::uint16_t asked;
    std::uint32_t nw, nh;
  };
  const Case cases[] = {
      {1920, 1080, 320, 320, 180},   {1920, 1080, 2000, 1280, 720}, {1920, 1080, 10, 64, 36},
      {1366, 768, 400, 400, 224},    {800, 600, 1280, 800, 600},    {1920, 1080, 0, 64, 36},
      {3840, 2160, 1920, 1280, 720}, {800, 3000, 1280, 800, 1920},  {40, 30, 320, 40, 30},
      {1000, 1, 64, 64, 1},  // the quotient 0 becomes 1
      {0, 10, 320, 1, 10},   // no width: counted as 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(picture_size(c.w, c.h, c.asked), std::make_pair(c.nw, c.nh))
        << c.w << "x" << c.h << " asked " << c.asked;
  }
}

TEST(ShrinkBox, EveryPixelIsThePlainAverageOfThePixelsUnderIt) {
  struct Case {
    const char* what;
    Picture in;
    std::uint32_t nw, nh;
    std::vector<std::uint8_t> out;
  };
  const Case cases[] = {
      {"2x1 to 1x1", rgb_picture(2, 1, {0, 10, 255, 100, 20, 0}), 1, 1, {50, 15, 128}},
      {"2x2 to 1x1, rounded",
       rgb_picture(2, 2, {1, 0, 0, 2, 0, 0, 2, 0, 0, 2, 0, 0}),
       1,
       1,
       {2, 0, 0}},
      {"4x1 to 2x1",
       rgb_picture(4, 1, {0, 0, 0, 100, 0, 0, 200, 0, 0, 40, 0, 0}),
       2,
       1,
       {50, 0, 0, 120, 0, 0}},
      // 3 to 2: each destination pixel covers one and a half, so two source pixels each.
      {"3x1 to 2x1", rgb_picture(3, 1, {0, 0, 0, 90, 0, 0, 30, 0, 0}), 2, 1, {45, 0, 0, 60, 0, 0}},
      {"1x3 to 1x1", rgb_picture(1, 3, {3, 6, 9, 6, 6, 6, 9, 6, 3}), 1, 1, {6, 6, 6}},
  };
  for (const auto& c : cases) {
    Picture out = shrink_box(c.in, c.nw, c.nh);
    EXPECT_EQ(out.width, c.nw) << c.what;
    EXPECT_EQ(out.height, c.nh) << c.what;
    EXPECT_EQ(out.pixels, c.out) << c.what;
  }
  // A plain colour stays that colour, at a size that does not divide.
  Picture flat{1366, 768, 3, {}};
  for (int i = 0; i < 1366 * 768; ++i) flat.pixels.insert(flat.pixels.end(), {12, 200, 77});
  Picture small = shrink_box(flat, 400, 224);
  for (std::size_t i = 0; i < small.pixels.size(); i += 3) {
    ASSERT_EQ(small.pixels[i], 12);
    ASSERT_EQ(small.pixels[i + 1], 200);
    ASSERT_EQ(small.pixels[i + 2], 77);
  }
}

TEST(EncodePicture, GivesABaselineJpegOfTheAskedWidth) {
  auto before = lab::proto::now_ms();
  auto p = encode_picture(screen(1920, 1080), 320);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->width, 320);
  EXPECT_EQ(p->height, 180);
  EXPECT_GE(p->at, before);
  auto size = test::baseline_jpeg_size(p->bytes);
  EXPECT_EQ(size.width, 320u);
  EXPECT_EQ(size.height, 180u);
  EXPECT_LT(p->bytes.size(), 30'000u);

  // The P frame: kind, length, then the 15-byte picture header.
  std::string frame = picture_frame(*p);
  ASSERT_EQ(frame.size(), 5 + 15 + p->bytes.size());
  EXPECT_EQ(frame[0], 'P');
  auto parsed = lab::proto::parse_thumbnail(std::string_view(frame).substr(5));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->width, 320);
  EXPECT_EQ(parsed->height, 180);
  EXPECT_EQ(parsed->at, p->at);
  EXPECT_EQ(parsed->bytes, p->bytes);

  // RGBA: alpha dropped, not blended; a small picture is not resized.
  Picture rgba{2, 1, 4, {255, 0, 0, 0, 0, 0, 255, 0}};
  auto tiny = encode_picture(rgba, 320);
  ASSERT_TRUE(tiny.ok()) << tiny.error();
  EXPECT_EQ(tiny->width, 2);
  EXPECT_EQ(tiny->height, 1);

  EXPECT_FALSE(encode_picture(Picture{0, 0, 3, {}}, 320).ok());
}

// A stand-in encoder: the sizes it gives per quality, and the qualities asked.
std::vector<int> g_qualities;
std::size_t g_size60 = 0, g_size35 = 0;
lab::Result<std::string> sized_encoder(const Picture&, int quality) {
  g_qualities.push_back(quality);
  std::string jpeg(quality == JPEG_QUALITY ? g_size60 : g_size35, 'x');
  jpeg.replace(0, 3, "\xFF\xD8\xFF");
  return jpeg;
}

TEST(EncodePicture, EncodesAgainAtLowQualityWhenTooLarge) {
  struct Case {
    std::size_t size60, size35;
    std::vector<int> qualities;
    std::string error;  // empty: sent with the last size
  };
  const Case cases[] = {
      {262'144, 0, {60}, ""},
      {300'000, 250'000, {60, 35}, ""},
      {300'000, 262'145, {60, 35}, "picture of 262145 bytes is larger than 262144"},
  };
  for (const auto& c : cases) {
    g_qualities.clear();
    g_size60 = c.size60;
    g_size35 = c.size35;
    auto p = encode_picture(screen(64, 48), 320, sized_encoder);
    EXPECT_EQ(g_qualities, c.qualities) << c.size60 << "/" << c.size35;
    if (c.error.empty()) {
      ASSERT_TRUE(p.ok()) << p.error();
      EXPECT_EQ(p->bytes.size(), c.qualities.size() == 1 ? c.size60 : c.size35);
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error(), c.error);
    }
  }
}

TEST(DecodePng, ReadsWhatScreenshotProgramsWrite) {
  auto rgba = decode_png(test::make_png(
      3, 2, [](auto x, auto y) { return x == 2 && y == 1 ? 0x10203040u : 0xFF0000FFu; }));
  ASSERT_TRUE(rgba.ok()) << rgba.error();
  EXPECT_EQ(rgba->width, 3u);
  EXPECT_EQ(rgba->height, 2u);
  ASSERT_EQ(rgba->channels, 3u);
  EXPECT_EQ(rgba->pixels.size(), 18u);
  EXPECT_EQ(rgba->pixels[15], 0x10);  // alpha dropped, colour kept
  EXPECT_EQ(rgba->pixels[17], 0x30);
  auto rgb = decode_png(test::make_png(
      2, 2, [](auto, auto) { return 0x0A0B0C00u; }, false));
  ASSERT_TRUE(rgb.ok()) << rgb.error();
  EXPECT_EQ(rgb->pixels[0], 0x0A);
  EXPECT_FALSE(decode_png("not a picture").ok());
  EXPECT_FALSE(decode_png("").ok());
}

TEST(DecodePng, RefusesAHugePictureBeforeDecodingIt) {
  // 16384 × 16384 would take 768 MiB as RGB; the file is a few bytes.
  const std::string huge = test::png_claiming(16384, 16384);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto p = decode_png(huge);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), "picture of 805306368 bytes is too large");
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB more at the peak";
  // The bound is 128 MiB: 6689 × 6689 × 3 bytes is just over it.
  auto over = decode_png(test::png_claiming(6689, 6689));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "picture of 134228163 bytes is too large");
}

// ---- KWin's answer and pixels --------------------------------------------------------------

TEST(KwinGeometry, NeedsFourUnsignedValuesAndASaneSize) {
  using D = dbus::VarDict;
  auto u = [](std::uint32_t v) { return dbus::Scalar(v); };
  struct Case {
    const char* what;
    D answer;
    std::string error;
  };
  const Case cases[] = {
      {"complete, extra keys ignored",
       D{{"scale", 1.0}, {"width", u(4)}, {"height", u(2)}, {"stride", u(16)}, {"format", u(5)}},
       ""},
      {"no stride", D{{"width", u(4)}, {"height", u(2)}, {"format", u(5)}},
       "KWin's answer has no stride"},
      {"signed width",
       D{{"width", std::int32_t{4}}, {"height", u(2)}, {"stride", u(16)}, {"format", u(5)}},
       "KWin's answer has no width"},
      {"empty", D{}, "KWin's answer has no width"},
      {"no format", D{{"width", u(4)}, {"height", u(2)}, {"stride", u(16)}},
       "KWin's answer has no format"},
      // Over 32 bits: the product must not wrap around to something small.
      {"4 GiB",
       D{{"width", u(65536)}, {"height", u(65536)}, {"stride", u(65536)}, {"format", u(5)}},
       "picture of 4294967296 bytes is too large"},
      {"just over",
       D{{"width", u(8192)}, {"height", u(4097)}, {"stride", u(32768)}, {"format", u(5)}},
       "picture of 134250496 bytes is too large"},
  };
  for (const auto& c : cases) {
    auto g = kwin_geometry(c.answer);
    if (c.error.empty()) {
      ASSERT_TRUE(g.ok()) << c.what << ": " << g.error();
      EXPECT_EQ(g->stride, 16u);
    } else {
      ASSERT_FALSE(g.ok()) << c.what;
      EXPECT_EQ(g.error(), c.error) << c.what;
    }
  }
}

TEST(KwinPixels, ReadsBothByteOrdersAndSkipsRowPadding) {
  // 2 × 2, stride 4 × 2 + 64: the padding holds bytes that must not show.
  auto rows = [](std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    std::string d;
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 2; ++x)
        d += std::string{char(a + x + 2 * y), char(b), char(c), char(0x77)};
      d += std::string(64, char(0xEE));
    }
    return d;
  };
  auto bgr = kwin_pixels({2, 2, 72, 5}, rows(1, 2, 3));
  ASSERT_TRUE(bgr.ok()) << bgr.error();
  EXPECT_EQ(bgr->pixels, (std::vector<std::uint8_t>{3, 2, 1, 3, 2, 2, 3, 2, 3, 3, 2, 4}));
  auto rgb = kwin_pixels({2, 2, 72, 17}, rows(1, 2, 3));
  ASSERT_TRUE(rgb.ok()) << rgb.error();
  EXPECT_EQ(rgb->pixels, (std::vector<std::uint8_t>{1, 2, 3, 2, 2, 3, 3, 2, 3, 4, 2, 3}));

  struct Case {
    KwinGeometry g;
    std::size_t bytes;
    std::string error;
  };
  const Case cases[] = {
      {{2, 2, 8, 7}, 16, "picture format 7 not understood"},
      {{2, 2, 8, 5}, 15, "picture of 2×2 (stride 8) but 15 bytes"},
      {{2, 2, 7, 5}, 16, "picture of 2×2 (stride 7) but 16 bytes"},
      {{0, 2, 8, 5}, 16, "picture of 0×2 (stride 8) but 16 bytes"},
      {{16385, 1, 65540, 16}, 65540, "picture of 16385×1 (stride 65540) but 65540 bytes"},
  };
  for (const auto& c : cases) {
    auto p = kwin_pixels(c.g, std::string(c.bytes, '\0'));
    ASSERT_FALSE(p.ok()) << c.error;
    EXPECT_EQ(p.error(), c.error);
  }
}

TEST(KwinPipe, StopsAtItsBoundAndAtItsDeadline) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abcdef", 6), 6);
  // Enough bytes: no need to wait for KWin to close its end.
  auto four = read_kwin_pipe(fds[0], 4, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(four.ok()) << four.error();
  EXPECT_EQ(*four, "abcd");
  // Too few and the end kept open: the deadline ends the wait.
  auto start = std::chrono::steady_clock::now();
  auto stuck = read_kwin_pipe(fds[0], 100, start + 200ms);
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error(), "reading KWin's picture: timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Closed early: what came is what there is (the geometry check says it is short).
  ::close(fds[1]);
  auto rest = read_kwin_pipe(fds[0], 100, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "");
  ::close(fds[0]);
}

// ---- screenshot programs ------------------------------------------------------------------

TEST(ScreenshotTool, CommandLinesPerProgram) {
  EXPECT_EQ(tool_command(CaptureMethod::Spectacle, "/r/p.png"),
            (std::vector<std::string>{"spectacle", "--background", "--nonotify", "--fullscreen",
                                      "--output", "/r/p.png"}));
  EXPECT_EQ(tool_command(CaptureMethod::Grim, "/r/p.png"),
            (std::vector<std::string>{"grim", "-t", "png", "-l", "0", "/r/p.png"}));
  EXPECT_EQ(tool_command(CaptureMethod::GnomeScreenshot, "/r/p.png"),
            (std::vector<std::string>{"gnome-screenshot", "-f", "/r/p.png"}));
  EXPECT_EQ(tool_command(CaptureMethod::Import, "/r/p.png"),
            (std::vector<std::string>{"import", "-silent", "-window", "root", "/r/p.png"}));
}

TEST(ScreenshotTool, EveryWayOutLeavesNoFileAndNoProgram) {
  test::TempDir dir;
  test::write_file(dir / "shot.png", test::make_png(40, 30, [](auto x, auto) {
                     return x < 20 ? 0xFF0000FFu : 0x00FF00FFu;
                   }));
  test::write_file(dir / "huge.png", test::png_claiming(16384, 16384));
  test::EnvGuard env{{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}};
  std::filesystem::create_directories(dir / "bin");
  const auto run = dir / "run";
  std::filesystem::create_directories(run);
  // A link planted where the file went once, in the folder itself: never followed.
  test::write_file(dir / "victim", "mine");
  const auto planted = run / fmt::format("pupilo-screen-{}.png", ::getpid());
  std::filesystem::create_symlink(dir / "victim", planted);
  struct Case {
    const char* what;
    std::string body;   // of the fake `grim`; $f is the file
    std::string error;  // empty: a 40 × 30 picture
  };
  const std::string shot = "'" + (dir / "shot.png").string() + "'";
  const Case cases[] = {
      {"writes a PNG", "cp " + shot + " \"$f\"", ""},
      {"exits 1 after writing", "cp " + shot + " \"$f\"; exit 1", "exited with exit status: 1"},
      {"killed by a signal", "kill -TERM $$", "exited with signal: 15 (SIGTERM)"},
      {"writes nothing", "exit 0", "no picture written: No such file or directory"},
      {"writes a folder", "mkdir \"$f\"", "no picture written: Is a directory"},
      {"leaves a link to a picture", "ln -s " + shot + " \"$f\"",
       "no picture written: Too many levels of symbolic links"},
      {"writes no PNG", "echo hello > \"$f\"", "unreadable picture: "},
      {"writes a PNG claiming 16384 x 16384", "cp '" + (dir / "huge.png").string() + "' \"$f\"",
       "unreadable picture: picture of 805306368 bytes is too large"},
      {"hangs", "cp " + shot + " \"$f\"; exec sleep 60", "took too long"},
  };
  for (const auto& c : cases) {
    // The program notes the folder it writes to: one of its own in `run`, mode 0700.
    test::write_script(dir / "bin" / "grim",
                       "#!/bin/sh\nfor f; do :; done\nstat -c '%a %n' \"${f%/*}\" > '" +
                           (dir / "folder").string() + "'\n" + c.body + "\n");
    // Only the hanging program meets the time limit: the others have time to spare on a busy
    // machine.
    const bool hangs = c.error == "took too long";
    auto start = std::chrono::steady_clock::now();
    auto p = tool_capture(CaptureMethod::Grim, run, hangs ? 300ms : 20s);
    if (c.error.empty()) {
      ASSERT_TRUE(p.ok()) << c.what << ": " << p.error();
      EXPECT_EQ(p->width, 40u);
      EXPECT_EQ(p->height, 30u);
      EXPECT_EQ(p->pixels[0], 0xFF);
    } else {
      ASSERT_FALSE(p.ok()) << c.what;
      EXPECT_EQ(p.error().substr(0, c.error.size()), c.error) << c.what << ": " << p.error();
    }
    if (hangs) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.what;
    }
    EXPECT_EQ(test::read_file(dir / "folder").rfind("700 " + (run / "pupilo-screen-").string(), 0),
              0u)
        << c.what << ": " << test::read_file(dir / "folder");
    // Nothing left but the planted link, still a link, its target untouched.
    std::vector<std::filesystem::path> left;
    for (const auto& e : std::filesystem::directory_iterator(run)) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<std::filesystem::path>{planted}) << c.what;
    EXPECT_TRUE(std::filesystem::is_symlink(planted)) << c.what;
    EXPECT_EQ(test::read_file(dir / "victim"), "mine") << c.what;
  }
  std::filesystem::remove(dir / "bin" / "grim");
  auto missing = tool_capture(CaptureMethod::Grim, run, 300ms);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().substr(0, 15), "could not start") << missing.error();
  auto no_folder = tool_capture(CaptureMethod::Grim, dir / "missing", 300ms);
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(), "no folder for the picture: No such file or directory");
}

}  // namespace
}  // namespace pupilo

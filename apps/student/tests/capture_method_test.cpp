#include "pictures/capture_method.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.hpp"

namespace pupilo {
namespace {

using test::EnvGuard;
using test::LogCapture;
using test::TempDir;
using M = CaptureMethod;

TEST(CaptureCandidates, FollowTheDesktopAndSessionType) {
  struct Case {
    const char* desktop;
    bool wayland;
    std::vector<M> expected;
  };
  const Case cases[] = {
      {"KDE", true, {M::Kwin, M::Spectacle, M::Grim}},
      {"X-KDE-Plasma", false, {M::Kwin, M::Spectacle, M::Import}},
      {"ubuntu:GNOME", true, {M::GnomeScreenshot, M::Grim, M::Spectacle}},
      {"GNOME", false, {M::GnomeScreenshot, M::Import, M::Spectacle}},
      {"GNOME:kde", true, {M::Kwin, M::Spectacle, M::GnomeScreenshot, M::Grim}},
      {"kde-gnome", false, {M::Kwin, M::Spectacle, M::GnomeScreenshot, M::Import}},
      {"XFCE", true, {M::Grim, M::Spectacle}},
      {"", false, {M::Import, M::Spectacle}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capture_candidates(c.desktop, c.wayland), c.expected)
        << c.desktop << " wayland=" << c.wayland;
  }
}

TEST(CaptureMethod, NamesAreTheHelloTexts) {
  EXPECT_EQ(capture_method_name(M::Kwin), "kwin");
  EXPECT_EQ(capture_method_name(M::GnomeScreenshot), "gnome-screenshot");
  EXPECT_EQ(capture_method_name(M::Import), "import");
  EXPECT_EQ(capture_method_name(M::Gdi), "gdi");
}

TEST(DesktopSession, ReadsWaylandFromTheEnvironment) {
  {
    EnvGuard env{
        {"XDG_CURRENT_DESKTOP", "GNOME"}, {"WAYLAND_DISPLAY", ""}, {"XDG_SESSION_TYPE", "x11"}};
    EXPECT_EQ(desktop_session(), (DesktopSession{"GNOME", true})) << "empty WAYLAND_DISPLAY counts";
  }
  {
    EnvGuard env{{"XDG_CURRENT_DESKTOP", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"XDG_SESSION_TYPE", "Wayland"}};
    EXPECT_EQ(desktop_session(), (DesktopSession{"", false})) << "case matters";
  }
  {
    EnvGuard env{{"XDG_CURRENT_DESKTOP", "K\xff"},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"XDG_SESSION_TYPE", "wayland"}};
    EXPECT_EQ(desktop_session(), (DesktopSession{"", true})) << "not UTF-8 reads as empty";
  }
}

// A PATH of temp folders holding what each case installs.
class CaptureTools : public ::testing::Test {
 protected:
  void install(const char* name) { test::write_file(bin_ / name, "not even executable"); }
  void SetUp() override {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(other_);
    env_.set("PATH", other_.string() + ":" + bin_.string());
    env_.set("WAYLAND_DISPLAY", std::nullopt);
    env_.set("XDG_SESSION_TYPE", "x11");
  }
  TempDir dir_;
  std::filesystem::path bin_ = dir_ / "bin";
  std::filesystem::path other_ = dir_ / "other";
  EnvGuard env_;
};

TEST_F(CaptureTools, AToolCountsOnlyAsARegularFileFollowingLinks) {
  EXPECT_FALSE(method_available(M::Grim));
  std::filesystem::create_directory(other_ / "grim");
  EXPECT_FALSE(method_available(M::Grim)) << "a directory is no program";
  install("grim-real");
  std::filesystem::create_symlink(bin_ / "grim-real", bin_ / "grim");
  EXPECT_TRUE(method_available(M::Grim)) << "a link to a non-executable file counts";
  EXPECT_FALSE(method_available(M::Gdi));
}

TEST_F(CaptureTools, UnsetPathMakesNoToolAvailable) {
  install("import");
  env_.set("PATH", std::nullopt);
  env_.set("XDG_CURRENT_DESKTOP", "XFCE");
  EXPECT_FALSE(method_available(M::Import));
  LogCapture log;
  EXPECT_EQ(detect_capture_method(), std::nullopt);
  const auto lines = log.matching("screen pictures");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("tool=none"), std::string::npos) << lines[0];
}

TEST_F(CaptureTools, DetectionTakesTheFirstAvailableCandidate) {
  env_.set("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
  install("import");
  install("spectacle");
  EXPECT_EQ(detect_capture_method(), M::Import) << "gnome-screenshot is missing";

  env_.set("XDG_CURRENT_DESKTOP", "KDE");
  env_.set("WAYLAND_DISPLAY", "wayland-0");
  std::filesystem::remove(bin_ / "import");
  std::filesystem::remove(bin_ / "spectacle");
  EXPECT_EQ(detect_capture_method(), M::Kwin) << "KWin needs no program";
}

TEST_F(CaptureTools, DetectsOnceAndFallsBackAfterKwinFails) {
  env_.set("XDG_CURRENT_DESKTOP", "KDE");
  install("import");
  CaptureMethodCell cell;
  {
    LogCapture log;
    EXPECT_EQ(cell.get(), M::Kwin);
    EXPECT_EQ(cell.get(), M::Kwin);
    EXPECT_EQ(log.matching("screen pictures").size(), 1u) << "logged once per process";
  }
  cell.set_kwin_failed();
  EXPECT_EQ(cell.get(), M::Import);
  std::filesystem::remove(bin_ / "import");
  EXPECT_EQ(cell.get(), std::nullopt) << "the fallback is computed afresh";
}

TEST_F(CaptureTools, KwinFailureDoesNotTouchAToolMethod) {
  env_.set("XDG_CURRENT_DESKTOP", "XFCE");
  install("spectacle");
  CaptureMethodCell cell;
  EXPECT_EQ(cell.get(), M::Spectacle);
  cell.set_kwin_failed();
  EXPECT_EQ(cell.get(), M::Spectacle);
}

}  // namespace
}  // namespace pupilo

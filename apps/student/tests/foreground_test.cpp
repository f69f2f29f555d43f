#include "desktop/foreground.hpp"

#include <sys/stat.h>

#include <sstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/session_codec.hpp"
#include "test_support.hpp"

namespace pupilo {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::LogCapture;
using test::TempDir;
using test::write_file;

std::string entry(std::string_view name) {
  return fmt::format("[Desktop Entry]\nType=Application\nName={}\n", name);
}

TEST(DesktopEntryDirs, FollowTheXdgRules) {
  using O = std::optional<std::string_view>;
  const std::vector<std::string> tail = {"/usr/local/share/applications", "/usr/share/applications",
                                         "/var/lib/flatpak/exports/share/applications"};
  struct Case {
    O data_home, home, data_dirs;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/d/home",
       "/home/x",
       "/a:/b",
       {"/d/home/applications", "/a/applications", "/b/applications",
        "/var/lib/flatpak/exports/share/applications"}},
      // Set but empty still counts, as the relative folder.
      {"", "/home/x", std::nullopt, {"applications", tail[0], tail[1], tail[2]}},
      {std::nullopt,
       "/home/x",
       "",
       {"/home/x/.local/share/applications", tail[0], tail[1], tail[2]}},
      {std::nullopt, std::nullopt, "\xff/bad", {tail[0], tail[1], tail[2]}},
      // An empty piece between two folders is the relative "applications".
      {std::nullopt,
       std::nullopt,
       "/a::/b",
       {"/a/applications", "applications", "/b/applications", tail[2]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_dirs.value_or("(unset)"));
    std::vector<std::string> got;
    for (auto& p : desktop_entry_dirs_from(c.data_home, c.home, c.data_dirs))
      got.push_back(p.string());
    EXPECT_EQ(got, c.want);
  }
}

TEST(DesktopEntryName, TakesTheFirstPlainNameOfTheEntryGroup) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nName[km]=ដុលហ្វីន\nName=Dolphin\nName=Other\n", "Dolphin"},
      {"[Desktop Entry]\r\nName=  Konsole \r\n", "Konsole"},
      {"  [Desktop Entry]  \n\n   Name=Kate\n", "Kate"},
      {"[Desktop Action new]\nName=New Window\n", std::nullopt},
      {"[Desktop Action new]\nName=New Window\n[Desktop Entry]\nName=Firefox\n", "Firefox"},
      {"[Desktop Entry]\nName=\nName=Later\n", std::nullopt},  // the first Name= ends the scan
      {"[desktop entry]\nName=Case\n", std::nullopt},
      {"[Desktop Entry]\nname=lower\nGenericName=Browser\n", std::nullopt},
      {"Name=Before any group\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(desktop_entry_name(c.text), c.want);
  }
}

// Two folders of desktop entries: the user's and the system's.
struct EntryFolders {
  TempDir dir;
  fs::path user = dir / "user";
  fs::path system = dir / "system";
  std::vector<fs::path> folders{user, system};
  EntryFolders() {
    fs::create_directories(user);
    fs::create_directories(system);
  }
};

TEST(AppDisplayName, LooksUpDesktopEntriesThenFallsBackToTheClass) {
  EntryFolders f;
  write_file(f.system / "org.kde.konsole.desktop", entry("Konsole"));
  write_file(f.system / "org.kde.dolphin.desktop",
             "[Desktop Entry]\nName[km]=ដុលហ្វីន\nName=Dolphin\n");
  write_file(f.user / "firefox.desktop", "[Desktop Entry]\nName=\n");
  write_file(f.system / "firefox.desktop", entry("Firefox Web Browser"));
  write_file(f.system / "kate.desktop", entry("Kate"));
  write_file(f.system / "org.gnome.Nautilus.desktop", "[Desktop Action x]\nName=Only an action\n");
  write_file(f.system / "long.desktop", entry(std::string(70, 'L')));
  write_file(f.system / "bad.desktop", "[Desktop Entry]\nName=\xff\n");

  struct Case {
    std::string desktop_file, window_class;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"org.kde.konsole", "konsole", "Konsole"},
      {" org.kde.dolphin.desktop.desktop ", "", "Dolphin"},
      {"", "firefox",
       "Firefox Web Browser"},  // empty Name= in the user's folder: the next folder's
      {"", "Kate", "Kate"},     // the class in lower case is the last candidate
      {"../system/kate", "navigator", "Navigator"},  // a desktop name with "/" is not looked up
      {"", "org.gnome.Nautilus", "Nautilus"},        // a file without a usable name: fallback
      {"", "Firefox", "Firefox Web Browser"},
      {"", "navigator", "Navigator"},
      {"org.kde.gwenview", "", "Gwenview"},
      {"", "long", std::string(64, 'L')},
      {"", "bad", "Bad"},  // not UTF-8: passed over
      {"", "ßtraße", "SStraße"},
      {"", std::string(70, 'x'), "X" + std::string(63, 'x')},
      {"", "trailing.", std::nullopt},
      {"", "", std::nullopt},
      {".desktop", " ", std::nullopt},
      {"", "Plasmashell", std::nullopt},
      {"org.kde.konsole", "PUPILO", std::nullopt},
      {"Org.Pelgra.Pupilo.desktop", "firefox", std::nullopt},
      {"kwin_wayland", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop_file + " / " + c.window_class);
    EXPECT_EQ(app_display_name(c.desktop_file, c.window_class, f.folders), c.want);
  }
}

TEST(AppDisplayName, ReadsOnlyBoundedRegularFilesAndFollowsLinks) {
  EntryFolders f;
  // A FIFO must not block the lookup; a huge file is not read.
  ASSERT_EQ(::mkfifo((f.user / "fifo.desktop").c_str(), 0600), 0);
  write_file(f.system / "fifo.desktop", entry("From the second folder"));
  write_file(f.user / "huge.desktop", entry("Huge") + std::string(MAX_DESKTOP_ENTRY_BYTES, '#'));
  fs::create_directories(f.user / "dir.desktop");
  // Flatpak's exports are links into the app's folder.
  write_file(f.dir / "real.desktop", entry("Linked App"));
  fs::create_symlink(f.dir / "real.desktop", f.user / "linked.desktop");

  EXPECT_EQ(app_display_name("", "fifo", f.folders), "From the second folder");
  EXPECT_EQ(app_display_name("", "huge", f.folders), "Huge");  // the fallback, not the file
  EXPECT_EQ(app_display_name("", "dir", f.folders), "Dir");
  EXPECT_EQ(app_display_name("linked", "", f.folders), "Linked App");
  EXPECT_FALSE(read_desktop_entry(f.user / "huge.desktop"));
  EXPECT_EQ(read_desktop_entry(f.dir / "real.desktop"), entry("Linked App"));
}

TEST(ReportFrontApp, SendsActiveAppOnlyWhenTheNameChanges) {
  AppState state;
  auto frame = [](std::optional<std::string> app) {
    return *encode_message(lab::proto::from_session::ActiveApp{std::move(app)});
  };
  report_front_app(state, "Firefox");
  report_front_app(state, "Firefox");
  report_front_app(state, std::nullopt);
  report_front_app(state, std::nullopt);
  EXPECT_EQ(state.front_app.get(), std::nullopt);
  EXPECT_EQ(state.link.try_receive(), frame("Firefox"));
  EXPECT_EQ(state.link.try_receive(), frame(std::nullopt));
  EXPECT_EQ(state.link.try_receive(), std::nullopt);

  // A full queue drops the frame but keeps the name.
  AppState full(1);
  ASSERT_TRUE(full.link.try_send("x"));
  report_front_app(full, "Kate");
  EXPECT_EQ(full.front_app.get(), "Kate");
  EXPECT_EQ(full.link.size(), 1u);
}

TEST(XpropOutput, ActiveWindowIdAndClass) {
  struct IdCase {
    std::string out;
    std::optional<std::string> want;
  };
  const IdCase ids[] = {
      {"_NET_ACTIVE_WINDOW = window id # 0x3a00007\n", "0x3a00007"},
      {"_NET_ACTIVE_WINDOW: window id # 0x1e00004, 0x0\n", "0x1e00004"},
      {"x # 0xABCdef0123456789 # more", "0xABCdef0123456789"},
      {"x # 0x", "0x"},
      {"_NET_ACTIVE_WINDOW = window id # 0x0\n", std::nullopt},
      {"x # 0x" + std::string(17, 'a'), std::nullopt},
      {"x # 0x12g4", std::nullopt},
      {"x # 1234", std::nullopt},
      {"_NET_ACTIVE_WINDOW:  not found.\n", std::nullopt},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(active_window_id(c.out), c.want);
  }
  const IdCase classes[] = {
      {"WM_CLASS = \"Navigator\", \"Firefox\"\n", "Firefox"},
      {"WM_CLASS = \"konsole\"\n", "konsole"},
      {"WM_CLASS = \"a\", \"\"\n", std::nullopt},
      {"WM_CLASS:  not found.\n", std::nullopt},
      {"WM_CLASS = \"a\", \"unclosed\n", "unclosed\n"},
  };
  for (const auto& c : classes) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(window_class_of(c.out), c.want);
  }
}

// A fake xprop on PATH that answers from files and counts its runs.
struct FakeXprop {
  TempDir dir;
  EnvGuard env;
  explicit FakeXprop(std::string_view root_answer, std::string_view class_answer = "",
                     int class_status = 0) {
    fs::create_directories(dir / "bin");
    write_file(dir / "root.txt", root_answer);
    write_file(dir / "class.txt", class_answer);
    test::write_script(dir / "bin" / "xprop", fmt::format(R"SH(#!/bin/sh
echo "$*" >> "{0}/calls"
if [ "$1" = "-root" ]; then cat "{0}/root.txt"; exit 0; fi
cat "{0}/class.txt"
exit {1}
)SH",
                                                          dir.path().string(), class_status));
    env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(test::read_file(dir / "calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST(PollFrontAppX11, AsksForTheActiveWindowThenItsClass) {
  EntryFolders f;
  {
    FakeXprop xprop("_NET_ACTIVE_WINDOW = window id # 0x3a00007\n",
                    "WM_CLASS = \"navigator\", \"Firefox\"\n");
    EXPECT_EQ(poll_front_app_x11(f.folders), "Firefox");
    EXPECT_EQ(xprop.calls(), (std::vector<std::string>{"-root -notype _NET_ACTIVE_WINDOW",
                                                       "-id 0x3a00007 -notype WM_CLASS"}));
  }
  for (std::string root :
       {"_NET_ACTIVE_WINDOW = window id # 0x0\n", "x # 0x12345678901234567\n", "x # 0xzz\n"}) {
    SCOPED_TRACE(root);
    FakeXprop xprop(root, "WM_CLASS = \"a\", \"B\"\n");
    EXPECT_EQ(poll_front_app_x11(f.folders), std::nullopt);
    EXPECT_EQ(xprop.calls().size(), 1u);
  }
  {
    FakeXprop failing("x # 0x1\n", "WM_CLASS = \"a\", \"B\"\n", 1);
    EXPECT_EQ(poll_front_app_x11(f.folders), std::nullopt);
  }
  {
    EnvGuard no_xprop{{"PATH", (f.dir / "nothing").string()}};
    EXPECT_EQ(run_xprop({"-root"}), std::nullopt);
  }
}

TEST(FrontAppSource, ChosenFromTheDesktopAndTheSession) {
  TempDir dir;
  fs::create_directories(dir / "with");
  test::write_script(dir / "with" / "xprop", "#!/bin/sh\n");
  fs::create_directories(dir / "folder" / "xprop");  // a folder of that name does not count
  fs::create_symlink(dir / "with" / "xprop", dir / "link");
  fs::create_directories(dir / "linked");
  fs::create_symlink(dir / "with" / "xprop", dir / "linked" / "xprop");
  const std::string with = (dir / "with").string();
  const std::string folder = (dir / "folder").string();
  const std::string linked = (dir / "linked").string();
  using O = std::optional<std::string>;
  const O none;
  struct Case {
    DesktopEnv env;
    FrontAppSource want;
    std::string desktop;
    bool wayland;
  };
  const Case cases[] = {
      {{"KDE", none, none, ":0", with}, FrontAppSource::KWin, "kde", false},
      {{"X-KDE-Plasma", "wayland-0", none, none, none}, FrontAppSource::KWin, "x-kde-plasma", true},
      {{"GNOME", none, "x11", ":0", "/nowhere:" + with}, FrontAppSource::X11, "gnome", false},
      {{"GNOME", none, none, ":0", linked}, FrontAppSource::X11, "gnome", false},
      {{"GNOME", "", none, ":0", with}, FrontAppSource::None, "gnome", true},
      {{"GNOME", none, "wayland", ":0", with}, FrontAppSource::None, "gnome", true},
      {{"GNOME", none, "Wayland", ":0", with}, FrontAppSource::X11, "gnome", false},
      {{"GNOME", none, none, none, with}, FrontAppSource::None, "gnome", false},
      {{"GNOME", none, none, ":0", folder}, FrontAppSource::None, "gnome", false},
      {{"GNOME", none, none, ":0", none}, FrontAppSource::None, "gnome", false},
      {{none, none, none, ":0", with}, FrontAppSource::X11, "", false},
      {{"\xff"
        "KDE",
        none, none, ":0", folder},
       FrontAppSource::None,
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.current_desktop.value_or("(unset)") + " " +
                 c.env.path.value_or("(no PATH)"));
    auto got = choose_front_app_source(c.env);
    EXPECT_EQ(got.source, c.want);
    EXPECT_EQ(got.desktop, c.desktop);
    EXPECT_EQ(got.wayland, c.wayland);
    EXPECT_EQ(is_kde(c.env), c.want == FrontAppSource::KWin);
  }
}

TEST(FrontAppSource, TheChoiceIsLogged) {
  AppState state;
  LogCapture log;
  start_front_app_source(state, {FrontAppSource::None, "gnome", true});
  start_front_app_source(state, {FrontAppSource::KWin, "kde", false});
  auto none = log.matching("this desktop cannot say which app is in front");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_NE(none[0].find("pupilo_lib::foreground"), std::string::npos);
  EXPECT_NE(none[0].find("desktop=gnome"), std::string::npos) << none[0];
  EXPECT_NE(none[0].find("wayland=true"), std::string::npos) << none[0];
  EXPECT_EQ(log.matching("app in front: from KWin").size(), 1u);
}

}  // namespace
}  // namespace pupilo

// The doctor and the report: their small rules as tables, one full run of
// each over a fixture system (a /sys, /proc and /etc tree and fake programs
// on PATH) against the exact text, and ostreld running both as programs.
#include "service/doctor.hpp"
#include "service/report.hpp"

#include "hub/tls_identity.hpp"

#include "agent_process.hpp"
#include "common/process.hpp"
#include "fake_hub.hpp"
#include "pc_control_fixture.hpp"
#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <regex>

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::FakePrograms;
using testing::ScratchDir;

TEST(DoctorLines, LabelsArePaddedToSixteen) {
  EXPECT_EQ(check_line("CPU", "x"), "  CPU" + std::string(13, ' ') + "x\n");
  EXPECT_EQ(check_line("Stopping the agent", "x"), "  Stopping the agent x\n");
  EXPECT_EQ(check_line("Sixteen chars ok", "x"), "  Sixteen chars ok x\n");
  EXPECT_EQ(check_line("", "x"), std::string(18, ' ') + "x\n");
}

TEST(DoctorLines, LineValueAndGroupMembers) {
  const std::string ethtool = "Settings for eth0:\n\tSupports Wake-on: pumbg\n\tWake-on: d\n";
  EXPECT_EQ(line_value(ethtool, "Supports Wake-on:"), std::optional<std::string>("pumbg"));
  EXPECT_EQ(line_value(ethtool, "Wake-on:"), std::optional<std::string>("d"));
  EXPECT_EQ(line_value(ethtool, "Speed:"), std::nullopt);

  EXPECT_EQ(group_members("root:x:0:\nwheel:x:10:ann,,bob\nusers:x:100:carl\nsudo:x:27:bob\n"),
            (std::vector<std::string>{"ann", "bob", "bob"}));
  EXPECT_TRUE(group_members("wheel:x:10:\nnotwheel:x:1:eve\n").empty());
}

TEST(DoctorLines, WakeOnLan) {
  struct Case {
    std::optional<std::string> output;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, "unknown (ethtool failed; run doctor with sudo)"},
      {"Settings for eth0:\n\tSpeed: 1000Mb/s", "unknown (run doctor with sudo)"},
      {"\tSupports Wake-on: pumbg\n\tWake-on: g", "ready (magic packet on)"},
      {"\tSupports Wake-on: pumbg\n\tWake-on: d",
       "supported but OFF (Wake-on: d). Turn on: sudo ethtool -s enp3s0 wol g, and check \"Wake on "
       "LAN\" in the BIOS"},
      {"\tSupports Wake-on: d\n\tWake-on: d", "not supported by this card (Supports Wake-on: d)"},
      {"\tSupports Wake-on: pumbg", "not supported by this card (Supports Wake-on: pumbg)"},
  };
  for (const auto& c : cases) EXPECT_EQ(wake_on_lan_text(c.output, "enp3s0"), c.text);
}

TEST(DoctorLines, HardwareEncode) {
  struct Case {
    std::string output;
    std::string text;
  };
  const Case cases[] = {
      {"", "no VA-API driver answered (software encoding only)"},
      {"libva error: vaGetDriverNameByIndex() failed",
       "no VA-API driver answered (software encoding only)"},
      {"vainfo: Driver version: Intel iHD driver - 23.1.1\n"
       "      VAProfileH264Main               :\tVAEntrypointVLD\n"
       "      VAProfileH264Main               :\tVAEntrypointEncSlice\n"
       "      VAProfileHEVCMain               :\tVAEntrypointEncSlice\n"
       "      VAProfileH264High               :\tVAEntrypointEncSlice\n"
       "      VAProfileJPEGBaseline           :\tVAEntrypointEncSlice\n",
       "H.264, HEVC (VA-API; driver: Intel iHD driver - 23.1.1)"},
      {"vainfo: Driver version: Mesa Gallium driver 23.1\n      VAProfileH264Main : VAEntrypointVLD\n",
       "none (decode only; driver: Mesa Gallium driver 23.1)"},
      {"      VAProfileVP9Profile0 : VAEntrypointEncSlice\n", "VP9 (VA-API; driver: )"},
  };
  for (const auto& c : cases) EXPECT_EQ(hardware_encode_text(c.output), c.text);
}

TEST(DoctorLines, GraphicsCardsFromDrm) {
  ScratchDir sys;
  const auto card = [&](const std::string& name, const std::string& vendor,
                        const std::string& driver) {
    if (!vendor.empty()) sys.write("drm/" + name + "/device/vendor", vendor + "\n");
    sys.write("drm/" + name + "/device/device", "0x46a6\n");
    if (!driver.empty()) {
      sys.write("drivers/" + driver + "/x", "");
      fs::create_directory_symlink(sys / ("drivers/" + driver),
                                   sys / ("drm/" + name + "/device/driver"));
    }
  };
  card("card0", "0x8086", "i915");
  card("card0-HDMI-A-1", "0x8086", "i915");  // a connector
  card("card1", "0x1af4", "");
  card("card2", "", "");  // no vendor file
  card("cardX", "0x10de", "nvidia");
  auto gpus = list_gpus(sys / "drm");
  ASSERT_TRUE(gpus);
  std::sort(gpus->begin(), gpus->end());
  EXPECT_EQ(*gpus, (std::vector<std::string>{"0x1af4 0x46a6 (no driver)", "Intel 0x46a6 (i915)"}));
  EXPECT_EQ(list_gpus(sys / "nothing"), std::nullopt);
}

// The kernel cuts a process's name to 15 bytes in comm; the desktop portal's
// name is longer, so it is matched by its program's name as well.
TEST(DoctorLines, ProcessRunningMatchesNamesLongerThanComm) {
  ScratchDir proc;
  const auto process = [&](const std::string& pid, const std::string& comm,
                           const std::string& argv0) {
    proc.write(pid + "/comm", comm + "\n");
    proc.write(pid + "/cmdline", argv0 + std::string("\0--flag\0", 8));
  };
  process("10", "pipewire", "/usr/bin/pipewire");
  process("11", "xdg-desktop-por", "/usr/libexec/xdg-desktop-portal-kde");
  proc.write("self/comm", "xdg-desktop-portal\n");  // not a pid folder
  EXPECT_TRUE(process_running(proc.path(), "pipewire"));
  EXPECT_FALSE(process_running(proc.path(), "pipewir"));
  EXPECT_FALSE(process_running(proc.path(), "xdg-desktop-portal")) << "only the KDE back end runs";
  process("12", "xdg-desktop-por", "/usr/libexec/xdg-desktop-portal");
  EXPECT_TRUE(process_running(proc.path(), "xdg-desktop-portal"));
  EXPECT_FALSE(process_running(proc / "missing", "pipewire"));
}

TEST(DoctorLines, FindInPath) {
  FakePrograms fakes;
  fakes.add("nft", "exit 0");
  const std::string dir = fakes.path("nft").parent_path().string();
  EXPECT_TRUE(find_in_path("/nonexistent:" + dir, "nft"));
  EXPECT_FALSE(find_in_path("/nonexistent:" + dir, "vainfo"));
  EXPECT_FALSE(find_in_path(std::nullopt, "nft"));
  EXPECT_EQ(command_output("/nonexistent", "nft", {}), std::nullopt);
  fakes.add("talker", "printf '  out \\n'; echo err >&2; exit 4");
  EXPECT_EQ(command_output(dir, "talker", {}), std::optional<std::string>("out"))
      << "the exit status is not looked at";
}

// A whole PC: files under a fixture root, programs on a PATH of fakes.
class DoctorRun : public ::testing::Test {
 protected:
  DoctorRun() {
    root.write("etc/os-release", "NAME=\"Demo Linux\"\nVERSION_ID=\"1.0\"\n");
    root.write("etc/group", "root:x:0:\nwheel:x:10:admin,teach\nsudo:x:27:teach\n");
    root.write("usr/share/polkit-1/rules.d/50-pelgra-lab.rules", "rule");
    root.write("sys/class/dmi/id/sys_vendor", "Acme\n");
    root.write("sys/class/dmi/id/product_name", "Lab PC 3\n");
    root.write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU 3000\n");
    root.write("proc/10/comm", "pipewire\n");
    root.write("proc/10/cmdline", std::string("/usr/bin/pipewire\0", 18));
    for (const char* card : {"card0", "card1"}) {
      root.write(std::string("sys/class/drm/") + card + "/device/vendor", "0x8086\n");
      root.write(std::string("sys/class/drm/") + card + "/device/device", "0x46a6\n");
    }
    root.write("sys/class/net/lo/address", "00:00:00:00:00:00\n");
    root.write("sys/class/net/eth0/address", "02:00:00:00:00:01\n");
    root.write("sys/class/net/eth0/device/uevent", "");

    fakes.add("systemctl",
              "if [ \"$1\" = is-active ]; then echo inactive; exit 3; fi; echo enabled");
    fakes.add("loginctl",
              "if [ \"$1\" = list-sessions ]; then echo '2 1000 anna seat0 tty2'; exit 0; fi\n"
              "printf 'Type=wayland\\nClass=user\\nRemote=no\\nActive=no\\nDesktop=\\n'");
    fakes.add("pgrep", "printf '4242\\n4243\\n'");
    fakes.add("spectacle", "exit 0");
    fakes.add("import", "exit 0");
    fakes.add("nft", "exit 0");
    fakes.add("vainfo",
              "if [ \"$1\" = --display ]; then echo 'cannot open display'; exit 1; fi\n"
              "echo 'vainfo: Driver version: Intel iHD driver'\n"
              "echo '      VAProfileH264Main : VAEntrypointEncSlice'");
    fakes.add("gst-inspect-1.0", "[ \"$2\" = x264enc ] || [ \"$2\" = vp8enc ]");
    fakes.add("ip", "echo 'eth0             UP             192.168.1.50/24 '");
    fakes.add("ethtool",
              "printf 'Settings for eth0:\\n\\tSupports Wake-on: pumbg\\n\\tWake-on: d\\n'");

    settings.state_dir = root / "state";
    fs::create_directories(settings.state_dir);
    std::ofstream(settings.state_dir / "last-hub") << "192.168.1.10:7401";
    settings.session_socket = root.write("run/session.sock", "");
    settings.enable_power = true;

    sources.root = root.path();
    sources.path = fakes.path("ip").parent_path().string();
    sources.host_name = "lab-pc-07";
    sources.kernel_release = "6.1.0-test";
    sources.threads = 8;
    sources.browse = []() -> lab::Result<std::vector<LanHub>, std::string> {
      return std::vector<LanHub>{{"Room 4", {"192.168.1.10:7401", "[fe80::1]:7401"}},
                                 {"Quiet", {}},
                                 {"Annex", {"192.168.2.1:7401"}}};
    };
  }

  ScratchDir root;
  FakePrograms fakes;
  Settings settings;
  DoctorSources sources;
};

const char* const kGoldenDoctor =
    "Pelgra Lab: PC check (ostreld 0.1.10)\n"
    "\n"
    "This PC\n"
    "  Name            lab-pc-07\n"
    "  System          Linux (Demo Linux 1.0) (kernel 6.1.0-test)\n"
    "  Hardware        Acme Lab PC 3, no serial number (run doctor with sudo)\n"
    "  Service         inactive, enabled at boot\n"
    "\n"
    "Lab\n"
    "  Paired          NO. Run: sudo ostreld pair <code>\n"
    "  Hub address     found on the LAN (last used: 192.168.1.10:7401)\n"
    "  Hubs on LAN     Annex  192.168.2.1:7401\n"
    "                  Room 4  192.168.1.10:7401, [fe80::1]:7401\n"
    "  Power actions   on (teacher can shut down, restart, log out)\n"
    "\n"
    "Protection\n"
    "  Stopping the agent lab admins only (polkit rule; members of wheel)\n"
    "  Administrators  admin, teach, teach (students must not be among them)\n"
    "  Internet Off    ready (nftables)\n"
    "\n"
    "Desktop\n"
    "  Logged in       anna (session 2, wayland, ?, not active)\n"
    "  Student app     running (pid 4242)\n"
    "  App socket      {socket} (ready)\n"
    "  Picture tools   spectacle, import\n"
    "  PipeWire        yes; desktop portal no\n"
    "\n"
    "Video (full-screen view, spike S4)\n"
    "  CPU             Test CPU 3000, 8 threads\n"
    "  Graphics        Intel 0x46a6 (no driver)\n"
    "  Hardware encode H.264 (VA-API; driver: Intel iHD driver)\n"
    "  GStreamer       encoders: x264enc, vp8enc\n"
    "\n"
    "Network\n"
    "  Card            eth0  02:00:00:00:00:01  192.168.1.50/24\n"
    "  Wake-on-LAN     supported but OFF (Wake-on: d). Turn on: sudo ethtool -s eth0 wol g, and "
    "check \"Wake on LAN\" in the BIOS\n";

std::string golden_doctor(const Settings& settings) {
  std::string text = kGoldenDoctor;
  text.replace(text.find("{socket}"), 8, settings.session_socket.string());
  return text;
}

TEST_F(DoctorRun, FullReportOverAFixturePc) {
  EXPECT_EQ(run_doctor(settings, sources), golden_doctor(settings));
  EXPECT_EQ(fakes.calls("pgrep"), std::vector<std::string>{"-u anna -x pupilo"});
  EXPECT_EQ(fakes.calls("vainfo"),
            (std::vector<std::string>{"--display drm --device /dev/dri/renderD128", ""}));
}

TEST_F(DoctorRun, EmptyPcGivesTheFixedTexts) {
  ScratchDir empty;
  Settings bare;
  bare.state_dir = empty / "state";
  bare.hub = "10.0.0.5:7401";
  bare.session_socket = empty / "none.sock";
  DoctorSources none;
  none.root = empty.path();
  none.path = (empty / "bin").string();
  none.host_name = "pc";
  none.browse = []() -> lab::Result<std::vector<LanHub>, std::string> {
    return lab::fail(std::string("no multicast"));
  };
  const std::string text = run_doctor(bare, none);
  for (
      const char* line : {
          "  System          Linux (kernel ?)\n",
          "  Hardware        unknown (the firmware does not say)\n",
          "  Service         ,  at boot\n",
          "  Hub address     10.0.0.5:7401 (set in agent.toml or --hub)\n",
          "  Hubs on LAN     cannot look (no multicast)\n",
          "  Power actions   off (enable_power = false in /etc/pelgra-lab/agent.toml)\n",
          "  Stopping the agent the polkit rule is missing: reinstall pelgra-ostrel\n",
          "  Administrators  nobody in wheel or sudo\n",
          "  Internet Off    will not work: install nftables\n",
          "  Logged in       nobody at the screen (or logind not available). Log in as a student and run again\n",
          "  Picture tools   none found (screen pictures will not work; install spectacle on KDE)\n",
          "  PipeWire        no; desktop portal no\n",
          "  CPU             unknown, 0 threads\n",
          "  Graphics        unknown\n",
          "  Hardware encode unknown (install libva-utils to check: sudo pacman -S libva-utils)\n",
          "  GStreamer       not installed\n",
      }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("Student app"), std::string::npos);
  EXPECT_TRUE(text.ends_with(
      "Network\n  Card            no wired network card found (Wake-on-LAN will not work)\n"))
      << text;
}

std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                              text.size(), "\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

TEST_F(DoctorRun, PairedShowsTheLabFingerprintInGroups) {
  const auto pki = testing::make_test_pki("0123456789abcdef0123456789abcdef");
  testing::write_paired_state(settings.state_dir, pki.ca_cert, pki.client_cert, pki.client_key);
  const std::string body = pki.ca_cert.substr(
      pki.ca_cert.find('\n') + 1, pki.ca_cert.find("-----END") - pki.ca_cert.find('\n') - 1);
  const std::string hex = sha256_hex(base64_decode(body));
  std::string grouped;
  for (int i = 0; i < 8; ++i) grouped += (i ? " " : "") + hex.substr(std::size_t(i) * 4, 4);
  EXPECT_NE(run_doctor(settings, sources)
                .find("  Paired          yes (lab fingerprint " + grouped + ")\n"),
            std::string::npos);

  std::ofstream(settings.state_dir / "lab-ca.crt") << "not a certificate";
  EXPECT_NE(
      run_doctor(settings, sources).find("  Paired          yes (lab fingerprint unreadable)\n"),
      std::string::npos);
  fs::remove(settings.state_dir / "agent.key");
  fs::create_directory(settings.state_dir / "agent.key");
  EXPECT_NE(run_doctor(settings, sources).find("  Paired          credentials unreadable ("),
            std::string::npos);
}

TEST(ReportLines, ProcessLines) {
  EXPECT_EQ(parse_process_line("1234 51200 0.5 01:02:03 ostreld root", 99),
            std::optional<std::string>(
                "ostreld      root         pid 1234      50.0 MB    0.5 % CPU  running 01:02:03"));
  EXPECT_EQ(
      parse_process_line("  +77 1024 12.0 05:00 pupilo a-very-long-user-name ", 99),
      std::optional<std::string>(
          "pupilo       a-very-long-user-name pid +77        1.0 MB   12.0 % CPU  running 05:00"));
  for (const char* bad :
       {"99 1 0.0 00:01 ostreld root", "1 2 3 4 5", "1 2 3 4 my app root", "x 1 0.0 1 ostreld root",
        "4294967296 1 0.0 1 ostreld root", "1 lots 0.0 1 ostreld root"}) {
    EXPECT_EQ(parse_process_line(bad, 99), std::nullopt) << bad;
  }
}

TEST(ReportLines, LockScreenReasonsInOrderOfFirstSight) {
  const std::string journal =
      "2026-01-01T08:00:00+0000 pc pupilo[5]: lock screen left: alt-tab\n"
      "2026-01-01T08:01:00+0000 pc pupilo[5]: something else\n"
      "2026-01-01T08:02:00+0000 pc pupilo[5]: lock screen left: second monitor; window 3\n"
      "2026-01-01T08:03:00+0000 pc pupilo[5]: lock screen left:  alt-tab \n";
  EXPECT_EQ(lock_screen_reasons(journal), (std::vector<std::pair<std::string, std::size_t>>{
                                              {"alt-tab", 2}, {"second monitor", 1}}));
}

TEST(ReportLines, JournalTodayResults) {
  FakePrograms fakes;
  const std::string dir = fakes.path("journalctl").parent_path().string();
  fakes.add("journalctl", "echo '-- No entries --'");
  EXPECT_EQ(*journal_today(dir, {"-u", "pelgra-ostrel"}), "-- No entries --");
  EXPECT_EQ(
      fakes.calls("journalctl"),
      std::vector<std::string>{"-u pelgra-ostrel --since today --no-pager -o short-iso -n 400"});
  fakes.add("journalctl", "echo ' no access ' >&2; exit 1");
  EXPECT_EQ(journal_today(dir, {}).error(), "journalctl failed: no access");
  fakes.add("journalctl", "echo line; exit 1");
  EXPECT_EQ(*journal_today(dir, {}), "line");
  EXPECT_TRUE(journal_today("/nonexistent", {}).error().starts_with("journalctl not available ("));
}

TEST_F(DoctorRun, ReportAfterTheDoctor) {
  fakes.add("ps",
            "echo '  1234 51200  0.5    01:02:03 ostreld         root'\n"
            "echo '  4321 10240  1.5       05:00 ostreld         root'\n"
            "echo '  2000 20480  2.0       04:00 pupilo          anna'");
  fakes.add("journalctl",
            "if [ \"$1\" = _COMM=pupilo ]; then\n"
            "  echo 'pc pupilo[5]: lock screen left: alt-tab'\n"
            "  echo 'pc pupilo[5]: lock screen left: alt-tab'\n"
            "  exit 0\n"
            "fi\n"
            "echo '-- No entries --'");
  const std::string doctor = run_doctor(settings, sources);
  const std::string report = build_report(doctor, sources, 4321);
  EXPECT_EQ(report,
            golden_doctor(settings) +
                "\nResources (test 20: together under 80 MB and 3 % CPU when idle)\n"
                "  ostreld      root         pid 1234      50.0 MB    0.5 % CPU  running 01:02:03\n"
                "  pupilo       anna         pid 2000      20.0 MB    2.0 % CPU  running 04:00\n"
                "\nLock screen (test 8: times a student got away from it today)\n"
                "     2 x alt-tab\n"
                "  (only what the app can see: a text console or a second desktop may not show)\n"
                "\nAgent log (today, last 400 lines)\n"
                "  nothing today (not run with sudo?)\n"
                "\nStudent app log (today, last 400 lines)\n"
                "pc pupilo[5]: lock screen left: alt-tab\npc pupilo[5]: lock screen left: alt-tab\n"
                "\nSend this whole file to the Pelgra Lab team with the filled-in test sheet.\n");
  EXPECT_EQ(fakes.calls("ps"),
            std::vector<std::string>{"-o pid=,rss=,pcpu=,etime=,comm=,user:32= -C ostreld,pupilo"});

  // Without ps and journalctl.
  sources.path = "/nonexistent";
  const std::string bare = build_report(doctor, sources, 4321);
  EXPECT_NE(bare.find("  neither ostreld nor pupilo is running\n"), std::string::npos);
  EXPECT_NE(bare.find("times a student got away from it today)\n  journalctl not available ("),
            std::string::npos)
      << bare;
  EXPECT_EQ(bare.find("only what the app can see"), std::string::npos);
}

// ostreld as a program: `doctor` on this very machine with nothing faked,
// and `report` with fake programs on its PATH.
std::string ostreld_output(const std::vector<std::string>& args, const std::string& path,
                           int* status) {
  std::vector<std::string> words = {"-i", "PATH=" + path, "HOME=/nonexistent", OSTRELD_PATH};
  words.insert(words.end(), args.begin(), args.end());
  auto r = lab::process::run({"/usr/bin/env", words, std::nullopt, std::chrono::seconds(60)});
  EXPECT_TRUE(r);
  if (!r) return {};
  *status = r->exit_code;
  return r->out;
}

TEST(DoctorProgram, RunsOnThisMachineForReal) {
  ScratchDir dir;
  int status = -1;
  const std::string out = ostreld_output({"--config", (dir / "agent.toml").string(), "--state-dir",
                                          (dir / "state").string(), "doctor"},
                                         "/usr/sbin:/usr/bin:/sbin:/bin", &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(
      out.starts_with("Pelgra Lab: PC check (ostreld 0.1.10)\n\nThis PC\n  Name            "))
      << out;
  for (const char* part :
       {"\nLab\n  Paired          NO. Run: sudo ostreld pair <code>\n", "\nProtection\n",
        "\nDesktop\n", "\nVideo (full-screen view, spike S4)\n", "\nNetwork\n  Card  ",
        "  Hubs on LAN     "}) {
    EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  }
  EXPECT_TRUE(out.ends_with(
      "\n\nCopy all of this into the test sheet, or send it to the Pelgra Lab team.\n"))
      << out;
}

TEST(DoctorProgram, ReportListsOtherAgentsButNotItself) {
  ScratchDir dir;
  FakePrograms fakes;
  // ps lists the running report too; its own line must not show.
  fakes.add("ps",
            "echo \"$PPID 2048 0.0 00:01 ostreld root\"; echo '1 4096 0.1 10:00 ostreld root'");
  fakes.add("journalctl", "echo '-- No entries --'");
  int status = -1;
  const std::string out =
      ostreld_output({"--config", (dir / "agent.toml").string(), "--state-dir",
                      (dir / "state").string(), "report"},
                     fakes.path("ps").parent_path().string() + ":/usr/bin:/bin", &status);
  EXPECT_EQ(status, 0);
  const auto resources = out.find("Resources (test 20");
  ASSERT_NE(resources, std::string::npos) << out;
  EXPECT_EQ(out.substr(resources, out.find("\n\nLock screen") - resources),
            "Resources (test 20: together under 80 MB and 3 % CPU when idle)\n"
            "  ostreld      root         pid 1          4.0 MB    0.1 % CPU  running 10:00");
  EXPECT_TRUE(out.ends_with(
      "\nSend this whole file to the Pelgra Lab team with the filled-in test sheet.\n"));
  EXPECT_EQ(out.find("Copy all of this"), std::string::npos);
}

}  // namespace
}  // namespace ostrel

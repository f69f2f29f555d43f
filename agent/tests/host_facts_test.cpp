#include "system/host_facts.hpp"

#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// A fixture /sys/class/net: each card with its address and, for real
// hardware, a "device" link.
struct Card {
  std::string name;
  std::string address;  // empty: no address file
  bool device = true;
};

void make_cards(const ScratchDir& root, const std::vector<Card>& cards) {
  fs::create_directories(root / "sys/class/net");
  fs::create_directories(root / "sys/devices/pci0");
  for (const auto& c : cards) {
    const auto dir = root / "sys/class/net" / c.name;
    fs::create_directories(dir);
    if (!c.address.empty()) root.write(fs::path("sys/class/net") / c.name / "address", c.address);
    if (c.device) fs::create_directory_symlink(root / "sys/devices/pci0", dir / "device");
  }
}

TEST(NetworkCard, Choice) {
  struct Case {
    std::vector<Card> cards;
    std::optional<std::string> name;
    std::string mac;
  };
  const Case cases[] = {
      {{{"wlan0", "aa:aa:aa:aa:aa:03\n"},
        {"eth0", "aa:aa:aa:aa:aa:01\n"},
        {"enp3s0", "aa:aa:aa:aa:aa:02\n"}},
       "enp3s0",
       "aa:aa:aa:aa:aa:02"},
      {{{"wlp2s0", " 11:22:33:44:55:66 \n"}}, "wlp2s0", "11:22:33:44:55:66"},
      // Virtual cards, loopback and empty addresses never count.
      {{{"docker0", "02:42:ac:11:00:02\n", false},
        {"lo", "00:00:00:00:00:00\n"},
        {"wlan0", "aa:aa:aa:aa:aa:03\n"}},
       "wlan0",
       "aa:aa:aa:aa:aa:03"},
      {{{"enp1s0", "00:00:00:00:00:00\n"},
        {"enp2s0", "\n"},
        {"enp3s0", ""},
        {"wlan1", "aa:aa:aa:aa:aa:04"}},
       "wlan1",
       "aa:aa:aa:aa:aa:04"},
      // "eth" alone is not a wired name; "en" is.
      {{{"eth", "aa:aa:aa:aa:aa:05"}, {"wl0", "aa:aa:aa:aa:aa:06"}, {"en", "aa:aa:aa:aa:aa:07"}},
       "en",
       "aa:aa:aa:aa:aa:07"},
      {{{"eth", "aa:aa:aa:aa:aa:05"}, {"wl0", "aa:aa:aa:aa:aa:06"}}, "eth", "aa:aa:aa:aa:aa:05"},
      // A shorter name that is a prefix of a longer one comes first.
      {{{"eth10", "aa:aa:aa:aa:aa:10"}, {"eth1", "aa:aa:aa:aa:aa:01"}},
       "eth1",
       "aa:aa:aa:aa:aa:01"},
      {{{"docker0", "02:42:ac:11:00:02", false}}, std::nullopt, ""},
      {{}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ScratchDir root;
    make_cards(root, c.cards);
    const auto card = primary_network_card(root.path());
    ASSERT_EQ(card.has_value(), c.name.has_value()) << (c.name ? *c.name : "none");
    if (card) {
      EXPECT_EQ(card->name, *c.name);
      EXPECT_EQ(card->mac, c.mac);
    }
  }
  ScratchDir empty;
  EXPECT_FALSE(primary_network_card(empty.path()));  // no /sys/class/net at all
}

TEST(Dmi, CleanValue) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Dell Inc.\n", "Dell Inc."},
      {"   OptiPlex 7010   \n", "OptiPlex 7010"},
      {"To Be Filled By O.E.M.\n", std::nullopt},
      {"DEFAULT STRING", std::nullopt},
      {"n/a", std::nullopt},
      {"0000000000", std::nullopt},
      {"1234567890", std::nullopt},
      {"xXxX", std::nullopt},
      {"0", "0"},
      {"\x01\x7f", std::nullopt},
      {"Len\tovo\x1b", "Lenovo"},
      {"Acme\xc2\x85 PC", "Acme PC"},  // U+0085 is a control character
      {"", std::nullopt},
      {" \n ", std::nullopt},
      {std::string(80, 'a') + "b", std::nullopt},  // cut to 64 'a': one character repeated
      {"ÉÉé", std::nullopt},
      {"Ünïcode Maker", "Ünïcode Maker"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean_dmi_value(in), want) << in;

  std::string long_name;
  for (int i = 0; i < 80; ++i) long_name += static_cast<char>('a' + i % 26);
  EXPECT_EQ(clean_dmi_value(long_name), long_name.substr(0, 64));
  // Cut by characters, never inside one; a trailing space left by the cut goes
  // on the second pass in dmi_identity.
  std::string khmer;
  for (int i = 0; i < 70; ++i) khmer += (i % 2) ? "ក" : "ខ";
  const auto cut = clean_dmi_value(khmer);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 64u * 3);
}

TEST(Dmi, Identity) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<lab::proto::HardwareInfo> want;
  };
  const Case cases[] = {
      {{{"sys_vendor", "LENOVO\n"},
        {"product_name", "ThinkCentre M70q\n"},
        {"product_serial", "PC1ABC\n"}},
       lab::proto::HardwareInfo{"LENOVO", "ThinkCentre M70q", "PC1ABC"}},
      // A placeholder sends the reader to the board's file.
      {{{"sys_vendor", "To Be Filled By O.E.M.\n"},
        {"board_vendor", "ASRock\n"},
        {"product_name", "System Product Name\n"},
        {"board_name", "B450M\n"},
        {"product_serial", "0000000000\n"},
        {"board_serial", "123456789\n"}},
       lab::proto::HardwareInfo{"ASRock", "B450M", std::nullopt}},
      {{{"sys_vendor", "Acme\n"}}, lab::proto::HardwareInfo{"Acme", "", std::nullopt}},
      {{{"product_name", "Box\n"}, {"product_serial", "0\n"}},
       lab::proto::HardwareInfo{"", "Box", "0"}},
      // Not UTF-8: as if missing.
      {{{"sys_vendor", "Caf\xe9\n"}, {"board_vendor", "Board Co\n"}},
       lab::proto::HardwareInfo{"Board Co", "", std::nullopt}},
      {{{"sys_vendor", "Default string"}, {"product_name", "None"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    ScratchDir root;
    fs::create_directories(root / "sys/class/dmi/id");
    for (const auto& [name, text] : c.files) root.write(fs::path("sys/class/dmi/id") / name, text);
    EXPECT_EQ(dmi_identity(root.path()), c.want);
  }
}

TEST(OsDescription, FromReleaseFiles) {
  struct Case {
    std::optional<std::string> os_release;
    std::optional<std::string> lsb_release;
    std::string want;
  };
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
       "VERSION_ID=\"12\"\n",
       std::nullopt, "Linux (Debian GNU/Linux 12)"},
      {"NAME=\"Demo Linux\"\n", std::nullopt, "Linux (Demo Linux)"},
      {"VERSION_ID=3\n", std::nullopt, "Linux (unknown 3)"},
      {"NAME=Arch Linux\nNAME=Other\n", std::nullopt, "Linux (Arch Linux)"},
      {std::nullopt, "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\n", "Linux (Ubuntu 22.04)"},
      {"NAME=\"Mint\"\n", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\n", "Linux (Mint 22.04)"},
      {"ID=x\n", std::nullopt, "Linux"},
      {std::nullopt, std::nullopt, "Linux"},
  };
  for (const auto& c : cases) {
    ScratchDir root;
    if (c.os_release) root.write("etc/os-release", *c.os_release);
    if (c.lsb_release) root.write("etc/lsb-release", *c.lsb_release);
    EXPECT_EQ(os_description(root.path()), c.want);
  }
}

TEST(HostFacts, SmallFacts) {
  EXPECT_EQ(hostname_text(std::string("lab-01\0junk", 11)), "lab-01");
  EXPECT_EQ(hostname_text("pc\xff"), "unknown");
  EXPECT_FALSE(host_name().empty());
  EXPECT_EQ(agent_arch(), "x86_64");

  ScratchDir dir;
  EXPECT_FALSE(student_app_binary(dir / "pupilo"));
  dir.write("pupilo", "");
  EXPECT_EQ(student_app_binary(dir / "pupilo"), dir / "pupilo");
}

TEST(HostFacts, DeviceDescription) {
  ScratchDir root;
  make_cards(root, {{"eno1", "aa:bb:cc:dd:ee:ff\n"}});
  root.write("sys/class/dmi/id/sys_vendor", "HP\n");
  root.write("sys/class/dmi/id/product_name", "EliteDesk\n");
  root.write("etc/os-release", "NAME=Demo\nVERSION_ID=1\n");

  const auto d = describe_device("pc-1", std::nullopt, root.path());
  EXPECT_EQ(d.id, "pc-1");
  EXPECT_EQ(d.mac, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(d.os, "Linux (Demo 1)");
  EXPECT_EQ(d.agent_version, "0.1.10");
  EXPECT_EQ(d.hardware, (lab::proto::HardwareInfo{"HP", "EliteDesk", std::nullopt}));
  EXPECT_EQ(d.hostname, host_name());

  const auto bare = describe_device("pc-2", "0.2.0", ScratchDir().path());
  EXPECT_EQ(bare.agent_version, "0.2.0");
  EXPECT_FALSE(bare.mac);
  EXPECT_FALSE(bare.hardware);
  EXPECT_EQ(bare.os, "Linux");
}

}  // namespace
}  // namespace ostrel

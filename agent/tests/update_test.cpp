// Self-update: versions, the signature and manifest checks, the download
// from a fake hub, and the two programs it runs (fakes that record).
#include "hub/update.hpp"

#include "fake_hub.hpp"
#include "pc_control_fixture.hpp"
#include "scratch_dir.hpp"
#include "session_harness.hpp"
#include "test_keys.hpp"

#include "protocol/hub_messages.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>

namespace ostrel {
namespace {

namespace asio = boost::asio;
namespace proto = lab::proto;
using testing::base64;
using testing::FakeHub;
using testing::FakePrograms;
using testing::LogCapture;
using testing::read_file;
using testing::run_task;
using testing::ScratchDir;
using testing::TestKey;

TEST(Versions, ParseAndCompareAsPacmanLikeVersions) {
  struct Case {
    const char* installed;
    const char* update;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.10-1", "0.1.11-1", true},
      {"0.1.10-1", "0.1.9-1", false},
      {"0.1.10-1", "0.1.10-2", true},
      {"0.1.10-1", "0.1.10", false},
      {"0.1.10-1", "0.1.10.0-1", false},
      {"0.1.10-1", "0.1.10.1-1", true},
      {"0.1.10-1", "0.1.10_1-1", true},
      {"0.1.10-1", "0.1.10rc2-1", false},
      {"1.2-3", "1.2-3.5", false},
      {"1:0.1-1", "2.0-1", false},
      {"0.1-1", "1:0.1-1", true},
      {"1.0-1", "1.0-1", false},
      // Too large or not numbers count as 0.
      {"1.0-1", "99999999999999999999.0-1", false},
      {"x:1.0-1", "1.0-1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.update, c.installed), c.newer)
        << c.installed << " -> " << c.update;
  }
  EXPECT_EQ(parse_version("+2:1..3_x+4-+7.9"), (ParsedVersion{2, {1, 0, 3, 0, 4}, 7}));
  EXPECT_EQ(parse_version(""), (ParsedVersion{0, {0}, 0}));
}

TEST(Versions, SafeNamesAndLowerHex) {
  EXPECT_TRUE(is_safe_name("pelgra-ostrel-0.1.11-1-x86_64.pkg.tar.zst"));
  EXPECT_TRUE(is_safe_name("a+b_c"));
  EXPECT_TRUE(is_safe_name(std::string(128, 'a')));
  for (const char* bad : {"", ".hidden", "a/b", "1:2.0", "a b", "é"}) {
    EXPECT_FALSE(is_safe_name(bad)) << bad;
  }
  EXPECT_FALSE(is_safe_name(std::string(129, 'a')));
  EXPECT_TRUE(is_lower_hex("0123456789abcdef"));
  EXPECT_FALSE(is_lower_hex("ABCDEF"));
  EXPECT_FALSE(is_lower_hex("g"));
}

// The manifest's JSON text with the fields given.
std::string manifest_text(const std::string& version = "0.1.11-1", std::uint64_t size = 5,
                          const std::string& file = "agent.pkg.tar.zst",
                          const std::string& sha = std::string(64, 'a'),
                          const std::string& arch = "x86_64",
                          const std::string& name = "pelgra-ostrel") {
  return proto::encode_manifest(proto::Manifest{name, version, arch, file, size, sha});
}

class CheckUpdate : public ::testing::Test {
 protected:
  CheckUpdate() {
    settings.release_key = release.public_b64();
    settings.installed_version = "0.1.10-1";
    settings.arch = "x86_64";
    settings.folder = dir / "update";
  }
  // The refusal text, or "" when accepted.
  std::string check(const std::string& manifest, const std::string& signature,
                    bool with_hub = true) {
    HubReach hub{"127.0.0.1:1", nullptr};
    auto outcome = check_update(proto::action::Update{manifest, signature}, &settings,
                                with_hub ? &hub : nullptr, io.get_executor());
    return outcome ? std::string() : outcome.error();
  }
  std::string signed_check(const std::string& manifest) {
    return check(manifest, release.sign(manifest));
  }

  TestKey release;
  UpdateSettings settings;
  ScratchDir dir;
  asio::io_context io;  // never run: accepted downloads never start
};

TEST_F(CheckUpdate, SignatureFromTheReleaseKeyOrAConfiguredKey) {
  const std::string not_signed = "the update is not signed by a Pelgra release key";
  const std::string m = manifest_text();
  TestKey other;
  EXPECT_EQ(check(m, other.sign(m)), not_signed);

  // Broken keys are skipped quietly; a later good one still verifies.
  settings.update_keys = {"not base64!", base64(other.pk, 16), "  " + other.public_b64() + "\n"};
  settings.busy->store(false);
  EXPECT_EQ(check(m, other.sign(m)), "");
  settings.busy->store(false);
  EXPECT_EQ(check(m, "\n " + release.sign(m) + " \t"), "") << "white space around the signature";

  settings.busy->store(false);
  EXPECT_EQ(check(m + " ", release.sign(m)), not_signed) << "the exact text is signed";
  EXPECT_EQ(check(m, "%%%"), not_signed);
  EXPECT_EQ(check(m, ""), not_signed);
  // The same signature with its last group's unused bits set is not canonical.
  std::string sig = release.sign(m);
  ASSERT_EQ(sig.substr(sig.size() - 2), "==");
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char& last = sig[sig.size() - 3];
  last = alphabet[alphabet.find(last) | 1];
  EXPECT_EQ(check(m, sig), not_signed);
}

TEST_F(CheckUpdate, ManifestChecksInOrder) {
  struct Case {
    std::string manifest;
    std::string refusal;
  };
  const std::string invalid = "the update's manifest is not valid: ";
  const Case cases[] = {
      {"{\"name\":1}", ""},  // the reader's own error; only its prefix is checked
      {manifest_text("0.1.11-1", 5, "agent.pkg.tar.zst", std::string(64, 'a'), "x86_64", "other"),
       invalid + "not the pelgra-ostrel package"},
      {manifest_text("0.1.11-1", 5, ".agent.pkg.tar.zst"), invalid + "file name"},
      {manifest_text("0.1.11-1", 5, "agent.tar.zst"), invalid + "file name"},
      {manifest_text("0.1.11-1", 5, "a/b.pkg.tar.zst"), invalid + "file name"},
      {manifest_text("1:0.1.11-1"), invalid + "version or architecture"},
      {manifest_text("0.1.11-1", 5, "agent.pkg.tar.zst", std::string(64, 'a'), "x86 64"),
       invalid + "version or architecture"},
      {manifest_text("0.1.11-1", 0), invalid + "size"},
      {manifest_text("0.1.11-1", 536'870'913), invalid + "size"},
      {manifest_text("0.1.11-1", 5, "agent.pkg.tar.zst", std::string(64, 'A')),
       invalid + "checksum"},
      {manifest_text("0.1.11-1", 5, "agent.pkg.tar.zst", std::string(63, 'a')),
       invalid + "checksum"},
      {manifest_text("0.1.11-1", 5, "agent.pkg.tar.zst", std::string(64, 'a'), "aarch64"),
       "the update is for aarch64 PCs; this one is x86_64"},
      {manifest_text("0.1.10-1"), "this PC already has 0.1.10-1 (the update is 0.1.10-1)"},
      {manifest_text("0.1.11-1", 67'108'865), "the update is larger than a PC downloads"},
  };
  for (const auto& c : cases) {
    const std::string got = signed_check(c.manifest);
    if (c.refusal.empty()) {
      EXPECT_TRUE(got.starts_with(invalid)) << got;
    } else {
      EXPECT_EQ(got, c.refusal) << c.manifest;
    }
  }
  EXPECT_FALSE(settings.busy->load()) << "no refusal starts a download";
  EXPECT_FALSE(std::filesystem::exists(settings.folder))
      << "nothing is written before the download";
  EXPECT_EQ(signed_check(manifest_text("0.1.11-1", 67'108'864)), "");
}

TEST_F(CheckUpdate, NoSettingsOrNoHubAndOneDownloadAtATime) {
  const std::string m = manifest_text();
  EXPECT_EQ(check(m, release.sign(m), false), "this PC does not take updates from the hub");
  EXPECT_EQ(
      check_update(proto::action::Update{m, release.sign(m)}, nullptr, nullptr, io.get_executor())
          .error(),
      "this PC does not take updates from the hub");

  EXPECT_EQ(signed_check(m), "");
  EXPECT_TRUE(settings.busy->load());
  // The same command again while the first download is on its way.
  EXPECT_EQ(signed_check(m), "an update is already being downloaded on this PC");
}

// A package served by the fake hub on /update/{sha256}.
class Download : public ::testing::Test {
 protected:
  Download() : hub(pki, {}) {
    settings.folder = dir / "state" / "update";
    settings.installer = [this](const std::filesystem::path& p) -> lab::Result<void, std::string> {
      installed.push_back(p);
      installed_bytes = read_file(p);
      return install_result;
    };
  }
  // Runs the task to its end with the manifest for `package`.
  void download(const std::string& package, std::uint64_t size = 0) {
    manifest = proto::Manifest{"pelgra-ostrel",
                               "0.1.11-1",
                               "x86_64",
                               "pelgra-ostrel.pkg.tar.zst",
                               size ? size : package.size(),
                               sha256_hex(package)};
    auto tls = tls_identity(LabCredentials{pki.ca_cert, pki.client_cert, pki.client_key});
    ASSERT_TRUE(tls.ok());
    settings.busy->store(true);
    run_task([&]() -> asio::awaitable<bool> {
      co_await download_update(manifest, settings, hub.address(), *tls);
      co_return true;
    }());
    EXPECT_FALSE(settings.busy->load()) << "the task lets the next update in when it ends";
  }

  const testing::TestPki pki = testing::make_test_pki("0123456789abcdef0123456789abcdef");
  FakeHub hub;
  ScratchDir dir;
  UpdateSettings settings;
  proto::Manifest manifest;
  std::vector<std::filesystem::path> installed;
  std::string installed_bytes;
  lab::Result<void, std::string> install_result;
  LogCapture log;
};

TEST_F(Download, PiecesUpToTheSignedSizeAreVerifiedStoredAndInstalled) {
  const std::string package = "PKG-" + std::string(100'000, 'z') + "-END";
  std::string path_seen;
  hub.serve_path("/update/", [&](testing::Connection& c) -> asio::awaitable<void> {
    path_seen = c.path;
    co_await c.send_text("ignored");
    co_await c.send_binary(package.substr(0, 4));
    co_await c.ping();
    co_await c.send_binary(package.substr(4, 70'000));
    co_await c.send_binary(package.substr(70'004));
    co_await c.close();
  });
  // A stale file of an earlier update goes with its folder.
  std::filesystem::create_directories(settings.folder);
  std::ofstream(settings.folder / "old.pkg.tar.zst") << "old";
  download(package);
  EXPECT_EQ(path_seen, "/update/" + sha256_hex(package));
  ASSERT_EQ(installed.size(), 1u) << log.text();
  EXPECT_EQ(installed[0], settings.folder / "pelgra-ostrel.pkg.tar.zst");
  EXPECT_EQ(installed_bytes, package);
  EXPECT_FALSE(std::filesystem::exists(settings.folder / "old.pkg.tar.zst"));
  EXPECT_EQ(std::filesystem::status(settings.folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(log.has("update downloaded and verified; installing version=0.1.11-1")) << log.text();
}

TEST_F(Download, FailuresAreLoggedAndNothingIsInstalled) {
  struct Case {
    const char* name;
    std::string sent;    // what the hub sends, in one message
    std::uint64_t size;  // the manifest's size; 0: the real one
    std::string sha_of;  // the manifest's checksum is of this
    const char* warning;
  };
  const Case cases[] = {
      {"one byte more", "123456", 5, "12345",
       "update not downloaded: the hub sent more than the signed size"},
      {"too short", "1234", 5, "1234",
       "update not downloaded: the package file does not match its signed manifest"},
      {"other bytes", "12345", 0, "54321",
       "update not downloaded: the package file does not match its signed manifest"},
  };
  std::string sending;
  hub.serve_path("/update/", [&](testing::Connection& conn) -> asio::awaitable<void> {
    co_await conn.send_binary(sending);
    co_await conn.close();
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sending = c.sent;
    manifest = proto::Manifest{
        "pelgra-ostrel",     "0.1.11-1", "x86_64", "p.pkg.tar.zst", c.size ? c.size : c.sent.size(),
        sha256_hex(c.sha_of)};
    auto tls = tls_identity(LabCredentials{pki.ca_cert, pki.client_cert, pki.client_key});
    run_task([&]() -> asio::awaitable<bool> {
      co_await download_update(manifest, settings, hub.address(), *tls);
      co_return true;
    }());
    EXPECT_TRUE(log.has(c.warning)) << log.text();
    EXPECT_TRUE(installed.empty());
    EXPECT_FALSE(std::filesystem::exists(settings.folder / "p.pkg.tar.zst"));
  }
}

TEST_F(Download, SilentHubRunsOutOfTimeAndUnreachableHubIsNamed) {
  hub.serve_path("/update/", [](testing::Connection& c) -> asio::awaitable<void> {
    co_await c.wait_closed(std::chrono::seconds(20));
  });
  settings.download_limit = std::chrono::milliseconds(200);
  download("12345");
  EXPECT_TRUE(log.has("update not downloaded: the download took too long")) << log.text();
  EXPECT_TRUE(installed.empty());

  auto tls = tls_identity(LabCredentials{pki.ca_cert, pki.client_cert, pki.client_key});
  run_task([&]() -> asio::awaitable<bool> {
    co_await download_update(manifest, settings, "127.0.0.1:1", *tls);
    co_return true;
  }());
  EXPECT_TRUE(log.has("update not downloaded: could not reach the hub at 127.0.0.1:1: "))
      << log.text();
}

TEST_F(Download, InstallerFailureIsLoggedAndThePackageStays) {
  hub.serve_path("/update/", [](testing::Connection& c) -> asio::awaitable<void> {
    co_await c.send_binary("12345");
    co_await c.close();
  });
  install_result = lab::fail(std::string("updates need /usr/bin/systemd-run (Pelgra OS)"));
  download("12345");
  EXPECT_TRUE(log.has(
      "update not installed: updates need /usr/bin/systemd-run (Pelgra OS) version=0.1.11-1"))
      << log.text();
  EXPECT_EQ(read_file(settings.folder / "pelgra-ostrel.pkg.tar.zst"), "12345");
}

// What systemd-run says when it refuses reaches the log, one line, cleaned.
TEST_F(Download, SystemdRunsReasonIsLoggedWhenTheInstallFails) {
  hub.serve_path("/update/", [](testing::Connection& c) -> asio::awaitable<void> {
    co_await c.send_binary("12345");
    co_await c.close();
  });
  FakePrograms fakes;
  const UpdatePrograms programs{
      fakes.add("pacman", "exit 0"),
      fakes.add("systemd-run",
                "echo 'Failed to start transient service unit: Access denied' >&2\n"
                "printf 'See the log\\n\\033[31mfor details.\\n'\nexit 1")};
  settings.installer = [&](const std::filesystem::path& p) {
    return launch_update_unit(p, programs);
  };
  download("12345");
  EXPECT_TRUE(
      log.has("update not installed: systemd-run exited with exit status 1: Failed to "
              "start transient service unit: Access denied; See the log\\n\\u{1b}[31mfor "
              "details. version=0.1.11-1"))
      << log.text();
}

TEST(LaunchUpdateUnit, RunsPacmanInATransientUnit) {
  FakePrograms fakes;
  LogCapture log;
  const UpdatePrograms programs{fakes.add("pacman", "exit 0"), fakes.add("systemd-run", "exit 0")};
  ASSERT_TRUE(launch_update_unit("/var/lib/pelgra-lab/update/p.pkg.tar.zst", programs).ok());
  const auto calls = fakes.calls("systemd-run");
  ASSERT_EQ(calls.size(), 1u);
  const std::string unit = calls[0].substr(7, calls[0].find(' ', 7) - 7);
  EXPECT_TRUE(unit.starts_with("pelgra-lab-update-")) << calls[0];
  EXPECT_EQ(calls[0], "--unit " + unit + " --collect --quiet --description Pelgra Lab update " +
                          programs.pacman.string() +
                          " -U --noconfirm /var/lib/pelgra-lab/update/p.pkg.tar.zst");
  EXPECT_TRUE(log.has("update installing (journalctl -u " + unit + ") unit=" + unit)) << log.text();
  EXPECT_TRUE(fakes.calls("pacman").empty()) << "pacman runs inside the unit, not here";

  const UpdatePrograms failing{programs.pacman, fakes.add("systemd-run", "exit 3")};
  EXPECT_EQ(launch_update_unit("p", failing).error(), "systemd-run exited with exit status 3");
  const UpdatePrograms no_pacman{"/nonexistent/pacman", programs.systemd_run};
  EXPECT_EQ(launch_update_unit("p", no_pacman).error(),
            "updates need /nonexistent/pacman (Pelgra OS)");
  const UpdatePrograms no_run{programs.pacman, "/nonexistent/systemd-run"};
  EXPECT_EQ(launch_update_unit("p", no_run).error(),
            "updates need /nonexistent/systemd-run (Pelgra OS)");
}

TEST(InstalledVersion, SecondWordOfPacmanQuery) {
  FakePrograms fakes;
  EXPECT_EQ(installed_version(fakes.add("pacman", "echo 'pelgra-ostrel 0.1.10-1'")),
            std::optional<std::string>("0.1.10-1"));
  EXPECT_EQ(fakes.calls("pacman"), std::vector<std::string>{"-Q pelgra-ostrel"});
  EXPECT_EQ(installed_version(fakes.add("pacman", "echo 'error: package not found' >&2; exit 1")),
            std::nullopt);
  EXPECT_EQ(installed_version(fakes.add("pacman", "echo pelgra-ostrel")), std::nullopt);
  EXPECT_EQ(installed_version("/nonexistent/pacman"), std::nullopt);
}

}  // namespace
}  // namespace ostrel

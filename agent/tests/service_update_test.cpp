// ostreld as the service on a PC where pacman installed it: the package's
// version in hello, a signed update from the hub downloaded and handed to
// pacman in a transient unit, and the watchdog starting the missing student
// app. The programs it runs by absolute path ("/usr/bin/pacman",
// "/usr/bin/systemd-run", "/usr/bin/pupilo") are fakes laid over /usr/bin in
// a mount namespace of the agent's own.
#include "agent_process.hpp"
#include "fake_hub.hpp"
#include "pc_control_fixture.hpp"
#include "scratch_dir.hpp"
#include "session_harness.hpp"
#include "test_keys.hpp"

#include "hub/tls_identity.hpp"

#include "common/process.hpp"
#include "protocol/helpers.hpp"
#include "protocol/hub_messages.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

namespace asio = boost::asio;
namespace proto = lab::proto;
using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::Connection;
using testing::FakeHub;
using testing::ScratchDir;

// Whether this test may lay a folder over /usr/bin in a mount namespace.
bool can_overlay(const std::filesystem::path& lower) {
  auto r = lab::process::run(
      {"unshare",
       {"-m", "sh", "-c",
        "mount -t overlay overlay -o lowerdir=" + lower.string() + ":/usr/bin /usr/bin"},
       std::nullopt,
       10s});
  return r && r->success();
}

TEST(ServiceOnALabPc, ReportsItsPackageTakesAnUpdateAndRestartsTheApp) {
  ScratchDir dir;
  const auto bin = dir / "bin";
  const auto calls = dir / "systemd-run.calls";
  dir.write(
      "bin/pacman",
      "#!/bin/sh\n[ \"$1\" = -Q ] && [ \"$2\" = pelgra-ostrel ] && echo 'pelgra-ostrel 0.1.10-1'\n");
  dir.write("bin/systemd-run", "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\n");
  dir.write("bin/pupilo", "#!/bin/sh\n");
  dir.write("bin/loginctl",
            "#!/bin/sh\nif [ \"$1\" = list-sessions ]; then echo '2 1000 anna seat0'; exit 0; fi\n"
            "printf 'Type=x11\\nClass=user\\nRemote=no\\nActive=yes\\nDesktop=KDE\\n'\n");
  for (const char* p : {"pacman", "systemd-run", "pupilo", "loginctl"}) {
    std::filesystem::permissions(bin / p, std::filesystem::perms::owner_all);
  }
  if (::geteuid() != 0 || !can_overlay(bin)) {
    GTEST_SKIP() << "needs root and overlay mounts in a mount namespace";
  }

  const testing::TestKey key;
  dir.write("agent.toml", "update_keys = [\"" + key.public_b64() + "\"]\n");

  const std::string package(200'000, 'p');
  const std::string manifest = proto::encode_manifest(
      proto::Manifest{"pelgra-ostrel", "0.1.11-1", "x86_64", "pelgra-ostrel-0.1.11-1.pkg.tar.zst",
                      package.size(), sha256_hex(package)});
  const std::string signature = key.sign(manifest);

  const auto pki = testing::make_test_pki(testing::TEST_DEVICE_ID);
  FakeHub hub(pki, {[&](Connection& c) -> asio::awaitable<void> {
                auto hello = co_await c.wait_for("hello");
                if (!hello) co_return;
                std::string welcome = testing::welcome_message();
                co_await c.send_text(std::move(welcome));
                std::string update =
                    proto::encode_hub_message(proto::hub_msg::Command{proto::Command{
                        "u-1", proto::now_ms(), proto::action::Update{manifest, signature}}});
                co_await c.send_text(std::move(update));
                co_await c.wait_closed(60s);
              }});
  hub.serve_path("/update/", [&](Connection& c) -> asio::awaitable<void> {
    co_await c.send_binary(package.substr(0, 100'000));
    co_await c.send_binary(package.substr(100'000));
    co_await c.close();
  });

  const auto state = dir / "state";
  testing::write_paired_state(state, pki.ca_cert, pki.client_cert, pki.client_key);
  const std::string command = "mount -t overlay overlay -o lowerdir=" + bin.string() +
                              ":/usr/bin /usr/bin && exec " + OSTRELD_PATH + " --config " +
                              (dir / "agent.toml").string() + " --state-dir " + state.string() +
                              " --hub " + hub.address() + " --session-socket " +
                              (dir / "app.sock").string();
  auto agent = AgentProcess::start("/usr/bin/unshare", {"-m", "/bin/sh", "-c", command});
  ASSERT_TRUE(agent);

  // hello carries the installed package's version.
  std::shared_ptr<Connection> conn;
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto all = hub.connections();
        for (auto& c : all) {
          if (c->path == "/agent") conn = c;
        }
        return conn && !conn->records().empty();
      },
      10s))
      << agent->errors();
  EXPECT_NE(conn->records()[0].data.find("\"agent_version\":\"0.1.10-1\""), std::string::npos)
      << conn->records()[0].data;

  // The update is accepted, downloaded, and pacman started in its unit.
  const std::string unit_start = "--unit pelgra-lab-update-";
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::read_file(calls).find(unit_start) != std::string::npos; }, 20s))
      << agent->errors();
  EXPECT_TRUE(agent->wait_for_error_text("update installing (journalctl -u pelgra-lab-update-"))
      << agent->errors();
  const std::string recorded = testing::read_file(calls);
  const std::string line = recorded.substr(recorded.find(unit_start));
  const auto stored = state / "update" / "pelgra-ostrel-0.1.11-1.pkg.tar.zst";
  EXPECT_NE(
      line.find(
          " --collect --quiet --description Pelgra Lab update /usr/bin/pacman -U --noconfirm " +
          stored.string() + "\n"),
      std::string::npos)
      << recorded;
  EXPECT_EQ(testing::read_file(stored), package);
  bool acked = false;
  for (const auto& r : conn->records()) {
    acked = acked || (r.data.find("\"command_id\":\"u-1\"") != std::string::npos &&
                      r.data.find("\"ok\":true") != std::string::npos);
  }
  EXPECT_TRUE(acked) << "the command is answered as soon as the download starts";

  // No app of anna's is connected: 15 s after the first check the watchdog
  // starts it in her user manager.
  ASSERT_TRUE(testing::eventually(
      [&] {
        return testing::read_file(calls).find("--user --machine anna@.host") != std::string::npos;
      },
      40s))
      << agent->errors();
  EXPECT_NE(
      testing::read_file(calls).find(
          "--user --machine anna@.host --unit pelgra-pupilo --collect --quiet /usr/bin/pupilo\n"),
      std::string::npos);
  EXPECT_TRUE(agent->wait_for_error_text("student app was not running; started it user=anna"))
      << agent->errors();
}

}  // namespace
}  // namespace ostrel

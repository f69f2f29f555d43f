#include "commands/web_rules.hpp"

#include "pc_control_fixture.hpp"
#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace ostrel {
namespace {

namespace ip = boost::asio::ip;
using testing::ScratchDir;

const std::string kStart(HOSTS_START_MARKER);
const std::string kEnd(HOSTS_END_MARKER);

std::string block_of(const std::vector<std::string>& sites, const std::string& nl = "\n") {
  std::string out = kStart + nl;
  for (const auto& s : sites) {
    for (const std::string& name : {s, "www." + s, "m." + s}) {
      out += fmt::format("0.0.0.0 {0}{1}:: {0}{1}", name, nl);
    }
  }
  return out + kEnd + nl;
}

TEST(WebRules, OffRuleSetTexts) {
  const std::string head =
      "table inet pelgra_lab\n"
      "delete table inet pelgra_lab\n"
      "table inet pelgra_lab {\n"
      "  chain output {\n"
      "    type filter hook output priority filter; policy accept;\n"
      "    oifname \"lo\" accept\n"
      "    ip daddr { 10.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16, "
      "224.0.0.0/4, 255.255.255.255 } accept\n";
  const std::string tail =
      "    ip6 daddr { ::1, fc00::/7, fe80::/10, ff00::/8 } accept\n"
      "    reject\n"
      "  }\n"
      "}\n";
  struct Case {
    std::optional<ip::address> hub;
    std::string line;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {ip::make_address("203.0.113.7"), "    ip daddr 203.0.113.7 accept\n"},
      {ip::make_address("192.168.1.10"), "    ip daddr 192.168.1.10 accept\n"},
      {ip::make_address("2001:db8::5"), "    ip6 daddr 2001:db8::5 accept\n"},
      {ip::make_address("::ffff:203.0.113.7"), "    ip daddr 203.0.113.7 accept\n"},
      // Link-local, as a name lookup gives it: nft takes no scope id (fe80::1%eth0).
      {ip::address_v6(ip::make_address_v6("fe80::1").to_bytes(), 2),
       "    ip6 daddr fe80::1 accept\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internet_off_text(c.hub), fmt::format("{}{}{}", head, c.line, tail));
  }
  EXPECT_EQ(internet_on_text(), "table inet pelgra_lab\ndelete table inet pelgra_lab\n");
}

TEST(WebRules, RewritesTheHostsBlock) {
  const std::vector<std::string> one = {"example.org"};
  const std::vector<std::string> two = {"a.com", "b.org"};
  const std::vector<std::string> none;
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> sites;
    std::string expected;
  };
  const Case cases[] = {
      {"one line, one site", "127.0.0.1 localhost\n", one,
       "127.0.0.1 localhost\n\n" + block_of(one)},
      {"unblock gives the line back", "127.0.0.1 localhost\n\n" + block_of(one), none,
       "127.0.0.1 localhost\n"},
      {"carriage returns throughout", "a\r\nb\r\n", one, "a\r\nb\r\n\r\n" + block_of(one, "\r\n")},
      {"no final line feed", "a\nb", none, "a\nb\n"},
      {"empty stays empty", "", none, ""},
      {"empty gets the block alone", "", two, block_of(two)},
      {"blank lines kept without a block", "a\n\n\n", none, "a\n\n\n"},
      {"blank lines before a block dropped", "a\n\n\n" + block_of(one) + "\n", two,
       "a\n\n" + block_of(two)},
      {"two blocks become one", block_of(one) + "x\n" + block_of(two), one,
       "x\n\n" + block_of(one)},
      {"markers with white space", "a\n  " + kStart + " \n0.0.0.0 z\n\t" + kEnd + "\n", none,
       "a\n"},
      {"start without end keeps the rest", "a\n" + kStart + "\nb\nc\n", none, "a\nb\nc\n"},
      {"stray start after a block", block_of(one) + kStart + "\nb\n", none, "b\n"},
      {"stray end marker kept", "a\n" + kEnd + "\n", none, "a\n" + kEnd + "\n"},
      {"lines keep their own white space", "  a  \n", none, "  a  \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewrite_hosts_block(c.text, c.sites), c.expected) << c.what;
  }
  // Blocking then unblocking gives any plain file back byte for byte.
  for (std::string text : {"127.0.0.1 localhost\n::1 localhost\n", "a\r\nb\r\n", "x\n\ny\n"}) {
    EXPECT_EQ(rewrite_hosts_block(rewrite_hosts_block(text, two), none), text);
  }
}

// A program on a temp PATH that records its arguments and input, then
// exits with `status`.
std::filesystem::path fake_program(const ScratchDir& dir, const std::string& name, int status,
                                   const std::string& err = "") {
  const auto log = dir / (name + ".log");
  auto path = dir.write("bin/" + name, "#!/bin/sh\n{ echo \"args: $*\"; cat; echo '--'; } >> '" +
                                           log.string() + "'\n" +
                                           (err.empty() ? "" : "echo '" + err + "' >&2\n") +
                                           "exit " + std::to_string(status) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

WebSystem fake_system(const ScratchDir& dir, int nft_status = 0, const std::string& nft_err = "") {
  WebSystem system;
  system.nft = fake_program(dir, "nft", nft_status, nft_err).string();
  system.resolvectl = fake_program(dir, "resolvectl", 0).string();
  system.hosts = dir / "hosts";
  system.proc_status = dir.write("status", "Name:\tostreld\nUid:\t0\t1000\t0\t0\n");
  return system;
}

TEST(WebRules, RootAndNftFailures) {
  ScratchDir dir;
  struct Case {
    std::string status;
    bool root;
  };
  const Case cases[] = {
      {"Uid:\t0\t0\t0\t0\n", true},     {"Uid:\t1000\t0\t0\t0\n", true},
      {"Uid:\t0\t1000\t0\t0\n", false}, {"Uid:\t0\n", false},
      {"Gid:\t0\t0\n", false},
  };
  for (const auto& c : cases) {
    WebSystem system;
    system.proc_status = dir.write("st", c.status);
    EXPECT_EQ(require_root(system).ok(), c.root) << c.status;
  }
  WebSystem missing;
  missing.proc_status = dir / "nothing";
  EXPECT_EQ(require_root(missing).error(), NOT_ROOT_TEXT);

  auto refused = fake_system(dir, 1, "  Error: syntax error  ");
  EXPECT_EQ(run_nft(refused, "x").error(), "nftables refused: Error: syntax error");
  WebSystem absent;
  absent.nft = (dir / "no-nft").string();
  EXPECT_TRUE(
      run_nft(absent, "x").error().starts_with("could not run nft (is nftables installed?): "));
  ScratchDir other;
  auto fine = fake_system(other);
  ASSERT_TRUE(internet_off_ruleset(fine, ip::make_address("203.0.113.7")));
  EXPECT_EQ(testing::read_file(other / "nft.log"),
            "args: -f -\n" + internet_off_text(ip::make_address("203.0.113.7")) + "--\n");
}

TEST(WebRules, ActionsThroughTheExecutorInterface) {
  ScratchDir dir;
  auto system = fake_system(dir);
  SystemWebRules rules(system);
  testing::ControlFixture f;
  const std::vector<std::string> sites = {"example.org"};

  // Not root: nothing runs, nothing changes.
  EXPECT_EQ(rules.set_internet(f.control, false).error(), NOT_ROOT_TEXT);
  EXPECT_EQ(rules.block_sites(f.control, sites).error(), NOT_ROOT_TEXT);
  EXPECT_FALSE(std::filesystem::exists(dir / "nft.log"));

  system.proc_status = dir.write("status", "Uid:\t0\t0\t0\t0\n");
  SystemWebRules root_rules(system);
  EXPECT_EQ(root_rules.block_sites(f.control, sites).error(),
            "cannot read " + system.hosts.string() + ": No such file or directory");
  dir.write("hosts", "127.0.0.1 localhost\n");
  ASSERT_TRUE(root_rules.block_sites(f.control, sites));
  EXPECT_EQ(testing::read_file(system.hosts), "127.0.0.1 localhost\n\n" + block_of(sites));
  EXPECT_EQ(testing::read_file(dir / "resolvectl.log"), "args: flush-caches\n--\n");
  // The same list again writes and flushes nothing.
  ASSERT_TRUE(root_rules.block_sites(f.control, sites));
  EXPECT_EQ(testing::read_file(dir / "resolvectl.log"), "args: flush-caches\n--\n");

  ASSERT_TRUE(root_rules.set_internet(f.control, true));
  EXPECT_EQ(testing::read_file(dir / "nft.log"), "args: -f -\n" + internet_on_text() + "--\n");
}

TEST(WebRules, FollowsTheHubAddress) {
  testing::ControlFixture f;
  struct Recording : WebRules {
    lab::Result<void, std::string> set_internet(PcControl&, bool) override { return {}; }
    lab::Result<void, std::string> block_sites(PcControl&,
                                               const std::vector<std::string>&) override {
      return {};
    }
    lab::Result<void, std::string> let_hub_through(const std::optional<ip::address>& hub) override {
      loads.push_back(hub);
      return {};
    }
    std::vector<std::optional<ip::address>> loads;
  };
  auto rules = std::make_shared<Recording>();
  f.control.web = rules;
  const auto a = ip::make_address("203.0.113.7");
  const auto b = ip::make_address("2001:db8::1");

  follow_hub_address(f.control, a);  // internet on: stored, not loaded
  EXPECT_EQ(f.control.hub_address, a);
  EXPECT_TRUE(rules->loads.empty());
  f.control.internet_off = true;
  follow_hub_address(f.control, ip::make_address("::ffff:203.0.113.7"));  // the same, mapped
  follow_hub_address(f.control, std::nullopt);                            // keeps the old one
  EXPECT_TRUE(rules->loads.empty());
  EXPECT_EQ(f.control.hub_address, a);
  follow_hub_address(f.control, b);
  ASSERT_EQ(rules->loads.size(), 1u);
  EXPECT_EQ(rules->loads[0], b);
}

// The rename path: a plain file in a folder keeps its mode and gets the
// whole new text; nothing is left beside it.
TEST(WebRules, HostsFileReplacedWholeKeepingItsMode) {
  ScratchDir dir;
  const auto hosts = dir.write("hosts", "old\n");
  ::chmod(hosts.c_str(), 0640);
  ASSERT_TRUE(replace_hosts_file(hosts, "new text\n"));
  EXPECT_EQ(testing::read_file(hosts), "new text\n");
  EXPECT_EQ(testing::file_mode(hosts), 0640u);
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    entries += !e.is_directory();
  EXPECT_EQ(entries, 1u);
}

// Two writers at once (two agents sharing /etc in tests, or any other
// program using the same scheme) each write a temporary file of their own:
// none fails and the file always holds one whole text.
TEST(WebRules, TwoWritersAtOnceNeverTakeEachOthersFile) {
  ScratchDir dir;
  const auto hosts = dir.write("hosts", "old\n");
  const std::string a(4096, 'a');
  const std::string b(4096, 'b');
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& text) {
    for (int i = 0; i < 300; ++i) failures += !replace_hosts_file(hosts, text);
  };
  std::thread first(writer, a);
  std::thread second(writer, b);
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  const auto left = testing::read_file(hosts);
  EXPECT_TRUE(left == a || left == b) << left.size();
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Runs `body` on a thread of its own in new namespaces (so the test process
// keeps its own); false with the reason when the kernel refuses them.
std::optional<std::string> in_new_namespaces(int flags, const std::function<void()>& body) {
  std::optional<std::string> refused;
  std::thread worker([&] {
    if (::unshare(flags) != 0) {
      refused = std::string("unshare: ") + std::system_category().message(errno);
      return;
    }
    body();
  });
  worker.join();
  return refused;
}

// The in-place path: /etc/hosts bind-mounted from a temp file is a mount
// point that cannot be renamed over. /etc is an empty folder of this
// namespace's own, so what the attempt leaves beside the file shows.
TEST(WebRules, BindMountedHostsFileRewrittenInPlace) {
  ScratchDir dir;
  const auto backing = dir.write("hosts", "127.0.0.1 localhost\n" + block_of({"old.example"}));
  const auto etc = dir.path() / "etc";
  std::filesystem::create_directory(etc);
  auto refused = in_new_namespaces(CLONE_NEWNS | CLONE_FS, [&] {
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr), 0)
        << std::system_category().message(errno);
    std::ofstream("/etc/hosts").close();
    ASSERT_EQ(::mount(backing.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0)
        << std::system_category().message(errno);
    WebSystem system = fake_system(dir);
    system.hosts = "/etc/hosts";
    clear_old_rules(system);
    EXPECT_EQ(testing::read_file("/etc/hosts"), "127.0.0.1 localhost\n");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("/etc"))
      names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"hosts"});
  });
  if (refused) GTEST_SKIP() << "no mount namespace here: " << *refused;
  EXPECT_EQ(testing::read_file(backing), "127.0.0.1 localhost\n");
  EXPECT_EQ(testing::read_file(dir / "resolvectl.log"), "args: flush-caches\n--\n");
}

std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// What `nft list table` prints for a loaded text: the table without the
// declaration and deletion lines, indented with tabs.
std::string listing_of(const std::string& loaded) {
  std::string out;
  std::istringstream lines(loaded);
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    if (n++ < 2) continue;
    std::size_t spaces = line.find_first_not_of(' ');
    out += std::string(spaces / 2, '\t') + line.substr(spaces) + "\n";
  }
  return out;
}

// A TCP connection from this thread's namespace; true when it opened.
bool connects(const std::string& address, unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  bool opened = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    opened = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    opened = ::poll(&p, 1, 5000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
             err == 0;
  }
  ::close(fd);
  return opened;
}

// Real nft in a network namespace of its own, with a peer namespace over a
// veth pair holding the hub's address and another one.
TEST(WebRules, RealNftRulesLetOnlyTheHubThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  const std::string peer = "ostrel16-peer-" + std::to_string(::getpid());
  std::optional<std::string> skip;
  auto refused = in_new_namespaces(CLONE_NEWNET, [&] {
    WebSystem system;
    system.nft = "/usr/sbin/nft";
    const auto hub = ip::make_address("198.51.100.2");
    auto loaded = internet_off_ruleset(system, hub);
    if (!loaded) {
      skip = "nft refused here: " + loaded.error();
      return;
    }
    ASSERT_TRUE(internet_off_ruleset(system, hub)) << "loading twice replaces the table";
    EXPECT_EQ(run_command("/usr/sbin/nft list table inet pelgra_lab 2>&1"),
              listing_of(internet_off_text(hub)));
    ASSERT_TRUE(internet_on_ruleset(system));
    ASSERT_TRUE(internet_on_ruleset(system)) << "removing a missing table succeeds";
    EXPECT_EQ(run_command("/usr/sbin/nft list tables 2>&1"), "");

    // The peer: a listener on both of its addresses.
    const std::string setup =
        "ip netns add " + peer + " && ip link add v16a type veth peer name v16b netns " + peer +
        " && ip link set lo up && ip link set v16a up"
        " && ip addr add 198.51.100.1/24 dev v16a && ip addr add 203.0.113.1/24 dev v16a"
        " && ip netns exec " +
        peer +
        " sh -c 'ip link set lo up && ip link set v16b up"
        " && ip addr add 198.51.100.2/24 dev v16b && ip addr add 203.0.113.2/24 dev v16b'"
        " && echo ready";
    if (run_command("(" + setup + ") 2>&1").find("ready") == std::string::npos) {
      skip = "no veth pair here";
      run_command("ip netns delete " + peer + " 2>/dev/null");
      return;
    }
    int listener = -1;
    std::thread([&] {
      const int ns = ::open(("/run/netns/" + peer).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
      ::close(ns);
      listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(7416);
      if (::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
          ::listen(listener, 16) != 0) {
        ::close(listener);
        listener = -1;
      }
    }).join();
    ASSERT_GE(listener, 0);
    EXPECT_TRUE(connects("203.0.113.2", 7416)) << "open before the rules";
    ASSERT_TRUE(internet_off_ruleset(system, hub));
    EXPECT_TRUE(connects("198.51.100.2", 7416)) << "the hub still answers";
    EXPECT_FALSE(connects("203.0.113.2", 7416)) << "another address is refused";
    ASSERT_TRUE(internet_on_ruleset(system));
    EXPECT_TRUE(connects("203.0.113.2", 7416)) << "answers again once the rules are gone";
    ::close(listener);
    run_command("ip netns delete " + peer);
  });
  if (refused) GTEST_SKIP() << *refused;
  if (skip) GTEST_SKIP() << *skip;
}

}  // namespace
}  // namespace ostrel

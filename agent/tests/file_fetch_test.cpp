#include "hub/file_fetch.hpp"
#include "hub/tls_identity.hpp"

#include "fake_hub.hpp"
#include "scratch_dir.hpp"

#include "protocol/helpers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace ostrel {
namespace {

namespace asio = boost::asio;
namespace proto = lab::proto;
using testing::Connection;
using testing::FakeHub;
using testing::HubScript;
using testing::ScratchDir;
using namespace std::chrono_literals;

const std::string kShare = "0123456789abcdef0123456789abcdef";

proto::SharedFile shared(std::string name, const std::string& bytes) {
  return {std::move(name), bytes.size(), sha256_hex(bytes)};
}

TEST(FileShareChecks, RefusalsComeInTheirOrder) {
  const std::string sum(64, 'a');
  auto files_of = [&](std::size_t n) {
    return std::vector<proto::SharedFile>(n, proto::SharedFile{"a.txt", 1, sum});
  };
  auto named = [&](std::string name) {
    return std::vector<proto::SharedFile>{{std::move(name), 1, sum}};
  };
  std::string khmer;
  for (int i = 0; i < 120; ++i) khmer += "\xE1\x9E\x80";  // U+1780
  struct Case {
    const char* what;
    std::string id;
    std::vector<proto::SharedFile> files;
    std::optional<std::string> refusal;
  };
  const std::string bad_name = "A file name is not allowed. Rename the file and try again.";
  const Case cases[] = {
      {"fine", kShare, files_of(1), std::nullopt},
      {"capital in id", "0123456789ABCDEF0123456789abcdef", files_of(1), "bad share id"},
      {"short id", "0123", files_of(1), "bad share id"},
      {"id before files", "x", {}, "bad share id"},
      {"no files", kShare, {}, "Choose at least one file."},
      {"20 files", kShare, files_of(20), std::nullopt},
      {"21 files", kShare, files_of(21), "Send at most 20 files at a time."},
      {"spaces only", kShare, named("   "), bad_name},
      {"dot dot", kShare, named(".."), bad_name},
      {"dot", kShare, named("."), bad_name},
      {"slash", kShare, named("a/b"), bad_name},
      {"backslash", kShare, named("a\\b"), bad_name},
      {"control", kShare, named("a\x01"), bad_name},
      {"C1 control", kShare, named("a\xC2\x85"), bad_name},
      {"121 chars", kShare, named(std::string(121, 'x')), bad_name},
      {"120 Khmer chars", kShare, named(khmer), std::nullopt},
      {"leading space", kShare, named(" notes.txt"), std::nullopt},
      {"exactly 200 MiB", kShare, {{"a", MAX_SHARE_BYTES - 1, sum}, {"b", 1, sum}}, std::nullopt},
      {"one byte more",
       kShare,
       {{"a", MAX_SHARE_BYTES, sum}, {"b", 1, sum}},
       "Send at most 200 MB at a time."},
      {"sum overflows",
       kShare,
       {{"a", UINT64_MAX, sum}, {"b", 2, sum}},
       "Send at most 200 MB at a time."},
      {"name before size", kShare, {{"..", MAX_SHARE_BYTES + 1, sum}}, bad_name},
      {"capital checksum", kShare, {{"a", 1, std::string(64, 'F')}}, std::nullopt},
      {"short checksum", kShare, {{"a", 1, std::string(63, 'a')}}, "bad file checksum"},
      {"not hex", kShare, {{"a", 1, std::string(64, 'g')}}, "bad file checksum"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_file_share(proto::hub_msg::Files{c.id, "T", c.files}), c.refusal) << c.what;
  }
}

// One fetch against the fake hub, run to its outcome on a runtime of its own.
struct Fetch {
  explicit Fetch(const testing::TestPki& pki)
      : tls(*tls_identity(LabCredentials{pki.ca_cert, pki.client_cert, pki.client_key})) {}

  FetchOutcome run(const std::string& address, std::vector<proto::SharedFile> files,
                   const std::string& share = kShare) {
    io.restart();
    auto queue = make_queue<FetchOutcome>(io.get_executor(), 8, nullptr);
    ShareRequest request{address, tls, share, "Teacher", std::move(files), dir.path()};
    asio::co_spawn(
        io, fetch_shared_files(std::move(request), std::move(queue.sender), pool, limits, active),
        asio::detached);
    io.run();
    auto outcome = queue.receiver.try_pop();
    EXPECT_TRUE(outcome) << "exactly one outcome";
    EXPECT_FALSE(queue.receiver.try_pop()) << "exactly one outcome";
    return outcome ? std::move(*outcome) : FetchOutcome{};
  }

  // The runtime outlives the pool: a pool job may still let go of its end of the
  // outcome queue after the runtime has run out of work.
  asio::io_context io;
  TlsConfig tls;
  ScratchDir dir;
  BlockingPool pool;
  FetchLimits limits;
  std::shared_ptr<ActiveShares> active = std::make_shared<ActiveShares>();
};

std::string outcome_text(const FetchOutcome& o) {
  if (auto* e = std::get_if<std::string>(&o.result)) return *e;
  return "ok";
}

using Sends = std::vector<std::string>;

// Sends each entry as one binary message, then closes.
HubScript send_then_close(Sends messages, bool close = true) {
  return [messages = std::move(messages), close](Connection& c) -> asio::awaitable<void> {
    co_await c.send_text("ignored text");
    co_await c.ping();
    for (const auto& m : messages) co_await c.send_binary(m);
    if (close) {
      co_await c.close();
    } else {
      c.drop();
    }
  };
}

TEST(FileFetch, StreamsByAnnouncedSizesAndChecksEveryFile) {
  const testing::TestPki pki = testing::make_test_pki("dev-1");
  const std::vector<proto::SharedFile> files = {shared("a.txt", "hello"), shared("empty", ""),
                                                shared("c.bin", "xyz")};
  auto damaged = files;
  damaged[2].sha256 = sha256_hex("xyZ");
  auto upper = files;
  for (auto& f : upper) {
    for (auto& ch : f.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  // A file that fills a whole read piece: the next piece of the same message
  // is the next file's start.
  const std::string piece(FETCH_PIECE, 'a');
  const std::vector<proto::SharedFile> piece_then_five = {shared("a.bin", piece),
                                                          shared("b.txt", "bbbbb")};
  struct Case {
    const char* what;
    HubScript script;
    std::vector<proto::SharedFile> files;
    std::string expected;
  };
  const Case cases[] = {
      {"whole files", send_then_close({"hello", "xyz"}), files, "ok"},
      {"cut across messages", send_then_close({"he", "", "llo", "x", "", "yz"}), files, "ok"},
      {"end of stream without close", send_then_close({"hello", "xyz"}, false), files, "ok"},
      {"checksums in capitals", send_then_close({"hello", "xyz"}), upper, "ok"},
      {"message across a file boundary", send_then_close({"hellox", "yz"}), files,
       "the hub sent more than a file's size"},
      {"message across a file boundary at a piece's end", send_then_close({piece + "bbbbb"}),
       piece_then_five, "the hub sent more than a file's size"},
      {"the same files in their own messages", send_then_close({piece, "bbbbb"}), piece_then_five,
       "ok"},
      {"closed one byte early", send_then_close({"hello", "xy"}), files,
       "the files stopped arriving"},
      {"dropped one byte early", send_then_close({"hello", "xy"}, false), files,
       "the files stopped arriving"},
      {"bad checksum", send_then_close({"hello", "xyz"}), damaged, "c.bin arrived damaged"},
      {"more than the files", send_then_close({"hello", "xyz", "!"}), files,
       "the hub sent more than the files"},
      {"empty message after the files", send_then_close({"hello", "xyz", ""}), files,
       "the hub sent more than the files"},
      {"only empty files", send_then_close({}), {shared("a", ""), shared("b", "")}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHub hub(pki, {});
    hub.serve_path("/share/", c.script);
    Fetch fetch(pki);
    auto outcome = fetch.run(hub.address(), c.files);
    EXPECT_EQ(outcome.share_id, kShare);
    EXPECT_EQ(outcome_text(outcome), c.expected);
    ASSERT_TRUE(hub.wait_scripts_done(1));
    EXPECT_EQ(hub.connections().at(0)->path, "/share/" + kShare);
    EXPECT_EQ(hub.connections().at(0)->host_header, "pelgra-lab-hub");
    const auto dir = fetch.dir / kShare;
    if (c.expected != "ok") {
      EXPECT_FALSE(std::filesystem::exists(dir)) << "a failed fetch leaves no folder";
      continue;
    }
    const auto& share = std::get<FetchedShare>(outcome.result);
    EXPECT_EQ(share.dir, dir);
    EXPECT_EQ(share.from, "Teacher");
    ASSERT_EQ(share.files.size(), c.files.size());
    EXPECT_EQ(testing::file_mode(dir), 0700u);
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(share.files[i].name, c.files[i].name);
      EXPECT_EQ(share.files[i].size, c.files[i].size);
      EXPECT_EQ(sha256_hex(testing::read_file(dir / std::to_string(i))),
                proto::hex_encode(*proto::hex_decode(c.files[i].sha256)));
    }
  }
}

TEST(FileFetch, AnExistingFolderIsNeverTakenOrRemoved) {
  const testing::TestPki pki = testing::make_test_pki("dev-1");
  FakeHub hub(pki, {});
  hub.serve_path("/share/", send_then_close({"hello"}));
  Fetch fetch(pki);
  const auto kept = fetch.dir.write(kShare + "/0", "first share's file");
  auto outcome = fetch.run(hub.address(), {shared("a", "hello")});
  EXPECT_EQ(outcome_text(outcome), "cannot keep the files: File exists");
  EXPECT_EQ(testing::read_file(kept), "first share's file");
  EXPECT_EQ(hub.accepted(), 0u);
}

TEST(FileFetch, ConnectionFailuresAndSilenceEndTheFetch) {
  const testing::TestPki pki = testing::make_test_pki("dev-1");
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string address = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
    probe.close();
    Fetch fetch(pki);
    auto outcome = fetch.run(address, {shared("a", "x")});
    EXPECT_TRUE(outcome_text(outcome).starts_with("could not reach the hub at " + address + ": "))
        << outcome_text(outcome);
    EXPECT_FALSE(std::filesystem::exists(fetch.dir / kShare));
  }
  {
    FakeHub hub(pki, {});
    hub.serve_path("/share/", [](Connection& c) -> asio::awaitable<void> {
      co_await c.send_binary("x");
      co_await c.wait_closed(10s);
    });
    Fetch fetch(pki);
    fetch.limits.whole = 300ms;
    const auto started = std::chrono::steady_clock::now();
    auto outcome = fetch.run(hub.address(), {shared("a", "xy")});
    EXPECT_EQ(outcome_text(outcome), "the files took too long to arrive");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(std::filesystem::exists(fetch.dir / kShare));
  }
}

TEST(FileFetch, ALargestShareStreamsAsOneMessage) {
  const testing::TestPki pki = testing::make_test_pki("dev-1");
  constexpr std::uint64_t size = MAX_SHARE_BYTES;
  auto fill = [](std::uint64_t at, std::span<char> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((at + i) * 7 >> 3);
  };
  Sha256 expected;
  {
    std::vector<char> chunk(1 << 20);
    for (std::uint64_t at = 0; at < size; at += chunk.size()) {
      fill(at, chunk);
      expected.update(
          std::span(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size()));
    }
  }
  FakeHub hub(pki, {});
  hub.serve_path("/share/", [&](Connection& c) -> asio::awaitable<void> {
    co_await c.send_binary_stream(size, 1 << 20, fill);
    co_await c.close();
  });
  Fetch fetch(pki);
  auto outcome = fetch.run(hub.address(), {{"big.iso", size, expected.finish_hex()}});
  EXPECT_EQ(outcome_text(outcome), "ok");
  EXPECT_EQ(std::filesystem::file_size(fetch.dir / kShare / "0"), size);
}

// Long messages are read while earlier pieces are still being written: a
// failure of the writer still decides the outcome, and ends the read.
TEST(FileFetch, AFailureWithinALongMessageEndsTheFetch) {
  const testing::TestPki pki = testing::make_test_pki("dev-1");
  constexpr std::uint64_t sent = 3 * FETCH_PIECE * 4 + 123;  // several rounds of the buffers
  auto fill = [](std::uint64_t at, std::span<char> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((at + i) % 251);
  };
  std::string bytes(sent, '\0');
  fill(0, bytes);
  struct Case {
    const char* what;
    proto::SharedFile file;
    std::string expected;
  };
  const Case cases[] = {
      {"all of it", {"big.bin", sent, sha256_hex(bytes)}, "ok"},
      {"more than the file",
       {"big.bin", FETCH_PIECE + 1, sha256_hex(bytes)},
       "the hub sent more than a file's size"},
      {"damaged", {"big.bin", sent, sha256_hex(bytes + "!")}, "big.bin arrived damaged"},
      {"cut short", {"big.bin", sent + 1, sha256_hex(bytes)}, "the files stopped arriving"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHub hub(pki, {});
    hub.serve_path("/share/", [&](Connection& conn) -> asio::awaitable<void> {
      co_await conn.send_binary_stream(sent, 100'000, fill);
      co_await conn.close();
    });
    Fetch fetch(pki);
    auto outcome = fetch.run(hub.address(), {c.file});
    EXPECT_EQ(outcome_text(outcome), c.expected);
    EXPECT_EQ(std::filesystem::exists(fetch.dir / kShare), c.expected == "ok");
    ASSERT_TRUE(hub.wait_scripts_done(1));
  }
}

// Shares are read on the pool, whose stop waits for running jobs: the
// service's stop ends a read that waits for a hub gone quiet mid-message.
TEST(FileFetch, TheServiceStopEndsAReadThatWaits) {
  const testing::TestPki pki = testing::make_test_pki("dev-1");
  std::promise<void> release;
  auto released = release.get_future().share();
  FakeHub hub(pki, {});
  hub.serve_path("/share/", [&](Connection& c) -> asio::awaitable<void> {
    // The second frame waits (holding up this hub) until the test lets it go.
    co_await c.send_binary_stream(4 * FETCH_PIECE, 2 * FETCH_PIECE,
                                  [&](std::uint64_t at, std::span<char> out) {
                                    if (at > 0) released.wait();
                                    std::fill(out.begin(), out.end(), 'x');
                                  });
  });
  Fetch fetch(pki);
  fetch.limits.whole = 120s;
  std::thread stopper([&] {
    // The first frame is written, so the read is attached and waits for more.
    const auto file = fetch.dir / kShare / "0";
    for (;;) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(file, ec);
      if (!ec && size >= 2 * FETCH_PIECE) break;
      std::this_thread::sleep_for(1ms);
    }
    fetch.active->stop_readers();
  });
  const auto started = std::chrono::steady_clock::now();
  auto outcome = fetch.run(hub.address(), {{"big.bin", 4 * FETCH_PIECE, std::string(64, 'a')}});
  stopper.join();
  release.set_value();
  EXPECT_EQ(outcome_text(outcome), "the files stopped arriving");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_FALSE(std::filesystem::exists(fetch.dir / kShare));
  // A share that starts after the stop is not read at all.
  auto late = fetch.run(hub.address(), {shared("a", "hello")});
  EXPECT_EQ(outcome_text(late), "the agent is stopping");
}

}  // namespace
}  // namespace ostrel

// The pairing's SPAKE2 against Debian's python3-spake2 as the independent
// peer, and the transcript and tags built on it.
#include "hub/pairing_exchange.hpp"

#include "common/process.hpp"
#include "protocol/helpers.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <random>
#include <sstream>

namespace ostrel {
namespace {

using lab::proto::hex_decode;
using lab::proto::hex_encode;

std::string hex(const Bytes32& b) {
  return hex_encode(std::span<const std::uint8_t>(b.data(), b.size()));
}
std::string hex(std::string_view s) { return hex_encode(s); }
std::string bytes(const std::string& h) { return hex_decode(h).value_or(""); }

std::vector<std::string> python_peer(std::vector<std::string> args) {
  args.insert(args.begin(), SPAKE2_PEER);
  auto out = lab::process::run({"/usr/bin/python3", args, std::nullopt, std::chrono::seconds(30)});
  EXPECT_TRUE(out.ok() && out->success()) << (out.ok() ? out->err : out.error().message);
  std::vector<std::string> words;
  std::istringstream in(out.ok() ? out->out : "");
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

TEST(PairingExchange, ConstantsMatchTheIndependentImplementation) {
  const auto want = python_peer({"constants"});
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(hex(password_scalar("123456")), want[0]);
  EXPECT_EQ(hex(symmetric_blinding_element()), want[1]);
  // The same values fixed here, so a change on either side is seen.
  EXPECT_EQ(want[0], "3d17a42167cf8525d81ee63183cc75a985a8729dd8be3a5203467b13d4ba9204");
  EXPECT_EQ(want[1], "6f00dae87c1be1a73b5922ef431cd8f57879569c222d22b1cd71e8546ab8e6f1");
}

TEST(PairingExchange, SameKeyAsThePythonPeerOnlyForTheSameCode) {
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 3; ++round) {
    const std::string code = fmt::format("{:06}", rng() % 1'000'000);
    auto ours = pairing_exchange(code);
    ASSERT_TRUE(ours.ok());
    ASSERT_EQ(ours->message.size(), PAKE_MESSAGE_SIZE);
    EXPECT_EQ(ours->message[0], 'S');
    const auto theirs = python_peer({"exchange", code, hex(ours->message)});
    ASSERT_EQ(theirs.size(), 2u);
    auto keys = finish_pairing_exchange(*ours, bytes(theirs[0]));
    ASSERT_TRUE(keys.ok()) << keys.error().text();
    EXPECT_EQ(hex(keys->key), theirs[1]) << code;
    EXPECT_EQ(keys->transcript, pair_transcript(bytes(theirs[0]), ours->message));
  }
  auto ours = pairing_exchange("123456");
  const auto wrong = python_peer({"exchange", "654321", hex(ours->message)});
  ASSERT_EQ(wrong.size(), 2u);
  auto keys = finish_pairing_exchange(*ours, bytes(wrong[0]));
  ASSERT_TRUE(keys.ok());
  EXPECT_NE(hex(keys->key), wrong[1]);
}

TEST(PairingExchange, RefusesMalformedHubMessages) {
  auto ours = pairing_exchange("123456");
  ASSERT_TRUE(ours.ok());
  const auto peer = *pairing_exchange("123456");
  std::string not_a_point = peer.message;
  not_a_point[1] = '\x02';  // y = 2 is not on the curve
  std::fill(not_a_point.begin() + 2, not_a_point.end(), '\0');
  std::string small_order = "S" + std::string(32, '\0');
  small_order[1] = '\x01';  // the identity
  struct Case {
    std::string message;
    const char* text;
  } cases[] = {
      {peer.message.substr(0, 32), "pairing failed: WrongLength"},
      {peer.message + "x", "pairing failed: WrongLength"},
      {"A" + peer.message.substr(1), "pairing failed: BadSide"},
      {not_a_point, "pairing failed: CorruptMessage"},
      {small_order, "pairing failed: CorruptMessage"},
      {ours->message, "pairing failed: CorruptMessage"},  // reflected
  };
  for (const auto& c : cases) {
    auto r = finish_pairing_exchange(*ours, c.message);
    ASSERT_FALSE(r.ok()) << hex(c.message);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(PairingExchange, TranscriptAndTags) {
  const std::string a = "S" + std::string(32, 'a');
  const std::string b = "S" + std::string(32, 'b');
  EXPECT_EQ(pair_transcript(a, b), pair_transcript(b, a));
  for (std::size_t i = 0; i < a.size(); i += 16) {
    std::string changed = a;
    changed[i] ^= 1;
    EXPECT_NE(pair_transcript(changed, b), pair_transcript(a, b)) << i;
  }
  // A message that is a prefix of the other comes first.
  EXPECT_EQ(pair_transcript("ab", "a"), pair_transcript("a", "ab"));

  auto agent = *pairing_exchange("123456");
  auto hub = *pairing_exchange("123456");
  auto agent_keys = *finish_pairing_exchange(agent, hub.message);
  auto hub_keys = *finish_pairing_exchange(hub, agent.message);
  EXPECT_EQ(agent_keys.key, hub_keys.key);
  const std::string der = "certificate bytes";
  const auto tag = pair_tag(hub_keys, "hub:ca-certificate", der);
  const std::string tag_bytes(tag.begin(), tag.end());
  EXPECT_TRUE(check_pair_tag(agent_keys, "hub:ca-certificate", der, tag_bytes).ok());
  struct Case {
    const char* what;
    std::string label, der, tag;
  } wrong[] = {
      {"other label", "hub:issued-certificate", der, tag_bytes},
      {"other body", "hub:ca-certificate", der + "x", tag_bytes},
      {"31 bytes", "hub:ca-certificate", der, tag_bytes.substr(0, 31)},
      {"33 bytes", "hub:ca-certificate", der, tag_bytes + "x"},
  };
  for (const auto& c : wrong) {
    auto r = check_pair_tag(agent_keys, c.label, c.der, c.tag);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind, PairingError::Kind::WrongCode) << c.what;
  }
  auto other = *pairing_exchange("654321");
  auto other_keys = *finish_pairing_exchange(other, hub.message);
  EXPECT_FALSE(check_pair_tag(other_keys, "hub:ca-certificate", der, tag_bytes).ok());
}

}  // namespace
}  // namespace ostrel

// The pairing request and reply, and the display form of a reply.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "protocol/pairing_messages.hpp"

namespace lab::proto {
namespace {

DeviceInfo device() {
  return DeviceInfo{"pc-1",   "host",       "Arch Linux",
                    "0.1.10", std::nullopt, HardwareInfo{"Dell", "OptiPlex", "ABC123"}};
}

TEST(PairReplyRead, EdgesAndRefusals) {
  auto waiting = read_pair_reply(R"({"type":"waiting","note":"x"})");
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_EQ(*waiting, PairReply(pair_reply::Waiting{}));

  auto challenge = read_pair_reply(R"({"type":"challenge","pake":"ab","ca_pem":"PEM","tag":"cd"})");
  ASSERT_TRUE(challenge) << challenge.error();
  EXPECT_EQ(*challenge, PairReply(pair_reply::Challenge{"ab", "PEM", "cd"}));

  struct Case {
    std::string_view json;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"type":"challenge","pake":"ab","tag":"cd"})",
       "missing field `ca_pem` at line 1 column 43"},
      {R"({"type":"approved","cert_pem":"PEM"})", "missing field `tag` at line 1 column 36"},
      {R"({"type":"refused"})", "missing field `reason` at line 1 column 18"},
      {R"({"type":"approve"})",
       "unknown variant `approve`, expected one of `challenge`, `waiting`, `approved`, `refused` "
       "at line 1 column 17"},
      {R"(["challenge","ab"])",
       "invalid length 1, expected struct variant PairReply::Challenge with 3 elements at line 1 column 18"},
      {R"({"type":"refused","reason":null})",
       "invalid type: unit value, expected a string at line 1 column 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = read_pair_reply(c.json);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(PairReplyDisplay, KindNameThenQuotedFields) {
  struct Case {
    PairReply reply;
    std::string_view shown;
  };
  const Case cases[] = {
      {pair_reply::Waiting{}, "Waiting"},
      {pair_reply::Refused{"not approved"}, R"(Refused { reason: "not approved" })"},
      {pair_reply::Approved{"PEM", "ab"}, R"(Approved { cert_pem: "PEM", tag: "ab" })"},
      {pair_reply::Challenge{"p", "c", "t"}, R"(Challenge { pake: "p", ca_pem: "c", tag: "t" })"},
      {pair_reply::Refused{"say \"no\" \\ now"}, R"(Refused { reason: "say \"no\" \\ now" })"},
      {pair_reply::Refused{"a\tb\r\nc"}, R"(Refused { reason: "a\tb\r\nc" })"},
      {pair_reply::Refused{std::string("\x1b[0m\x7f\0", 6)},
       R"(Refused { reason: "\u{1b}[0m\u{7f}\u{0}" })"},
      {pair_reply::Refused{"\xC2\x85\xE1\x9E\x80"}, "Refused { reason: \"\\u{85}\xE1\x9E\x80\" }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(display_pair_reply(c.reply), c.shown);
  }
}

TEST(PairRequestEncode, GoldenTextAndTheHelloDeviceRecord) {
  const std::string start = encode_pair_request(pair_request::Start{1, device(), "0a1b"});
  EXPECT_EQ(
      start,
      R"({"type":"start","protocol":1,"device":{"id":"pc-1","hostname":"host","os":"Arch Linux",)"
      R"("agent_version":"0.1.10","mac":null,"hardware":{"maker":"Dell","model":"OptiPlex",)"
      R"("serial":"ABC123"}},"pake":"0a1b"})");
  EXPECT_EQ(encode_pair_request(pair_request::Csr{"-----BEGIN CERTIFICATE REQUEST-----\n", "ff"}),
            R"({"type":"csr","csr_pem":"-----BEGIN CERTIFICATE REQUEST-----\n","tag":"ff"})");

  // The start request carries the device record of hello, key for key.
  const std::string hello = encode_agent_message(agent_msg::Hello{1, device(), {}});
  const auto record = [](const std::string& text) {
    const auto begin = text.find("\"device\":");
    const auto end = text.find("}}", begin);
    return text.substr(begin, end + 2 - begin);
  };
  EXPECT_EQ(record(start), record(hello));
}

TEST(PairingRoundTrip, EveryKindReadsBackEqual) {
  const std::vector<PairRequest> requests = {
      pair_request::Start{1, device(), "00ff"},
      pair_request::Csr{"csr", "tag"},
  };
  for (const PairRequest& m : requests) {
    const std::string text = encode_pair_request(m);
    auto back = decode_pair_request(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, m);
  }
  const std::vector<PairReply> replies = {
      pair_reply::Challenge{"p", "-----BEGIN CERTIFICATE-----\n", "t"},
      pair_reply::Waiting{},
      pair_reply::Approved{"cert", "t"},
      pair_reply::Refused{"\xE1\x9E\x80"},
  };
  std::set<std::size_t> kinds;
  for (const PairReply& m : replies) {
    kinds.insert(m.index());
    const std::string text = encode_pair_reply(m);
    auto back = read_pair_reply(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, m);
  }
  EXPECT_EQ(kinds.size(), std::variant_size_v<PairReply>);
}

}  // namespace
}  // namespace lab::proto

// The agent's messages to the hub.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "protocol/agent_messages.hpp"

namespace lab::proto {
namespace {

DeviceInfo device() {
  return DeviceInfo{
      "pc-07",  "lab-pc-07",         "Arch Linux",
      "0.1.10", "00:11:22:33:44:55", HardwareInfo{"Lenovo", "ThinkCentre M70q", std::nullopt}};
}

StateReport report() {
  StateReport s;
  s.user = "sokha";
  s.app = "Firefox";
  s.locked = true;
  s.cpu_percent = 12.5f;
  s.mem_used_mb = 2048;
  s.mem_total_mb = 7861;
  s.student_app = true;
  s.power = PowerCountdown{PowerOp::Shutdown, 30000};
  s.internet_off = true;
  s.blocked = {"example.com"};
  s.can_control = true;
  s.user_admin = false;
  return s;
}

TEST(AgentMessageEncode, GoldenText) {
  struct Case {
    AgentMessage message;
    std::string_view json;
  };
  const Case cases[] = {
      {agent_msg::HandLowered{}, R"({"type":"hand_lowered"})"},
      {agent_msg::Ack{{"c1", true, std::nullopt}},
       R"({"type":"ack","ack":{"command_id":"c1","ok":true,"error":null}})"},
      {agent_msg::Ack{{"c2", false, "command too old"}},
       R"({"type":"ack","ack":{"command_id":"c2","ok":false,"error":"command too old"}})"},
      {agent_msg::HandRaised{}, R"({"type":"hand_raised","note":null})"},
      {agent_msg::HandRaised{
           "\xE1\x9E\x9F\xE1\x9E\xBD\xE1\x9E\x9F\xE1\x9F\x92\xE1\x9E\x8F\xE1\x9E\xB8"},
       "{\"type\":\"hand_raised\",\"note\":\"\xE1\x9E\x9F\xE1\x9E\xBD\xE1\x9E\x9F\xE1\x9F\x92\xE1\x9E\x8F\xE1\x9E\xB8\"}"},
      {agent_msg::Renew{"-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n"},
       R"({"type":"renew","csr_pem":"-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n"})"},
      {agent_msg::FilesStatus{"s1", ShareStatus::Delivered, std::nullopt},
       R"({"type":"files_status","share_id":"s1","status":"delivered","error":null})"},
      {agent_msg::FilesStatus{"s1", ShareStatus::Failed, "no student app"},
       R"({"type":"files_status","share_id":"s1","status":"failed","error":"no student app"})"},
      {agent_msg::Hello{1, device(), {"files", "power_countdown", "web", "control"}},
       R"({"type":"hello","protocol":1,"device":{"id":"pc-07","hostname":"lab-pc-07","os":"Arch Linux",)"
       R"("agent_version":"0.1.10","mac":"00:11:22:33:44:55","hardware":{"maker":"Lenovo",)"
       R"("model":"ThinkCentre M70q","serial":null}},"features":["files","power_countdown","web","control"]})"},
      {agent_msg::Hello{1, DeviceInfo{"d", "h", "o", "v", std::nullopt, std::nullopt}, {}},
       R"({"type":"hello","protocol":1,"device":{"id":"d","hostname":"h","os":"o","agent_version":"v",)"
       R"("mac":null,"hardware":null},"features":[]})"},
      {agent_msg::State{report()},
       R"({"type":"state","state":{"user":"sokha","app":"Firefox","locked":true,"cpu_percent":12.5,)"
       R"("mem_used_mb":2048,"mem_total_mb":7861,"student_app":true,"power":{"op":"shutdown","ms_left":30000},)"
       R"("internet_off":true,"blocked":["example.com"],"can_control":true,"user_admin":false}})"},
      {agent_msg::State{StateReport{}},
       R"({"type":"state","state":{"user":null,"app":null,"locked":false,"cpu_percent":0.0,)"
       R"("mem_used_mb":0,"mem_total_mb":0,"student_app":false,"power":null,)"
       R"("internet_off":false,"blocked":[],"can_control":false,"user_admin":false}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(encode_agent_message(c.message), c.json);
  }
}

TEST(AgentMessageEncode, HelloAnnouncesTheFourFeaturesByDefault) {
  EXPECT_EQ(agent_msg::Hello{}.features,
            (std::vector<std::string>{"files", "power_countdown", "web", "control"}));
  EXPECT_EQ(agent_msg::Hello{}.protocol, 1);
}

TEST(AgentMessageEncode, CpuLoadForms) {
  struct Case {
    float cpu;
    std::string_view written;
  };
  const Case cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {100.0f, "100.0"},
      {7.0f, "7.0"},
      {0.3f, "0.3"},
      {45.678f, "45.678"},
      {0.0f, "0.0"},
      {10000000.0f, "10000000.0"},
      {1e-5f, "1e-5"},
      {0.001f, "1e-3"},
      {0.25f, "0.25"},
      {1.5e-7f, "1.5e-7"},
      {123456.79f, "123456.79"},
      {-2.5f, "-2.5"},
      {3e38f, "300000000000000000000000000000000000000.0"},
  };
  for (const Case& c : cases) {
    StateReport s = report();
    s.cpu_percent = c.cpu;
    const std::string text = encode_agent_message(agent_msg::State{s});
    EXPECT_NE(text.find(",\"cpu_percent\":" + std::string(c.written) + ",\"mem_used_mb\":2048,"),
              std::string::npos)
        << text;
  }
}

TEST(AgentMessageEncode, DeviceInfoWriterIsTheOneHelloUses) {
  JsonWriter out;
  out.begin_object();
  write_device_info(out, device());
  out.end_object();
  const std::string hello = encode_agent_message(agent_msg::Hello{1, device(), {}});
  const std::string device_json = out.text().substr(1, out.text().size() - 2);
  EXPECT_NE(hello.find("," + device_json + ","), std::string::npos) << out.text();
}

TEST(AgentMessageRoundTrip, EveryKindReadsBackEqual) {
  StateReport no_power = report();
  no_power.power.reset();
  no_power.user.reset();
  const std::vector<AgentMessage> messages = {
      agent_msg::Hello{1, device(), {"files", "power_countdown", "web", "control"}},
      agent_msg::Hello{
          1, DeviceInfo{"d", "h", "o", "v", std::nullopt, HardwareInfo{"", "", "SN1"}}, {}},
      agent_msg::State{report()},
      agent_msg::State{no_power},
      agent_msg::Ack{{"c", true, std::nullopt}},
      agent_msg::Ack{{"c", false, "why"}},
      agent_msg::HandRaised{"note"},
      agent_msg::HandRaised{},
      agent_msg::HandLowered{},
      agent_msg::Renew{"csr"},
      agent_msg::FilesStatus{"s", ShareStatus::Sending, std::nullopt},
      agent_msg::FilesStatus{"s", ShareStatus::Waiting, "e"},
  };
  std::set<std::size_t> kinds;
  for (const AgentMessage& m : messages) {
    kinds.insert(m.index());
    const std::string text = encode_agent_message(m);
    auto back = decode_agent_message(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, m) << text;
  }
  EXPECT_EQ(kinds.size(), std::variant_size_v<AgentMessage>);

  // Loads beyond the float range read as infinities, and write as null.
  for (std::string_view load : {"1e39", "-1e300", "3.4028235677973366e38"}) {
    std::string text = encode_agent_message(agent_msg::State{report()});
    text.replace(text.find("12.5"), 4, load);
    auto r = decode_agent_message(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(std::isinf(std::get<agent_msg::State>(*r).state.cpu_percent)) << load;
  }
  {
    std::string text = encode_agent_message(agent_msg::State{report()});
    text.replace(text.find("12.5"), 4, "3.4028235e38");
    auto r = decode_agent_message(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(std::get<agent_msg::State>(*r).state.cpu_percent, std::numeric_limits<float>::max());
  }

  // A load written as null reads back as not a number.
  StateReport s = report();
  s.cpu_percent = std::numeric_limits<float>::infinity();
  auto back = decode_agent_message(encode_agent_message(agent_msg::State{s}));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(std::isnan(std::get<agent_msg::State>(*back).state.cpu_percent));
}

}  // namespace
}  // namespace lab::proto

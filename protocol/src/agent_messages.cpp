#include "protocol/agent_messages.hpp"

#include "protocol/json_reader.hpp"

namespace lab::proto {

std::string encode_agent_message(const AgentMessage& message) { return to_json(message); }

void write_device_info(JsonWriter& out, const DeviceInfo& device) {
  out.key("device");
  write_value(out, device);
}

Result<AgentMessage, std::string> decode_agent_message(std::string_view json) {
  return json::decode_union<AgentMessage>(json);
}

}  // namespace lab::proto

#include "protocol/pairing_messages.hpp"

#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"

namespace lab::proto {

std::string encode_pair_request(const PairRequest& request) { return to_json(request); }

Result<PairReply, std::string> read_pair_reply(std::string_view json) {
  return json::decode_union<PairReply>(json);
}

std::string display_pair_reply(const PairReply& reply) {
  return std::visit(
      [](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        std::string out(struct_name<K>);
        std::string_view separator = " { ";
        boost::mp11::mp_for_each<json::Fields<K>>([&](auto field) {
          out += separator;
          out += field.name;
          out += ": ";
          out += json::debug_quoted(kind.*field.pointer);
          separator = ", ";
        });
        if (separator != " { ") out += " }";
        return out;
      },
      reply);
}

Result<PairRequest, std::string> decode_pair_request(std::string_view json) {
  return json::decode_union<PairRequest>(json);
}

std::string encode_pair_reply(const PairReply& reply) { return to_json(reply); }

}  // namespace lab::proto

#include "protocol/hub_messages.hpp"

#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"

namespace lab::proto {

namespace {

struct ActionName {
  std::string_view operator()(const action::Lock& a) const { return a.blank ? "blank" : "lock"; }
  std::string_view operator()(const action::Power& a) const { return wire_name(a.op); }
  std::string_view operator()(const action::Internet& a) const {
    return a.on ? "internet_on" : "internet_off";
  }
  std::string_view operator()(const action::BlockSites& a) const {
    return a.sites.empty() ? "allow_sites" : "block_sites";
  }
  // Every other action is logged by its kind.
  template <class K>
  std::string_view operator()(const K&) const {
    return kind_tag<K>;
  }
};

}  // namespace

std::string_view action_name(const Action& action) { return std::visit(ActionName{}, action); }

Result<HubMessage, std::string> decode_hub_message(std::string_view json) {
  return json::decode_union<HubMessage>(json);
}

std::string encode_hub_message(const HubMessage& message) { return to_json(message); }

Result<Manifest, std::string> decode_manifest(std::string_view json) {
  return json::decode_record<Manifest>(json);
}

std::string encode_manifest(const Manifest& manifest) { return to_json(manifest); }

}  // namespace lab::proto

#include "service/config.hpp"

// toml++ is used header-only here, in the one file that reads TOML; its
// exceptions stay inside parse_config.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <vector>

namespace ostrel {
namespace {

constexpr std::array<std::string_view, 9> KEY_NAMES{
    "hub",
    "state_dir",
    "heartbeat_secs",
    "enable_power",
    "session_socket",
    "restart_student_app",
    "verify_student_app",
    "updates",
    "update_keys",
};

std::string at(const toml::source_region& where) {
  return fmt::format("at line {}, column {}", where.begin.line, where.begin.column);
}

std::string_view type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    default: return "nothing";
  }
}

std::string wrong_type(std::string_view key, std::string_view expected, const toml::node& n) {
  return fmt::format("invalid type: expected {} for `{}`, found {} {}", expected, key, type_name(n),
                     at(n.source()));
}

lab::Result<std::string, std::string> get_string(std::string_view key, const toml::node& n) {
  if (!n.is_string()) return lab::fail(wrong_type(key, "a string", n));
  return std::string(n.as_string()->get());
}

// Paths must say something: an empty one would quietly mean the working folder.
lab::Result<std::filesystem::path, std::string> get_path(std::string_view key,
                                                         const toml::node& n) {
  auto s = get_string(key, n);
  if (!s) return lab::fail(s.error());
  if (s->empty()) {
    return lab::fail(fmt::format("invalid value: empty path for `{}` {}", key, at(n.source())));
  }
  return std::filesystem::path(*s);
}

lab::Result<bool, std::string> get_bool(std::string_view key, const toml::node& n) {
  if (!n.is_boolean()) return lab::fail(wrong_type(key, "a boolean", n));
  return n.as_boolean()->get();
}

lab::Result<std::uint64_t, std::string> get_u64(std::string_view key, const toml::node& n) {
  if (!n.is_integer()) return lab::fail(wrong_type(key, "a non-negative integer", n));
  const std::int64_t v = n.as_integer()->get();
  if (v < 0) {
    return lab::fail(
        fmt::format("invalid value: integer `{}`, expected a non-negative integer "
                    "for `{}` {}",
                    v, key, at(n.source())));
  }
  return static_cast<std::uint64_t>(v);
}

lab::Result<std::vector<std::string>, std::string> get_strings(std::string_view key,
                                                               const toml::node& n) {
  if (!n.is_array()) return lab::fail(wrong_type(key, "an array of strings", n));
  std::vector<std::string> out;
  for (const toml::node& item : *n.as_array()) {
    auto s = get_string(key, item);
    if (!s) return lab::fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Sets one field; an error text when the value does not fit it.
lab::Result<void, std::string> set_field(AgentConfig& c, ConfigKey key, std::string_view name,
                                         const toml::node& n) {
  auto store = [](auto& field, auto result) -> lab::Result<void, std::string> {
    if (!result) return lab::fail(result.error());
    field = std::move(*result);
    return {};
  };
  switch (key) {
    case ConfigKey::Hub: return store(c.hub, get_string(name, n));
    case ConfigKey::StateDir: return store(c.state_dir, get_path(name, n));
    case ConfigKey::HeartbeatSecs: return store(c.heartbeat_secs, get_u64(name, n));
    case ConfigKey::EnablePower: return store(c.enable_power, get_bool(name, n));
    case ConfigKey::SessionSocket: return store(c.session_socket, get_path(name, n));
    case ConfigKey::RestartStudentApp: return store(c.restart_student_app, get_bool(name, n));
    case ConfigKey::VerifyStudentApp: return store(c.verify_student_app, get_bool(name, n));
    case ConfigKey::Updates: return store(c.updates, get_bool(name, n));
    case ConfigKey::UpdateKeys: return store(c.update_keys, get_strings(name, n));
  }
  return {};
}

}  // namespace

lab::Result<ConfigKey, std::string> config_key(std::string_view key) {
  for (std::size_t i = 0; i < KEY_NAMES.size(); ++i) {
    if (KEY_NAMES[i] == key) return static_cast<ConfigKey>(i);
  }
  std::string expected = "one of ";
  for (std::size_t i = 0; i < KEY_NAMES.size(); ++i) {
    if (i > 0) expected += ", ";
    expected += fmt::format("`{}`", KEY_NAMES[i]);
  }
  return lab::fail(fmt::format("unknown field `{}`, expected {}", key, expected));
}

lab::Result<AgentConfig, std::string> parse_config(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return lab::fail(fmt::format("{} {}", e.description(), at(e.source())));
  }

  // The table iterates in key order; errors are reported in file order.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });

  AgentConfig config;
  for (const auto& [key, node] : entries) {
    auto which = config_key(key->str());
    if (!which) return lab::fail(which.error());
    if (auto r = set_field(config, *which, key->str(), *node); !r) return lab::fail(r.error());
  }
  return config;
}

}  // namespace ostrel

// A small parser of our own: the usual libraries treat an environment
// variable that is set but empty as unset, and ours must count it.
#include "service/cli.hpp"

#include "common/build_info.hpp"
#include "protocol/utf8.hpp"

#include <fmt/core.h>

#include <array>
#include <cstdlib>
#include <limits>

namespace ostrel {

std::optional<std::string> process_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string_view command_name(const CliCommand& command) {
  static constexpr std::array<std::string_view, 5> names{"pair", "unpair", "find", "doctor",
                                                         "report"};
  return names[command.index()];
}

namespace {

enum class Kind { Path, Text, Number, Flag };

struct OptionSpec {
  std::string_view name;
  std::string_view value_name;  // empty for the flag
  const char* env;              // nullptr: no variable
  Kind kind;
  std::string_view help;
};

constexpr std::array<OptionSpec, 7> OPTIONS{{
    {"--config", "CONFIG", "OSTREL_CONFIG", Kind::Path,
     "Config file. Missing is fine; flags and defaults are used [default: "
     "/etc/pelgra-lab/agent.toml; Windows: C:\\ProgramData\\Pelgra Lab\\agent.toml]"},
    {"--hub", "HUB", "LAB_HUB", Kind::Text,
     "The hub's agent address, e.g. 192.168.1.10:7401 [default: find it on the LAN]"},
    {"--state-dir", "STATE_DIR", "LAB_STATE_DIR", Kind::Path,
     "Where the device id and lab credentials are kept [default: the user data dir; the package "
     "uses /var/lib/pelgra-lab; Windows: C:\\ProgramData\\Pelgra Lab\\state]"},
    {"--device-id", "DEVICE_ID", nullptr, Kind::Text,
     "Use this device id instead of the stored one (testing several agents on one machine)"},
    {"--heartbeat-secs", "HEARTBEAT_SECS", nullptr, Kind::Number,
     "Seconds between state reports [default: 5]"},
    {"--enable-power", "", nullptr, Kind::Flag,
     "Really shut down / restart / log out when the teacher asks. Off by default"},
    {"--session-socket", "SESSION_SOCKET", "PUPILO_SOCKET", Kind::Path,
     "Where the student app connects [default: /run/pelgra-lab/session.sock; Windows: the "
     "pelgra-pupilo named pipe]"},
}};

struct SubcommandSpec {
  std::string_view name;
  std::string_view help;
};

constexpr std::array<SubcommandSpec, 5> SUBCOMMANDS{{
    {"pair", "Join a lab with the 6-digit code shown under \"Add PCs\" in the teacher console"},
    {"unpair", "Forget this PC's lab (it can be paired again)"},
    {"find", "List the lab hubs that answer on this network"},
    {"doctor", "Check what this PC is ready for (pairing, hub, desktop, student app, Wake-on-LAN)"},
    {"report",
     "Everything a test needs back: the check, memory and CPU, lock-screen escapes and today's "
     "logs. Run with sudo: `sudo ostreld report > report-$(hostname).txt`"},
}};

constexpr std::string_view DESCRIPTION = "Pelgra Lab agent for student PCs";

std::string option_label(const OptionSpec& o) {
  if (o.kind == Kind::Flag) return std::string(o.name);
  return fmt::format("{} <{}>", o.name, o.value_name);
}

std::string usage_line(std::optional<std::size_t> sub) {
  if (!sub) return "Usage: ostreld [OPTIONS] [COMMAND]";
  if (SUBCOMMANDS[*sub].name == "pair") return "Usage: ostreld pair [OPTIONS] <CODE>";
  return fmt::format("Usage: ostreld {} [OPTIONS]", SUBCOMMANDS[*sub].name);
}

std::string options_block() {
  std::string out = "Options:\n";
  for (const auto& o : OPTIONS) {
    out += fmt::format("      {}\n          {}", option_label(o), o.help);
    if (o.env) out += fmt::format(" [env: {}]", o.env);
    out += "\n";
  }
  out += "  -h, --help\n          Print help\n";
  out += "  -V, --version\n          Print version\n";
  return out;
}

std::string help_for(std::optional<std::size_t> sub) {
  std::string out;
  if (!sub) {
    out = fmt::format("{}\n\n{}\n\nCommands:\n", DESCRIPTION, usage_line(sub));
    for (const auto& s : SUBCOMMANDS) out += fmt::format("  {:<7} {}\n", s.name, s.help);
    out += fmt::format("  {:<7} {}\n", "help",
                       "Print this message or the help of the given subcommand");
  } else {
    out = fmt::format("{}\n\n{}\n", SUBCOMMANDS[*sub].help, usage_line(sub));
    if (SUBCOMMANDS[*sub].name == "pair") out += "\nArguments:\n  <CODE>\n";
  }
  return out + "\n" + options_block();
}

CliExit usage_error(const std::string& message, std::optional<std::size_t> sub) {
  return CliExit{2, fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                                usage_line(sub))};
}

std::string shown(std::string_view arg) {
  return fmt::format("'{}'", lab::proto::clean_for_log(arg));
}

// A decimal unsigned 64-bit number with an optional leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::size_t> find_subcommand(std::string_view name) {
  for (std::size_t i = 0; i < SUBCOMMANDS.size(); ++i) {
    if (SUBCOMMANDS[i].name == name) return i;
  }
  return std::nullopt;
}

CliCommand make_command(std::size_t index) {
  switch (index) {
    case 0: return cli::Pair{};
    case 1: return cli::Unpair{};
    case 2: return cli::Find{};
    case 3: return cli::Doctor{};
    default: return cli::Report{};
  }
}

// Puts one option's value into `args`; a usage error text when it is not valid.
std::optional<std::string> apply(Args& args, std::size_t index, const std::string& value,
                                 bool from_env) {
  const OptionSpec& o = OPTIONS[index];
  const std::string where =
      from_env ? fmt::format("{} (from {})", option_label(o), o.env) : option_label(o);
  if (o.kind == Kind::Path && value.empty()) {
    return fmt::format("a value is required for '{}' but none was supplied", where);
  }
  switch (index) {
    case 0: args.config = value; break;
    case 1: args.hub = value; break;
    case 2: args.state_dir = value; break;
    case 3: args.device_id = value; break;
    case 4: {
      const auto n = parse_u64(value);
      if (!n) {
        return fmt::format("invalid value {} for '{}': not a whole number from 0 to {}",
                           shown(value), where, std::numeric_limits<std::uint64_t>::max());
      }
      args.heartbeat_secs = *n;
      break;
    }
    case 6: args.session_socket = value; break;
    default: break;
  }
  return std::nullopt;
}

}  // namespace

std::string help_text() { return help_for(std::nullopt); }

std::string version_text() { return fmt::format("ostreld {}\n", lab::lab_version()); }

lab::Result<Args, CliExit> parse_args(std::span<const std::string> argv, const EnvLookup& env) {
  Args args;
  std::array<bool, OPTIONS.size()> seen{};
  std::optional<std::size_t> sub;         // the subcommand, once named
  bool have_code = false;                 // pair's code was given
  bool help_mode = false;                 // the "help" subcommand
  std::optional<std::size_t> help_about;  // its optional subcommand
  bool only_positionals = false;

  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (!only_positionals && a == "--") {
      only_positionals = true;
      continue;
    }
    if (!only_positionals && a.starts_with("--")) {
      const auto eq = a.find('=');
      const std::string_view name = std::string_view(a).substr(0, eq);
      if (name == "--help" && eq == std::string::npos) return lab::fail(CliExit{0, help_for(sub)});
      if (name == "--version" && eq == std::string::npos) {
        return lab::fail(CliExit{0, version_text()});
      }
      std::optional<std::size_t> index;
      for (std::size_t k = 0; k < OPTIONS.size(); ++k) {
        if (OPTIONS[k].name == name) index = k;
      }
      if (!index)
        return lab::fail(usage_error(fmt::format("unexpected argument {} found", shown(a)), sub));
      const OptionSpec& o = OPTIONS[*index];
      if (seen[*index]) {
        return lab::fail(usage_error(
            fmt::format("the argument '{}' cannot be used multiple times", option_label(o)), sub));
      }
      seen[*index] = true;
      if (o.kind == Kind::Flag) {
        if (eq != std::string::npos) {
          return lab::fail(
              usage_error(fmt::format("unexpected value {} for '{}' found; no more were expected",
                                      shown(a.substr(eq + 1)), o.name),
                          sub));
        }
        args.enable_power = true;
        continue;
      }
      std::string value;
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
      } else if (i + 1 < argv.size()) {
        value = argv[++i];
      } else {
        return lab::fail(usage_error(
            fmt::format("a value is required for '{}' but none was supplied", option_label(o)),
            sub));
      }
      if (auto err = apply(args, *index, value, false)) return lab::fail(usage_error(*err, sub));
      continue;
    }
    if (!only_positionals && a.size() > 1 && a.front() == '-') {
      if (a == "-h") return lab::fail(CliExit{0, help_for(sub)});
      if (a == "-V") return lab::fail(CliExit{0, version_text()});
      return lab::fail(usage_error(fmt::format("unexpected argument {} found", shown(a)), sub));
    }
    // A positional argument.
    if (!sub && !help_mode) {
      if (a == "help") {
        help_mode = true;
        continue;
      }
      sub = find_subcommand(a);
      if (!sub) {
        return lab::fail(
            usage_error(fmt::format("unrecognized subcommand {}", shown(a)), std::nullopt));
      }
      args.command = make_command(*sub);
      continue;
    }
    if (help_mode && !help_about) {
      help_about = find_subcommand(a);
      if (!help_about) {
        return lab::fail(
            usage_error(fmt::format("unrecognized subcommand {}", shown(a)), std::nullopt));
      }
      continue;
    }
    if (sub && SUBCOMMANDS[*sub].name == "pair" && !have_code) {
      std::get<cli::Pair>(*args.command).code = a;
      have_code = true;
      continue;
    }
    return lab::fail(usage_error(fmt::format("unexpected argument {} found", shown(a)), sub));
  }

  if (help_mode) return lab::fail(CliExit{0, help_for(help_about)});
  if (sub && SUBCOMMANDS[*sub].name == "pair" && !have_code) {
    return lab::fail(
        usage_error("the following required arguments were not provided:\n  <CODE>", sub));
  }

  // The variables only fill what the command line left open; set but empty counts.
  for (std::size_t k = 0; k < OPTIONS.size(); ++k) {
    if (seen[k] || OPTIONS[k].env == nullptr) continue;
    if (auto value = env(OPTIONS[k].env)) {
      if (auto err = apply(args, k, *value, true)) return lab::fail(usage_error(*err, sub));
    }
  }
  return args;
}

}  // namespace ostrel

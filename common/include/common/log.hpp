#pragma once
// The one logging module of both programs.
//
// A record is written as exactly one line:
//   2024-05-01T10:20:30.123456Z  INFO ostrel::session: message name=value name2=value2
// Control characters in the message and in field values are escaped, so text
// from outside can never start a second, forged record.
//
// Usage:
//   lab::log::info("ostrel::session", "refused a program: {}", why);
//   lab::log::warn("ostrel::watchdog", {{"user", name}}, "could not start the student app: {}",
//   err);
//
// The filter comes from the environment variable LAB_LOG: directives separated
// by commas, each a level ("debug") or a target with a level
// ("ostrel::session=trace"). A target directive covers the target and every
// target below it at a "::" boundary; the longest matching one wins, a bare
// level covers the rest. Unset, empty or with any bad directive: "info".

#include <fmt/core.h>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace lab::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Name used in records and directives: "ERROR", "WARN", ...
std::string_view level_name(Level level);

// A named value attached to a record. Any value fmt can format is accepted.
struct Field {
  std::string name;
  std::string value;

  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  template <typename T>
  requires(!std::is_convertible_v<T, std::string_view>) Field(std::string_view n, const T& v)
      : name(n), value(fmt::format("{}", v)) {}
};
using Fields = std::initializer_list<Field>;

// Which records pass. Level 0 ("off") lets nothing through.
class Filter {
 public:
  // The "info" filter.
  Filter() = default;

  // Parses a directive list; none when any directive is bad.
  static std::optional<Filter> parse(std::string_view directives);
  // The filter of a directive list as the programs use it: a bad or absent list is "info".
  static Filter from_directives(std::optional<std::string_view> directives);

  bool allows(Level level, std::string_view target) const;
  // The most verbose level any directive allows, for a quick first check.
  int max_level() const;

 private:
  struct Directive {
    std::string target;
    int level;
  };
  int default_level_ = static_cast<int>(Level::Info);
  std::vector<Directive> targets_;  // longest target first
};

// Name of the environment variable holding the filter.
inline constexpr const char* FILTER_VARIABLE = "LAB_LOG";

struct Options {
  int fd = 2;                  // where records go: 2 for the agent, 1 for the student app
  Filter filter;               // see Filter::from_directives
  std::optional<bool> colour;  // unset: colour exactly when `fd` is a terminal
};

// Options for a program: filter from LAB_LOG, colour from isatty(fd).
Options options_from_env(int fd);

// Sets up logging for the whole process. May be called again (tests do);
// records already being written finish on the old output.
void init(const Options& options);

// Until init runs, records at INFO and above go to standard error without colour.

bool enabled(Level level, std::string_view target);

// Outside text in a record (the message and each field value) is cut after
// this many characters, with a marker saying how much was left out.
inline constexpr std::size_t MAX_TEXT_CHARS = 4096;

// Writes all of `data` to `fd`, again after an interrupted write; gives up
// silently on any other failure (there is nowhere left to report it).
void write_all(int fd, std::string_view data);

// One record, as it appears in the output (with a line feed at the end).
struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};
std::string format_record(const Record& record, bool colour);

// Writes one record when the filter lets it through. The message is taken as it is.
void write(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields = {});

template <typename... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <typename... A>
void log(Level level, std::string_view target, Fields fields, fmt::format_string<A...> f,
         A&&... args) {
  if (enabled(level, target)) {
    write(level, target, fmt::format(f, std::forward<A>(args)...),
          std::span<const Field>(fields.begin(), fields.size()));
  }
}

#define LAB_LOG_LEVEL_FUNCTIONS(name, lvl)                                                     \
  template <typename... A>                                                                     \
  void name(std::string_view target, fmt::format_string<A...> f, A&&... args) {                \
    log(lvl, target, f, std::forward<A>(args)...);                                             \
  }                                                                                            \
  template <typename... A>                                                                     \
  void name(std::string_view target, Fields fields, fmt::format_string<A...> f, A&&... args) { \
    log(lvl, target, fields, f, std::forward<A>(args)...);                                     \
  }
LAB_LOG_LEVEL_FUNCTIONS(error, Level::Error)
LAB_LOG_LEVEL_FUNCTIONS(warn, Level::Warn)
LAB_LOG_LEVEL_FUNCTIONS(info, Level::Info)
LAB_LOG_LEVEL_FUNCTIONS(debug, Level::Debug)
LAB_LOG_LEVEL_FUNCTIONS(trace, Level::Trace)
#undef LAB_LOG_LEVEL_FUNCTIONS

}  // namespace lab::log

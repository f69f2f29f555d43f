#include "common/log.hpp"

#include "protocol/utf8.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace lab::log {
namespace {

constexpr int LEVEL_OFF = 0;

std::optional<int> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return LEVEL_OFF;
  if (lower == "error") return static_cast<int>(Level::Error);
  if (lower == "warn") return static_cast<int>(Level::Warn);
  if (lower == "info") return static_cast<int>(Level::Info);
  if (lower == "debug") return static_cast<int>(Level::Debug);
  if (lower == "trace") return static_cast<int>(Level::Trace);
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
  });
}

// `target` is `prefix` or lies below it at a "::" boundary.
bool target_matches(std::string_view target, std::string_view prefix) {
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

std::string_view colour_of(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}
constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view RESET = "\x1b[0m";

// A field value in its written form: escaped, and quoted when a reader could
// not otherwise tell where it ends.
std::string field_value(std::string_view raw) {
  std::string clean = proto::clean_for_log(raw);
  const bool quote = clean.empty() || clean.find_first_of(" \"=") != std::string::npos;
  if (!quote) return clean;
  std::string out = "\"";
  for (char c : clean) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

void append_time(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  if (micros < 0) {
    micros += 1'000'000;
    secs -= seconds(1);
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

struct Sink {
  int fd = 2;
  bool colour = false;
  Filter filter;
};

// The current sink. Replaced as a whole by init; writers hold their own
// reference so a concurrent init never pulls the output from under them. Never
// destroyed: a thread that is not joined (a power program's waiter, a picture
// thread) may write a record while the process exits, after the destructors of
// ordinary globals have run.
std::mutex sink_mutex;
std::shared_ptr<const Sink>& current_sink =
    *new std::shared_ptr<const Sink>(std::make_shared<const Sink>());
std::atomic<int> max_level{static_cast<int>(Level::Info)};

// Serialises writes so records never interleave, even when the kernel splits
// a write to a pipe.
std::mutex write_mutex;

std::shared_ptr<const Sink> sink() {
  std::lock_guard lock(sink_mutex);
  return current_sink;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  while (true) {
    const auto comma = directives.find(',');
    const std::string_view part = trim_ascii(directives.substr(0, comma));
    if (!part.empty()) {
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        // A bare word is a level; "ostrel" alone (a target without level) is not accepted.
        const auto level = parse_level(part);
        if (!level) return std::nullopt;
        f.default_level_ = *level;
      } else {
        const std::string_view target = trim_ascii(part.substr(0, eq));
        const auto level = parse_level(trim_ascii(part.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        auto same = std::find_if(f.targets_.begin(), f.targets_.end(),
                                 [&](const Directive& d) { return d.target == target; });
        if (same != f.targets_.end()) {
          same->level = *level;  // the later directive for a target wins
        } else {
          f.targets_.push_back({std::string(target), *level});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  std::stable_sort(
      f.targets_.begin(), f.targets_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

Filter Filter::from_directives(std::optional<std::string_view> directives) {
  if (!directives) return Filter{};
  if (auto f = parse(*directives)) return *f;
  return Filter{};
}

bool Filter::allows(Level level, std::string_view target) const {
  for (const auto& d : targets_) {
    if (target_matches(target, d.target)) return static_cast<int>(level) <= d.level;
  }
  return static_cast<int>(level) <= default_level_;
}

int Filter::max_level() const {
  int m = default_level_;
  for (const auto& d : targets_) m = std::max(m, d.level);
  return m;
}

Options options_from_env(int fd) {
  Options o;
  o.fd = fd;
  const char* directives = std::getenv(FILTER_VARIABLE);
  o.filter = Filter::from_directives(directives ? std::optional<std::string_view>(directives)
                                                : std::nullopt);
  return o;
}

void init(const Options& options) {
  auto s = std::make_shared<Sink>();
  s->fd = options.fd;
  s->filter = options.filter;
  s->colour = options.colour.value_or(::isatty(options.fd) == 1);
  std::lock_guard lock(sink_mutex);
  max_level.store(s->filter.max_level());
  current_sink = std::move(s);
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > max_level.load(std::memory_order_relaxed)) return false;
  return sink()->filter.allows(level, target);
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log output
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

// Text from outside cut at MAX_TEXT_CHARS characters (never inside one), so a
// huge message from a peer cannot make a huge record.
std::string_view bounded(std::string_view text, std::string& marker) {
  const std::string_view kept = proto::utf8_truncate_chars(text, MAX_TEXT_CHARS);
  marker.clear();
  if (kept.size() < text.size())
    marker = fmt::format("… [{} more bytes cut]", text.size() - kept.size());
  return kept;
}

}  // namespace

std::string format_record(const Record& r, bool colour) {
  std::string out;
  out.reserve(64 + r.message.size());
  if (colour) out += DIM;
  append_time(out, r.time);
  if (colour) out += RESET;
  out += ' ';
  if (colour) out += colour_of(r.level);
  out += fmt::format("{:>5}", level_name(r.level));
  if (colour) out += RESET;
  out += ' ';
  if (colour) out += DIM;
  out += r.target;
  out += ':';
  if (colour) out += RESET;
  out += ' ';
  std::string marker;
  out += proto::clean_for_log(bounded(r.message, marker));
  out += marker;
  for (const Field& f : r.fields) {
    out += ' ';
    out += proto::clean_for_log(f.name);
    out += '=';
    std::string value(bounded(f.value, marker));
    value += marker;
    out += field_value(value);
  }
  out += '\n';
  return out;
}

void write(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields) {
  const auto s = sink();
  if (!s->filter.allows(level, target)) return;
  const std::string line =
      format_record({std::chrono::system_clock::now(), level, target, message, fields}, s->colour);
  std::lock_guard lock(write_mutex);
  write_all(s->fd, line);
}

}  // namespace lab::log

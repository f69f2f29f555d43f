#include "commands/state_report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "commands/commands.hpp"
#include "common/log.hpp"
#include "protocol/utf8.hpp"

namespace ostrel {
namespace {

namespace proto = lab::proto;

constexpr std::string_view kSystemTarget = "ostrel::system";

// Plain reads: /proc files have no size to go by, and a folder or a broken
// file must give "unreadable", never an exception.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<std::uint64_t> parse_u64(std::string_view word) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return v;
}

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

std::vector<std::string_view> split_ws(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<std::string> env_value(const PcControl& control, const std::string& name) {
  if (control.sources.env) return control.sources.env(name);
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

bool admin_from_file(const std::filesystem::path& group_file, const std::string& user) {
  auto text = read_text(group_file);
  return text && is_admin_in_groups(*text, user);
}

}  // namespace

std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat) {
  const auto w = split_ws(first_line(proc_stat));
  // cpu user nice system idle [iowait irq softirq steal guest guest_nice]
  if (w.size() < 5 || w[0] != "cpu") return std::nullopt;
  std::uint64_t values[10] = {};
  const std::size_t n = std::min<std::size_t>(w.size() - 1, 10);
  for (std::size_t i = 0; i < n; ++i) {
    auto v = parse_u64(w[i + 1]);
    if (!v) return std::nullopt;
    values[i] = *v;
  }
  CpuTimes t;
  t.idle = values[3] + values[4];
  for (std::size_t i = 0; i < 8; ++i) t.total += values[i];
  return t;
}

float cpu_usage(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total) return 0.0f;
  const std::uint64_t total = after.total - before.total;
  const std::uint64_t idle = after.idle >= before.idle ? after.idle - before.idle : 0;
  if (idle >= total) return 0.0f;
  return static_cast<float>(static_cast<double>(total - idle) * 100.0 / static_cast<double>(total));
}

std::optional<MemoryFigures> parse_meminfo(std::string_view meminfo) {
  std::optional<std::uint64_t> total, available;
  while (!meminfo.empty()) {
    const auto nl = meminfo.find('\n');
    const auto w = split_ws(meminfo.substr(0, nl));
    if (w.size() >= 2) {
      // Values are in kB, whatever the unit column says.
      auto kb = parse_u64(w[1]);
      if (kb && *kb <= UINT64_MAX / 1024) {
        if (w[0] == "MemTotal:") total = *kb * 1024;
        if (w[0] == "MemAvailable:") available = *kb * 1024;
      }
    }
    if (nl == std::string_view::npos) break;
    meminfo.remove_prefix(nl + 1);
  }
  if (!total || !available) return std::nullopt;
  return MemoryFigures{*total, *available};
}

lab::Result<SystemStats, std::string> SystemStats::open() { return open(Paths()); }

lab::Result<SystemStats, std::string> SystemStats::open(Paths paths) {
  auto stat = read_text(paths.stat);
  if (!stat) return lab::fail(fmt::format("cannot read {}", paths.stat.string()));
  auto cpu = parse_cpu_times(*stat);
  if (!cpu) return lab::fail(fmt::format("cannot understand {}", paths.stat.string()));
  return SystemStats(std::move(paths), *cpu);
}

SystemStats::Reading SystemStats::refresh() {
  Reading r;
  if (auto stat = read_text(paths_.stat)) {
    if (auto now = parse_cpu_times(*stat)) {
      r.cpu_percent = cpu_usage(last_, *now);
      last_ = *now;
    }
  }
  if (auto mem = read_text(paths_.meminfo)) {
    if (auto figures = parse_meminfo(*mem)) r.memory = *figures;
  }
  return r;
}

bool is_admin_in_groups(std::string_view group_file, std::string_view user) {
  while (!group_file.empty()) {
    const auto nl = group_file.find('\n');
    std::string_view line = group_file.substr(0, nl);
    // name:password:gid:members
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
      const auto colon = line.find(':', start);
      fields.push_back(line.substr(start, colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (fields.size() >= 4 && (fields[0] == "wheel" || fields[0] == "sudo")) {
      std::string_view members = fields[3];
      for (std::size_t start = 0;;) {
        const auto comma = members.find(',', start);
        if (lab::proto::trim_unicode_ws(members.substr(start, comma - start)) == user) return true;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
    if (nl == std::string_view::npos) break;
    group_file.remove_prefix(nl + 1);
  }
  return false;
}

std::optional<LoginSession> current_login_session(PcControl& control) {
  const auto now = control.now_monotonic();
  if (control.login_cache && now - control.login_cache->taken <= LOGIN_CACHE_AGE) {
    return control.login_cache->session;
  }
  auto sessions = list_login_sessions(control.sources.programs.loginctl);
  std::optional<LoginSession> first;
  if (!sessions.empty()) first = std::move(sessions.front());
  control.login_cache = LoginCache{first, now};
  return first;
}

std::optional<std::string> signed_in_user(PcControl& control) {
  if (auto session = current_login_session(control)) return session->user;
  if (control.state) {
    for (const AppInfo& app : control.state->list_apps()) {
      if (app.user) return app.user;
    }
  }
  auto name = env_value(control, "USER");
  if (!name) name = env_value(control, "USERNAME");
  if (!name || name->empty() || *name == "root") return std::nullopt;
  return name;
}

proto::AgentMessage build_state_report(PcControl& control) {
  proto::StateReport report;

  if (control.stats) {
    const auto r = control.stats->refresh();
    report.cpu_percent = r.cpu_percent;
    const std::uint64_t used = r.memory.total_bytes >= r.memory.available_bytes
                                   ? r.memory.total_bytes - r.memory.available_bytes
                                   : 0;
    report.mem_total_mb = static_cast<std::uint32_t>(r.memory.total_bytes >> 20);
    report.mem_used_mb = static_cast<std::uint32_t>(used >> 20);
  }

  if (control.pending_power && control.pending_power->task &&
      control.pending_power->task->finished()) {
    control.pending_power.reset();
    if (control.state)
      control.state->change_status([](proto::SessionStatus& s) { s.power.reset(); });
  }

  report.user = signed_in_user(control);
  std::optional<std::uint32_t> uid;
  if (auto session = current_login_session(control)) uid = session->uid;

  if (control.state) {
    StateLock held = control.state->lock();
    if (held->active_app) report.app = held->active_app->name;
    report.locked = held->status.locked;
    for (const auto& [id, app] : held->apps) {
      const bool same_user = !uid || app.info.uid == *uid;
      if (same_user) report.student_app = true;
      if (same_user && app.info.control) report.can_control = true;
    }
  }

  if (control.pending_power) {
    const auto now = control.now_monotonic();
    const auto left = control.pending_power->deadline - now;
    std::uint32_t ms_left = 0;
    if (left.count() > 0) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      ms_left = static_cast<std::uint32_t>(std::min<std::int64_t>(ms, UINT32_MAX));
    }
    report.power = proto::PowerCountdown{control.pending_power->op, ms_left};
  }

  report.blocked = control.blocked;
  report.internet_off = control.internet_off;

  if (report.user) {
    if (control.admin_check.user != report.user) {
      const bool admin = admin_from_file(control.sources.group_file, *report.user);
      if (admin) {
        lab::log::warn(kSystemTarget, {{"user", *report.user}},
                       "the student signed in is an administrator: they could switch Pelgra Lab "
                       "off");
      }
      control.admin_check = AdminCheck{report.user, admin};
    }
    report.user_admin = control.admin_check.admin;
  }

  return proto::agent_msg::State{std::move(report)};
}

}  // namespace ostrel

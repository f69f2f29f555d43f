#include "service/report.hpp"

#include "system/text_lines.hpp"

#include "common/process.hpp"
#include "protocol/utf8.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace ostrel {
namespace {

constexpr std::string_view kLockMarker = "lock screen left: ";

void log_section(std::string& r, std::string_view title,
                 const lab::Result<std::string, std::string>& journal) {
  r += fmt::format("\n{} (today, last {} lines)\n", title, "400");
  if (!journal) {
    r += fmt::format("  {}\n", journal.error());
  } else if (journal->empty() || *journal == "-- No entries --") {
    r += "  nothing today (not run with sudo?)\n";
  } else {
    r += *journal;
    r += '\n';
  }
}

}  // namespace

std::optional<std::string> parse_process_line(std::string_view line, pid_t own_pid) {
  const auto w = split_words(line);
  if (w.size() != 6) return std::nullopt;
  std::string_view pid_word = w[0];
  if (pid_word.starts_with('+')) pid_word.remove_prefix(1);
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(pid_word.data(), pid_word.data() + pid_word.size(), pid);
  if (pid_word.empty() || ec != std::errc() || end != pid_word.data() + pid_word.size()) {
    return std::nullopt;
  }
  if (static_cast<pid_t>(pid) == own_pid) return std::nullopt;
  double kib = 0;
  auto [mend, mec] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), kib);
  if (mec != std::errc() || mend != w[1].data() + w[1].size()) return std::nullopt;
  return fmt::format("{:<12} {:<12} pid {:<7} {:>6.1f} MB  {:>5} % CPU  running {}", w[4], w[5],
                     w[0], kib / 1024.0, w[2], w[3]);
}

std::vector<std::pair<std::string, std::size_t>> lock_screen_reasons(std::string_view journal) {
  std::vector<std::pair<std::string, std::size_t>> out;
  for_each_line(journal, [&](std::string_view line) {
    const auto at = line.find(kLockMarker);
    if (at == std::string_view::npos) return;
    std::string_view reason = line.substr(at + kLockMarker.size());
    reason = lab::proto::trim_unicode_ws(reason.substr(0, reason.find(';')));
    for (auto& [text, count] : out) {
      if (text == reason) {
        ++count;
        return;
      }
    }
    out.emplace_back(std::string(reason), 1);
  });
  return out;
}

lab::Result<std::string, std::string> journal_today(const std::optional<std::string>& path,
                                                    const std::vector<std::string>& args) {
  std::vector<std::string> all = args;
  for (const char* a : {"--since", "today", "--no-pager", "-o", "short-iso", "-n", "400"}) {
    all.emplace_back(a);
  }
  const auto located = locate_program(path, "journalctl");
  if (!located)
    return lab::fail(
        fmt::format("journalctl not available ({})", std::system_category().message(ENOENT)));
  auto out = lab::process::run({located->string(), all, std::nullopt});
  if (!out) return lab::fail(fmt::format("journalctl not available ({})", out.error().message));
  std::string text(lab::proto::trim_unicode_ws(out->out));
  if (!out->success() && text.empty()) {
    return lab::fail(fmt::format("journalctl failed: {}", lab::proto::trim_unicode_ws(out->err)));
  }
  return text;
}

std::string build_report(const std::string& doctor, const DoctorSources& sources, pid_t own_pid) {
  std::string r = doctor;
  r += "\nResources (test 20: together under 80 MB and 3 % CPU when idle)\n";
  const auto ps = command_output(
      sources.path, "ps", {"-o", "pid=,rss=,pcpu=,etime=,comm=,user:32=", "-C", "ostreld,pupilo"});
  bool any = false;
  if (ps) {
    for_each_line(*ps, [&](std::string_view line) {
      if (auto text = parse_process_line(line, own_pid)) {
        r += fmt::format("  {}\n", *text);
        any = true;
      }
    });
  }
  if (!any) r += "  neither ostreld nor pupilo is running\n";

  r += "\nLock screen (test 8: times a student got away from it today)\n";
  const auto app_log = journal_today(sources.path, {"_COMM=pupilo"});
  if (!app_log) {
    r += fmt::format("  {}\n", app_log.error());
  } else {
    const auto reasons = lock_screen_reasons(*app_log);
    for (const auto& [reason, count] : reasons) r += fmt::format("  {:>4} x {}\n", count, reason);
    if (reasons.empty()) r += "  never left\n";
    r += "  (only what the app can see: a text console or a second desktop may not show)\n";
  }
  const auto agent_log = journal_today(sources.path, {"-u", "pelgra-ostrel"});
  log_section(r, "Agent log", agent_log);
  log_section(r, "Student app log", app_log);
  r += "\nSend this whole file to the Pelgra Lab team with the filled-in test sheet.\n";
  return r;
}

}  // namespace ostrel

#pragma once
// `ostreld report`: the doctor's check, the agent's and the student app's
// resources, how often the lock screen was left today, and today's logs of
// both, as one text for the lab's test sheet.

#include "service/doctor.hpp"

#include "protocol/result.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel {

// One line of `ps -o pid=,rss=,pcpu=,etime=,comm=,user:32=` as the report
// shows it; none for a line that is not six words, a bad pid or memory
// figure, or the report's own process.
std::optional<std::string> parse_process_line(std::string_view line, pid_t own_pid);

// The lock-screen reasons of a journal text in order of first appearance,
// with how often each occurs.
std::vector<std::pair<std::string, std::size_t>> lock_screen_reasons(std::string_view journal);

// Today's journal lines selected by `args`, trimmed, or a failure text.
lab::Result<std::string, std::string> journal_today(const std::optional<std::string>& path,
                                                    const std::vector<std::string>& args);

// The whole report; `doctor` is run_doctor's text.
std::string build_report(const std::string& doctor, const DoctorSources& sources, pid_t own_pid);

}  // namespace ostrel

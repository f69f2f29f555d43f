#pragma once
// `ostreld doctor`: a read-only check of this PC for the lab's staff, and the
// small helpers that run programs and read files for it and for `report`.
// Nothing here fails: whatever cannot be found becomes a fixed text.

#include "service/settings.hpp"

#include "protocol/result.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

inline constexpr const char* POLKIT_RULE_FILE = "/usr/share/polkit-1/rules.d/50-pelgra-lab.rules";
inline constexpr const char* DOCTOR_CLOSING =
    "\nCopy all of this into the test sheet, or send it to the Pelgra Lab team.\n";
inline constexpr std::chrono::seconds DOCTOR_BROWSE_TIME{3};

// A hub that answered the browse: its name and "ip:port" addresses.
struct LanHub {
  std::string name;
  std::vector<std::string> addresses;
};

// Where the doctor looks; the defaults are the real system. Programs are
// looked up on `path` (the PATH variable's value) and run by that full path.
struct DoctorSources {
  std::filesystem::path root = "/";  // /sys, /proc/cpuinfo, /etc, the polkit rule below it
  std::optional<std::string> path;   // none: no PATH
  std::string host_name;
  std::optional<std::string> kernel_release;  // none: uname failed
  std::size_t threads = 0;
  // The hubs found on the LAN in the browse time, or why the browse could not start.
  std::function<lab::Result<std::vector<LanHub>, std::string>()> browse;
};

// The real system's sources, with PATH from the environment.
DoctorSources system_doctor_sources();

// "  " + label padded to 16 + value; a label of 16 or more gets one space.
std::string check_line(std::string_view label, std::string_view value);

// Runs `program` (looked up on `path`) with `args`, input closed; its standard
// output decoded and trimmed whatever its exit status; none when it could not
// be started or waited for.
std::optional<std::string> command_output(const std::optional<std::string>& path,
                                          const std::string& program,
                                          const std::vector<std::string>& args);

// The rest of the first line whose trimmed form begins with `prefix`, trimmed.
std::optional<std::string> line_value(std::string_view text, std::string_view prefix);

// Whether `name` joined to one of PATH's parts exists (an empty part is the
// current folder).
bool find_in_path(const std::optional<std::string>& path, std::string_view name);

// The full path `find_in_path` found, or none.
std::optional<std::filesystem::path> locate_program(const std::optional<std::string>& path,
                                                    std::string_view name);

// Whether a process of exactly this name runs. Reads /proc/<pid>/comm and
// the executable's name from cmdline, so names longer than the kernel's 15
// characters of comm match too.
bool process_running(const std::filesystem::path& proc, std::string_view name);

// The file's text trimmed, or none when it cannot be read as UTF-8.
std::optional<std::string> read_trimmed(const std::filesystem::path& dir, std::string_view name);

// One text per graphics card of the drm folder: "Intel 0x46a6 (i915)"; none
// when the folder cannot be read.
std::optional<std::vector<std::string>> list_gpus(const std::filesystem::path& drm);

// The members of wheel and sudo, in file order; a user in both twice.
std::vector<std::string> group_members(std::string_view group_text);

// The "Hardware encode" value from vainfo's output.
std::string hardware_encode_text(std::string_view vainfo_output);

// The "Wake-on-LAN" value from ethtool's output (none: ethtool could not run).
std::string wake_on_lan_text(const std::optional<std::string>& ethtool_output,
                             std::string_view card);

// The whole report, without the closing text.
std::string run_doctor(const Settings& settings, const DoctorSources& sources);

}  // namespace ostrel

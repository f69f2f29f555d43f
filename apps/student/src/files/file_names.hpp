#pragma once
// Rules for the names of files from the teacher: which announced names are
// refused, how a name is made safe for the Documents folder, how duplicates
// are numbered, and which saved files the app may open.

#include <cstddef>
#include <string>
#include <string_view>

namespace pupilo {

// Most characters an announced name may have.
inline constexpr std::size_t MAX_OFFERED_NAME_CHARS = 120;
// Longest file name the file systems take, in bytes.
inline constexpr std::size_t MAX_NAME_BYTES = 255;
// Highest number tried for a taken name: "report (999).pdf".
inline constexpr int MAX_NAME_ATTEMPT = 999;

// The refusal of a whole share for one bad name.
inline constexpr std::string_view NAME_NOT_ALLOWED =
    "A file name is not allowed. Rename the file and try again.";

// An announced name is refused when it is blank, longer than 120 characters,
// holds "/", "\" or a control character, or is "." or "..".
bool offered_name_allowed(std::string_view name);

// True when the last character is "." or " ".
bool has_trailing_dot_or_space(std::string_view text);

// The announced name made safe: trimmed, characters other systems refuse
// replaced by "_", trailing dots and spaces dropped, "file" when nothing is
// left, and "_" in front of a reserved device name (con.txt -> _con.txt).
std::string clean_file_name(std::string_view name);

// The name split at its last "." when that is not its first character:
// "report.pdf" -> {"report", ".pdf"}; ".bashrc" -> {".bashrc", ""}.
struct NameParts {
  std::string stem;
  std::string extension;
};
NameParts split_file_name(std::string_view name);

// Attempt 1 is the name itself, attempt n is "stem (n)ext". The stem (and, if
// it must, the extension) is cut on a character boundary so the result fits
// in MAX_NAME_BYTES: a long Khmer name is still saved, only shorter.
std::string candidate_file_name(const NameParts& parts, int attempt);

// The saved name may be opened from the app: no ":", no trailing dot or
// space, a "." after the first character and a known document, picture,
// sound or video extension (any ASCII case).
bool file_opens(std::string_view name);

}  // namespace pupilo

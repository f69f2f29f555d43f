#pragma once
// Where files from the teacher go: the student's Documents folder, as the XDG
// user-directories file names it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pupilo {

// The home folder: HOME when set and not empty, else the account's home from
// the password database; none when neither gives one.
std::optional<std::filesystem::path> home_folder();

// The DOCUMENTS entry of a user-dirs.dirs text: "$HOME/..." (relative to
// `home`; not taken without one) or an absolute path in double quotes.
// Later lines win, as in a shell; an entry of another form is not taken.
std::optional<std::filesystem::path> documents_from_user_dirs(
    std::string_view text, const std::optional<std::filesystem::path>& home);

// The Documents folder from "user-dirs.dirs" in the XDG configuration folder
// (XDG_CONFIG_HOME when absolute, else ~/.config); the home folder when the
// file gives none; none when there is no home folder either.
std::optional<std::filesystem::path> documents_folder();
// The same from its inputs: the home folder (none when the account has none) and the
// value of XDG_CONFIG_HOME (null when unset).
std::optional<std::filesystem::path> documents_folder_from(
    const std::optional<std::filesystem::path>& home, const char* xdg_config_home);

}  // namespace pupilo

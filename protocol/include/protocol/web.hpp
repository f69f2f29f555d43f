#pragma once
// The check of the teacher's list of websites to block.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/result.hpp"

namespace lab::proto {

// Most websites one list may block.
inline constexpr std::size_t MAX_BLOCKED_SITES = 50;

// The normal form of one entry: trimmed, ASCII lower case, without scheme,
// path, user, port, trailing dots, a leading "*." or "www."; none when what
// is left is not a host name of at least two labels.
std::optional<std::string> normal_site(std::string_view entry);

// Accepts a list only when it has at most MAX_BLOCKED_SITES entries and every
// entry already is its own normal form, each once. The empty list blocks
// nothing and is accepted. The error is a sentence for the teacher.
Result<void, std::string> normalize_sites(std::span<const std::string> sites);

// Longest website address the teacher may send to be opened, in bytes.
inline constexpr std::size_t MAX_URL_BYTES = 2048;

// The check of a website address sent to be opened: at most MAX_URL_BYTES,
// http:// or https:// (any case) with something after it that is not a
// path, and no white space anywhere. Gives the address trimmed of white space
// at both ends, letters as sent.
Result<std::string_view, std::string> check_website_address(std::string_view url);

}  // namespace lab::proto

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

}  // namespace lab::proto

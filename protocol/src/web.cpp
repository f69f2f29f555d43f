#include "protocol/web.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "protocol/utf8.hpp"

namespace lab::proto {
namespace {

// Any well-known public site serves as the example in the refusal.
constexpr std::string_view REFUSAL = "Enter website names such as wikipedia.org.";

void remove_prefix_if(std::string_view& s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
}

void cut_at_first_of(std::string_view& s, std::string_view chars) {
  const auto at = s.find_first_of(chars);
  if (at != std::string_view::npos) s = s.substr(0, at);
}

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t labels = 0;
  std::string_view last;
  std::string_view rest = host;
  while (true) {
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (!valid_label(label)) return false;
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels < 2) return false;
  // An all-digit last label would make an IPv4 address pass as a name.
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> normal_site(std::string_view entry) {
  std::string lowered(trim_unicode_ws(entry));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view s = lowered;
  remove_prefix_if(s, "https://");
  remove_prefix_if(s, "http://");
  cut_at_first_of(s, "/?#");
  if (const auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  cut_at_first_of(s, ":");
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  if (s.size() > 1) {
    remove_prefix_if(s, "*.");
    if (s.size() >= 4) remove_prefix_if(s, "www.");
  }
  if (!valid_host(s)) return std::nullopt;
  return std::string(s);
}

Result<void, std::string> normalize_sites(std::span<const std::string> sites) {
  if (sites.size() > MAX_BLOCKED_SITES)
    return fail(std::string("Block at most 50 websites at once."));
  for (std::size_t i = 0; i < sites.size(); ++i) {
    const auto normal = normal_site(sites[i]);
    if (!normal || *normal != sites[i]) return fail(std::string(REFUSAL));
    if (std::find(sites.begin(), sites.begin() + static_cast<std::ptrdiff_t>(i), sites[i]) !=
        sites.begin() + static_cast<std::ptrdiff_t>(i)) {
      return fail(std::string(REFUSAL));
    }
  }
  return {};
}

Result<std::string_view, std::string> check_website_address(std::string_view url) {
  if (url.size() > MAX_URL_BYTES) {
    return fail(fmt::format("URL is longer than {} characters", MAX_URL_BYTES));
  }
  const std::string_view trimmed = trim_unicode_ws(url);
  std::string lower(trimmed);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view rest;
  if (lower.starts_with("https://")) {
    rest = std::string_view(lower).substr(8);
  } else if (lower.starts_with("http://")) {
    rest = std::string_view(lower).substr(7);
  } else {
    return fail(std::string("only http:// and https:// websites can be opened"));
  }
  if (rest.empty() || rest.front() == '/' || contains_unicode_ws(url)) {
    return fail(std::string("website address is not valid"));
  }
  return trimmed;
}

}  // namespace lab::proto

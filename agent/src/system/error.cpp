#include "system/error.hpp"

#include "protocol/utf8.hpp"

#include <fmt/core.h>

#include <system_error>

namespace ostrel {

Error Error::from_errno(int err) { return Error(std::system_category().message(err)); }

Error Error::context(std::string message) && {
  Error outer(std::move(message));
  outer.causes_.reserve(causes_.size() + 1);
  outer.causes_.push_back(std::move(message_));
  for (auto& c : causes_) outer.causes_.push_back(std::move(c));
  return outer;
}

namespace {

// The message's own line breaks stay (some errors list choices, one a line); every line
// is cleaned on its own, so no other control character reaches the terminal.
std::string clean_lines(std::string_view text) {
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    out += lab::proto::clean_for_log(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

}  // namespace

std::string error_report(const Error& error) {
  using lab::proto::clean_for_log;
  std::string out = fmt::format("Error: {}\n", clean_lines(error.message()));
  const auto& causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += fmt::format("    {}\n", clean_for_log(causes[0]));
  } else {
    for (std::size_t i = 0; i < causes.size(); ++i) {
      out += fmt::format("{:>5}: {}\n", i, clean_for_log(causes[i]));
    }
  }
  return out;
}

std::string error_chain(const Error& error) {
  std::string out = error.message();
  for (const auto& cause : error.causes()) {
    out += ": ";
    out += cause;
  }
  return out;
}

}  // namespace ostrel

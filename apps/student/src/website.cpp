#include "website.hpp"

#include <fmt/core.h>

#include "protocol/utf8.hpp"
#include "text_rules.hpp"

namespace pupilo {

lab::Result<std::string, std::string> check_website_url(std::string_view url) {
  if (url.size() > MAX_URL_LEN) {
    return lab::fail(fmt::format("URL is longer than {} characters", MAX_URL_LEN));
  }
  const std::string_view trimmed = lab::proto::trim_unicode_ws(url);
  const std::string lower = ascii_lowercase(trimmed);
  std::string_view rest;
  if (lower.starts_with("https://")) {
    rest = std::string_view(lower).substr(8);
  } else if (lower.starts_with("http://")) {
    rest = std::string_view(lower).substr(7);
  } else {
    return lab::fail(std::string("only http:// and https:// websites can be opened"));
  }
  if (rest.empty() || rest.front() == '/') {
    return lab::fail(std::string("website address is not valid"));
  }
  // xdg-open gets exactly the text checked here: white space or a control
  // character (a NUL above all) could make it read something else.
  if (contains_unicode_ws(url) || contains_control_char(url)) {
    return lab::fail(std::string("website address is not valid"));
  }
  return std::string(trimmed);
}

}  // namespace pupilo

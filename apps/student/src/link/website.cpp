#include "link/website.hpp"

#include <fmt/core.h>

#include "core/text_rules.hpp"
#include "protocol/web.hpp"

namespace pupilo {

lab::Result<std::string, std::string> check_website_url(std::string_view url) {
  auto checked = lab::proto::check_website_address(url);
  if (!checked) return lab::fail(std::move(checked).error());
  // xdg-open gets exactly the text checked here: a control character (a NUL
  // above all) could make it read something else.
  if (contains_control_char(url)) {
    return lab::fail(std::string("website address is not valid"));
  }
  return std::string(*checked);
}

}  // namespace pupilo

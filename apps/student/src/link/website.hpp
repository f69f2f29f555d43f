#pragma once
// Websites the teacher sends: which addresses the app hands to xdg-open.

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/result.hpp"

namespace pupilo {

// The address to hand to xdg-open (trimmed, its letters as received), or the
// refusal text. Only http:// and https:// addresses with a host part pass;
// white space or a control character anywhere refuses the address.
lab::Result<std::string, std::string> check_website_url(std::string_view url);

}  // namespace pupilo

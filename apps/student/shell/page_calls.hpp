#pragma once
// GTK-free rules the shell applies to the page's calls and to what it hands the page.

#include <string>
#include <string_view>

namespace pupilo::shell {

// The origin the embedded page is served from (custom scheme "lab").
inline constexpr std::string_view kAppOrigin = "lab://localhost";

// The address is a page of the app's own origin.
bool is_app_uri(std::string_view uri);

// JSON string literal of a text (also valid JavaScript): quotes, backslashes, control
// characters and the two JavaScript line terminators escaped.
std::string json_quote(std::string_view text);

// Event names: letters, digits and "-", "/", ":", "_", 1 to 256 characters.
bool valid_event_name(std::string_view name);

}  // namespace pupilo::shell

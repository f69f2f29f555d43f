#pragma once
// The page-side bridge (bridge.js), compiled in at build time together with its policy
// hash, so the script injected and the hash in the page's policy cannot drift apart.

#include <string_view>

namespace pupilo::shell {

std::string_view bridge_script();
std::string_view bridge_script_hash();  // "'sha256-<base64>'"

}  // namespace pupilo::shell

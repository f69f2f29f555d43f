#pragma once
// How a request of a window's page is answered from the embedded front end: the path
// rules, the fallbacks to the page document, the media types and the policy header.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/result.hpp"
#include "ui/app/app_config.hpp"
#include "ui/app/web_assets.hpp"

namespace pupilo::shell {

// Decodes %XX escapes; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

// The first key looked up for a request path: one trailing "/" dropped, escapes decoded,
// a leading "/" added; the empty path is "/index.html".
std::string request_key(std::string_view raw_path);

struct AssetLookup {
  const AssetEntry* entry = nullptr;  // nullptr: not even "/index.html" exists
  std::string key;                    // the key that was found (or the last one tried)
  std::vector<std::string> tried;     // every key looked up, in order
};

// The key, then key + ".html", key + "/index.html" and "/index.html".
AssetLookup lookup_request(const WebAssets& assets, std::string_view raw_path);

// The media type sent with a key, from its extension.
std::string_view media_type_for(std::string_view key);

struct ServedAsset {
  std::string key;
  std::string media_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The whole answer to one request; the error is the text the request fails with.
lab::Result<ServedAsset> serve_request(const AppContext& context, std::string_view raw_path);

}  // namespace pupilo::shell

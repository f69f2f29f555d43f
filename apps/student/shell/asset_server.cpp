#include "shell/asset_server.hpp"

#include <array>

#include "common/log.hpp"
#include "protocol/utf8.hpp"

namespace pupilo::shell {

namespace {

constexpr std::string_view kTarget = "pupilo_lib::assets";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string request_key(std::string_view raw_path) {
  if (raw_path.ends_with('/')) raw_path.remove_suffix(1);
  std::string key = percent_decode(raw_path);
  if (key.empty()) return "/index.html";
  if (!key.starts_with('/')) key.insert(key.begin(), '/');
  return key;
}

AssetLookup lookup_request(const WebAssets& assets, std::string_view raw_path) {
  AssetLookup out;
  std::string key = request_key(raw_path);
  const std::array<std::string, 4> chain = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& k : chain) {
    out.tried.push_back(k);
    out.key = k;
    out.entry = find_asset(assets, k);
    if (out.entry != nullptr) break;
  }
  return out;
}

std::string_view media_type_for(std::string_view key) {
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".svg", "image/svg+xml"},     {".woff2", "font/woff2"},
      {".woff", "font/woff"},        {".ttf", "font/ttf"},          {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},       {".webp", "image/webp"},
      {".ico", "image/x-icon"},      {".json", "application/json"}, {".txt", "text/plain"},
      {".wasm", "application/wasm"}, {".map", "application/json"},
  };
  auto slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  for (const auto& row : kTypes) {
    if (name.size() > row.ext.size() && name.ends_with(row.ext)) return row.type;
  }
  return "application/octet-stream";
}

lab::Result<ServedAsset> serve_request(const AppContext& context, std::string_view raw_path) {
  AssetLookup found = lookup_request(*context.assets, raw_path);
  for (std::size_t i = 1; i < found.tried.size(); ++i) {
    lab::log::debug(kTarget, "asset {} not found, trying {}",
                    lab::proto::clean_for_log(found.tried[i - 1]),
                    lab::proto::clean_for_log(found.tried[i]));
  }
  if (found.entry == nullptr) return lab::fail("asset not found: " + found.key);
  auto body = decompress_asset(*found.entry);
  if (!body) return lab::fail(std::move(body).error());
  ServedAsset out;
  out.key = found.key;
  out.media_type = std::string(media_type_for(found.key));
  out.body = std::move(*body);
  if (out.media_type == "text/html") {
    auto hashes = policy_hashes_for(*context.assets, found.key);
    out.headers.emplace_back("Content-Security-Policy",
                             document_policy(context.config.security_policy, hashes));
  }
  return out;
}

}  // namespace pupilo::shell

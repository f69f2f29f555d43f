#pragma once
// The front end compiled into the program: every file of the built front-end folder,
// Brotli-compressed, with the script hashes that go into the page's security policy.
// The tables are generated at build time by tools/embed_assets.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.hpp"

namespace pupilo {

struct AssetEntry {
  std::string_view path;      // "/assets/index-ab12.js": leading "/", no escapes
  const std::uint8_t* data;   // one complete Brotli stream
  std::size_t size;           // compressed size
  std::size_t original_size;  // size of the file it was made from
};

enum class PolicyHashKind { Script, Style };

struct PolicyHash {
  PolicyHashKind kind;
  std::string_view source;  // "'sha256-<base64>'", 53 characters
};

struct PagePolicyHashes {
  std::string_view path;
  std::span<const PolicyHash> hashes;
};

struct WebAssets {
  std::span<const AssetEntry> asset_map;                 // sorted by path
  std::span<const PolicyHash> policy_hashes;             // for every HTML document
  std::span<const PagePolicyHashes> page_policy_hashes;  // sorted by path
};

// The table of the front end the program was built with.
const WebAssets& web_assets();

// Exact, case-sensitive match of the whole path; nullptr when there is none.
const AssetEntry* find_asset(const WebAssets& assets, std::string_view path);

// The policy hashes of every document followed by those of the document at `path`.
std::vector<PolicyHash> policy_hashes_for(const WebAssets& assets, std::string_view path);

// Decodes one entry whole. Fails only for a damaged stream.
lab::Result<std::string> decompress_asset(const AssetEntry& entry);

}  // namespace pupilo

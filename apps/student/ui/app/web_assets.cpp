#include "ui/app/web_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace pupilo {

const AssetEntry* find_asset(const WebAssets& assets, std::string_view path) {
  auto it = std::lower_bound(assets.asset_map.begin(), assets.asset_map.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == assets.asset_map.end() || it->path != path) return nullptr;
  return &*it;
}

std::vector<PolicyHash> policy_hashes_for(const WebAssets& assets, std::string_view path) {
  std::vector<PolicyHash> out(assets.policy_hashes.begin(), assets.policy_hashes.end());
  auto& pages = assets.page_policy_hashes;
  auto it =
      std::lower_bound(pages.begin(), pages.end(), path,
                       [](const PagePolicyHashes& e, std::string_view p) { return e.path < p; });
  if (it != pages.end() && it->path == path)
    out.insert(out.end(), it->hashes.begin(), it->hashes.end());
  return out;
}

lab::Result<std::string> decompress_asset(const AssetEntry& entry) {
  std::string out;
  out.resize(entry.original_size);
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return lab::fail(std::string("out of memory"));
  std::size_t avail_in = entry.size;
  const std::uint8_t* next_in = entry.data;
  std::size_t avail_out = out.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  BrotliDecoderResult r =
      BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
  // A stream that wants more room than the recorded size is damaged as well.
  bool whole = r == BROTLI_DECODER_RESULT_SUCCESS && avail_out == 0 && avail_in == 0;
  if (entry.original_size == 0) whole = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  BrotliDecoderDestroyInstance(st);
  if (!whole) return lab::fail("asset " + std::string(entry.path) + " does not decode");
  return out;
}

}  // namespace pupilo

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "shell/asset_server.hpp"
#include "shell/bridge_script.hpp"
#include "ui/app/app_config.hpp"
#include "ui/app/web_assets.hpp"

namespace pupilo {
const WebAssets& fixture_web_assets();
}

namespace pupilo::shell {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

AppContext fixture_context() {
  auto ctx = build_context(fixture_web_assets());
  EXPECT_TRUE(ctx.ok());
  return std::move(*ctx);
}

// Every file of the folder is in the table, and decodes to exactly its bytes.
void expect_table_matches_folder(const WebAssets& assets, const fs::path& dist) {
  std::set<std::string> keys;
  for (const auto& e : assets.asset_map) keys.insert(std::string(e.path));
  std::size_t files = 0;
  for (const auto& f : fs::recursive_directory_iterator(dist)) {
    if (!f.is_regular_file()) continue;
    ++files;
    std::string key = "/" + fs::relative(f.path(), dist).generic_string();
    const AssetEntry* e = find_asset(assets, key);
    ASSERT_NE(e, nullptr) << key;
    auto body = decompress_asset(*e);
    ASSERT_TRUE(body.ok()) << key;
    EXPECT_EQ(*body, read_file(f.path())) << key;
  }
  EXPECT_EQ(files, assets.asset_map.size());
}

TEST(WebAssets, TablesDecodeToTheBuiltFiles) {
  expect_table_matches_folder(fixture_web_assets(), PUPILO_FIXTURE_DIST);
  expect_table_matches_folder(web_assets(), PUPILO_DIST);
  EXPECT_NE(find_asset(web_assets(), "/index.html"), nullptr);
}

TEST(WebAssets, DamagedEntryFailsToDecode) {
  const AssetEntry* e = find_asset(fixture_web_assets(), "/index.html");
  ASSERT_NE(e, nullptr);
  AssetEntry cut = *e;
  cut.size /= 2;
  EXPECT_FALSE(decompress_asset(cut).ok());
  AssetEntry longer = *e;
  longer.original_size += 1;
  EXPECT_FALSE(decompress_asset(longer).ok());
}

TEST(WebAssets, PolicyHashIsTheBridgeScriptsSha256) {
  std::string js = read_file(PUPILO_BRIDGE_JS);
  EXPECT_EQ(bridge_script(), js);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(js.data()), js.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  std::string expected = "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
  EXPECT_EQ(expected.size(), 53u);
  EXPECT_EQ(bridge_script_hash(), expected);
  for (const WebAssets* a : {&web_assets(), &fixture_web_assets()}) {
    ASSERT_EQ(a->policy_hashes.size(), 1u);
    EXPECT_EQ(a->policy_hashes[0].kind, PolicyHashKind::Script);
    EXPECT_EQ(a->policy_hashes[0].source, expected);
    auto index_hashes = policy_hashes_for(*a, "/index.html");
    ASSERT_EQ(index_hashes.size(), 1u);  // nothing of the document's own
    EXPECT_EQ(index_hashes[0].source, expected);
  }
}

TEST(AssetServer, RequestKeys) {
  struct Case {
    const char* raw;
    const char* key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/favicon.svg", "/favicon.svg"},
      {"/favicon.svg/", "/favicon.svg"},
      {"favicon.svg", "/favicon.svg"},
      {"/fav%69con.svg", "/favicon.svg"},
      {"/a%2Fb", "/a/b"},
      {"/100%", "/100%"},
      {"/bad%zzescape", "/bad%zzescape"},
      {"/x%4", "/x%4"},
      {"//", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_key(c.raw), c.key) << c.raw;
}

TEST(AssetServer, LookupFallbacks) {
  struct Case {
    const char* raw;
    const char* found;
    std::size_t tries;
  } cases[] = {
      {"/", "/index.html", 1},
      {"/assets/app-Fx1a2b.js", "/assets/app-Fx1a2b.js", 1},
      {"/favicon.svg/", "/favicon.svg", 1},
      {"/assets/%61pp-Fx1a2b.js", "/assets/app-Fx1a2b.js", 1},
      {"/about", "/about.html", 2},
      {"/docs", "/docs/index.html", 3},
      {"/docs/", "/docs/index.html", 3},
      // Not held: the page document, after three retries.
      {"/assets/missing-123.js", "/index.html", 4},
      // No lookup ignores case.
      {"/INDEX.HTML", "/index.html", 4},
      {"/assets/notes.txt", "/index.html", 4},
      {"/assets/Notes.TXT", "/assets/Notes.TXT", 1},
  };
  for (const auto& c : cases) {
    AssetLookup l = lookup_request(fixture_web_assets(), c.raw);
    ASSERT_NE(l.entry, nullptr) << c.raw;
    EXPECT_EQ(l.key, c.found) << c.raw;
    EXPECT_EQ(l.tried.size(), c.tries) << c.raw;
  }
  AssetLookup miss = lookup_request(fixture_web_assets(), "/INDEX.HTML");
  EXPECT_EQ(miss.tried, (std::vector<std::string>{"/INDEX.HTML", "/INDEX.HTML.html",
                                                  "/INDEX.HTML/index.html", "/index.html"}));
}

TEST(AssetServer, MediaTypes) {
  struct Case {
    const char* key;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-C9y0cSfP.js", "text/javascript"},
      {"/assets/index-CvClgUV_.css", "text/css"},
      {"/favicon.svg", "image/svg+xml"},
      {"/assets/inter-latin-opsz-normal-BwkfbSeq.woff2", "font/woff2"},
      {"/assets/Notes.TXT", "application/octet-stream"},
      {"/html", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(media_type_for(c.key), c.type) << c.key;
  // Every script of the real build goes out as a script: a module script needs it.
  for (const auto& e : web_assets().asset_map) {
    if (e.path.ends_with(".js")) {
      EXPECT_EQ(media_type_for(e.path), "text/javascript") << e.path;
    }
  }
}

TEST(AssetServer, HtmlCarriesThePolicyOtherFilesNoHeaders) {
  AppContext ctx = fixture_context();
  auto page = serve_request(ctx, "/");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_EQ(page->media_type, "text/html");
  EXPECT_EQ(page->body, read_file(fs::path(PUPILO_FIXTURE_DIST) / "index.html"));
  ASSERT_EQ(page->headers.size(), 1u);
  EXPECT_EQ(page->headers[0].first, "Content-Security-Policy");
  EXPECT_EQ(page->headers[0].second, ctx.config.security_policy + "; script-src 'self' " +
                                         std::string(bridge_script_hash()));

  // A missing script falls back to the page, which keeps the page's policy.
  auto fallback = serve_request(ctx, "/assets/gone.js");
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->media_type, "text/html");
  EXPECT_EQ(fallback->headers.size(), 1u);

  auto script = serve_request(ctx, "/assets/app-Fx1a2b.js");
  ASSERT_TRUE(script.ok());
  EXPECT_EQ(script->media_type, "text/javascript");
  EXPECT_TRUE(script->headers.empty());

  auto empty = serve_request(ctx, "/assets/empty.txt");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->body, "");
  EXPECT_EQ(empty->media_type, "text/plain");
}

TEST(AssetServer, NoPageDocumentIsAnError) {
  AppContext ctx = fixture_context();
  // A table without "/index.html": only its other entries.
  std::vector<AssetEntry> others;
  for (const auto& e : fixture_web_assets().asset_map) {
    if (e.path != "/index.html") others.push_back(e);
  }
  WebAssets partial{others, fixture_web_assets().policy_hashes, {}};
  ctx.assets = &partial;
  auto r = serve_request(ctx, "/nothing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "asset not found: /index.html");
}

}  // namespace
}  // namespace pupilo::shell

#include <gtest/gtest.h>

#include <string>

#include "ui/app/app_config.hpp"

namespace pupilo {
namespace {

TEST(AppConfig, IdentityAndIcons) {
  AppConfig c = app_config();
  EXPECT_EQ(c.product_name, "Pelgra Lab Student");
  EXPECT_EQ(c.main_binary_name, "pupilo");
  EXPECT_EQ(c.version, "0.1.10");
  EXPECT_EQ(c.identifier, "org.pelgra.pupilo");
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.dev_url, "http://localhost:5175/");
  EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                               "icons/128x128@2x.png", "icons/icon.icns",
                                               "icons/icon.ico"}));
}

TEST(AppConfig, PolicyIs149CharactersWithoutScriptSrc) {
  const std::string policy = app_config().security_policy;
  EXPECT_EQ(policy.size(), 149u);
  EXPECT_EQ(policy.find("script-src"), std::string::npos);
  EXPECT_TRUE(policy.starts_with(
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
      "connect-src 'self' ipc: http://"));
}

TEST(AppConfig, ContextCarriesPackageIconAssetsAndPermissions) {
  auto ctx = build_context(web_assets());
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->package.version, (SemVer{0, 1, 10, "", ""}));
  EXPECT_EQ(ctx->package.short_name, "pupilo");
  EXPECT_EQ(ctx->package.description.size(), 89u);
  EXPECT_EQ(ctx->package.authors, "");
  EXPECT_EQ(ctx->assets, &web_assets());
  EXPECT_EQ(ctx->permissions.window_globs,
            (std::vector<std::string>{"files", "hand", "lock-*", "message", "power", "present",
                                      "viewing"}));
  EXPECT_TRUE(ctx->permissions.local_pages_only);
}

TEST(AppConfig, SemVerParsing) {
  struct Case {
    const char* text;
    bool ok;
    SemVer v;
  } cases[] = {
      {"0.1.10", true, {0, 1, 10, "", ""}},
      {"1.2.3-rc.1+build5", true, {1, 2, 3, "rc.1", "build5"}},
      {"01.2.3", false, {}},
      {"1.2", false, {}},
      {"1.2.3.4", false, {}},
      {"1.2.x", false, {}},
      {"1.2.3-", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    EXPECT_EQ(v.ok(), c.ok) << c.text;
    if (c.ok && v.ok()) {
      EXPECT_EQ(*v, c.v) << c.text;
    }
  }
}

TEST(AppConfig, DefaultIconIs32x32WithTransparentCorners) {
  const RawIcon& icon = default_window_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto alpha = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 0), 0);
  EXPECT_EQ(alpha(0, 31), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  // The tile's edge midpoints are opaque blue: the logo, not an empty picture.
  const std::uint8_t* mid = &icon.rgba[std::size_t{16 * 32 + 0} * 4];
  EXPECT_EQ(mid[3], 255);
  EXPECT_GT(mid[2], 150);
  EXPECT_LT(mid[0], 80);
}

TEST(Permissions, LabelGlobs) {
  struct Case {
    const char* glob;
    const char* label;
    bool match;
  } cases[] = {
      {"lock-*", "lock-0", true}, {"lock-*", "lock-12", true}, {"lock-*", "lock-", true},
      {"lock-*", "lock", false},  {"lock-*", "lock0", false},  {"lock-*", "xlock-0", false},
      {"hand", "hand", true},     {"hand", "hand2", false},    {"hand", "Hand", false},
      {"a*b*c", "aXbYc", true},   {"a*b*c", "aXbY", false},    {"*", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_matches(c.glob, c.label), c.match) << c.glob << " " << c.label;
}

TEST(Permissions, AccessCheck) {
  auto ctx = build_context(web_assets());
  ASSERT_TRUE(ctx.ok());
  const PermissionTable& t = ctx->permissions;
  struct Case {
    const char* command;
    const char* label;
    bool local;
    bool allowed;
  } cases[] = {
      // The app's own commands: every window of a local page, whatever its label.
      {"view", "preview", true, true},
      {"drawn", "lock-3", true, true},
      {"close_window", "message", true, true},
      // Not the app's own page: nothing at all.
      {"view", "lock-0", false, false},
      {"__listen", "lock-0", false, false},
      // Built-ins: granted ones from the seven windows only.
      {"__listen", "lock-1", true, true},
      {"__unlisten", "viewing", true, true},
      {"__listen", "preview", true, false},
      {"__listen", "lock", true, false},
      {"__app_version", "power", true, true},
      {"__app_name", "files", true, true},
      // What changes a window is never granted.
      {"__window_close", "lock-0", true, false},
      {"__window_set_title", "message", true, false},
      {"__webview_set_zoom", "hand", true, false},
      {"__no_such_builtin", "hand", true, false},
  };
  for (const auto& c : cases) {
    auto r = check_call(t, c.command, c.label, c.local);
    EXPECT_EQ(r.ok(), c.allowed) << c.command << " from " << c.label
                                 << (c.local ? "" : " (remote)");
    if (!r.ok()) {
      EXPECT_NE(r.error().find(c.command), std::string::npos);
    }
  }
  EXPECT_TRUE(window_may_subscribe(t, "lock-0"));
  EXPECT_FALSE(window_may_subscribe(t, "preview"));
}

TEST(Permissions, DocumentPolicyAddsScriptSrcWithScriptHashesOnly) {
  PolicyHash hashes[] = {{PolicyHashKind::Script, "'sha256-AAA='"},
                         {PolicyHashKind::Style, "'sha256-BBB='"},
                         {PolicyHashKind::Script, "'sha256-CCC='"}};
  EXPECT_EQ(document_policy("default-src 'self'", hashes),
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-CCC='");
  EXPECT_EQ(document_policy("default-src 'self'", {}), "default-src 'self'; script-src 'self'");
}

}  // namespace
}  // namespace pupilo

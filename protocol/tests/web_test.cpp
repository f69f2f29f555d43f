#include "protocol/web.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using lab::proto::normal_site;
using lab::proto::normalize_sites;

const std::string REFUSAL = "Enter website names such as wikipedia.org.";

TEST(NormalSite, Steps) {
  struct Case {
    std::string entry;
    std::optional<std::string> normal;
  };
  const Case cases[] = {
      {"intranet.lab", "intranet.lab"},
      {"  Example.COM \t", "example.com"},
      {"\u3000example.com\u00A0", "example.com"},
      {"https://example.com/path?q=1#top", "example.com"},
      {"http://example.com", "example.com"},
      {"https://http://example.com", "example.com"},
      // Only one scheme is removed in that order; "https" alone is one label.
      {"http://https://example.com", std::nullopt},
      {"example.com?x", "example.com"},
      {"example.com#x", "example.com"},
      {"user:pw@example.com", "example.com"},
      {"a@b@example.com:8080", "example.com"},
      {"example.com/a@b", "example.com"},  // the path goes before the '@' is looked for
      {"example.com:443", "example.com"},
      {"example.com...", "example.com"},
      {"*.example.com", "example.com"},
      {"www.example.com", "example.com"},
      {"*.www.example.com", "example.com"},
      {"www.www.example.com", "www.example.com"},
      {"sub.www.example.com", "sub.www.example.com"},
      {"xn--4gb3c.com", "xn--4gb3c.com"},
      {"a-b.c0", "a-b.c0"},
      {"1.2.3.4", std::nullopt},
      {"example.123", std::nullopt},
      {"localhost", std::nullopt},
      {"www.", std::nullopt},
      {"*.", std::nullopt},
      {"...", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-bad.com", std::nullopt},
      {"bad-.com", std::nullopt},
      {"a..com", std::nullopt},
      {".example.com", std::nullopt},
      {std::string(64, 'a') + ".com", std::nullopt},
      {std::string(63, 'a') + ".com", std::string(63, 'a') + ".com"},
      {"under_score.com", std::nullopt},
      {"\u1781\u17D2\u1798\u17C2\u179A.com", std::nullopt},
      {"exa mple.com", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(normal_site(c.entry), c.normal);
  }
}

TEST(NormalSite, HostLengthLimit) {
  // 253 bytes in labels of 63: "a{63}.a{63}.a{63}.a{61}"
  const std::string l63(63, 'a');
  const std::string longest = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  ASSERT_EQ(longest.size(), 253u);
  EXPECT_EQ(normal_site(longest), longest);
  EXPECT_EQ(normal_site(longest + "b"), std::nullopt);
}

TEST(NormalizeSites, AcceptsOnlyNormalForms) {
  struct Case {
    const char* name;
    std::vector<std::string> sites;
    std::optional<std::string> error;
  };
  std::vector<std::string> fifty;
  fifty.reserve(50);
  for (int i = 0; i < 50; ++i) fifty.push_back("site" + std::to_string(i) + ".com");
  std::vector<std::string> fifty_one = fifty;
  fifty_one.push_back("site50.com");
  std::vector<std::string> fifty_one_bad(51, "NOT A SITE");

  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"intranet", {"intranet.lab"}, std::nullopt},
      {"several", {"youtube.com", "games.example.org", "a-b.c0"}, std::nullopt},
      {"fifty", fifty, std::nullopt},
      {"fifty_one", fifty_one, "Block at most 50 websites at once."},
      // The count is checked before any entry.
      {"fifty_one_bad", fifty_one_bad, "Block at most 50 websites at once."},
      {"capitals", {"Intranet.lab"}, REFUSAL},
      {"leading_www", {"www.intranet.lab"}, REFUSAL},
      {"wildcard", {"*.intranet.lab"}, REFUSAL},
      {"trailing_dot", {"intranet.lab."}, REFUSAL},
      {"scheme", {"https://intranet.lab"}, REFUSAL},
      {"path", {"intranet.lab/news"}, REFUSAL},
      {"port", {"intranet.lab:80"}, REFUSAL},
      {"space_around", {" intranet.lab"}, REFUSAL},
      {"single_label", {"intranet"}, REFUSAL},
      {"ipv4", {"10.0.0.1"}, REFUSAL},
      {"dash_first", {"-x.lab"}, REFUSAL},
      {"label_64", {std::string(64, 'a') + ".lab"}, REFUSAL},
      {"empty_label", {"intranet..lab"}, REFUSAL},
      {"empty_entry", {""}, REFUSAL},
      {"duplicate", {"intranet.lab", "news.lab", "intranet.lab"}, REFUSAL},
      {"bad_after_good", {"intranet.lab", "BAD"}, REFUSAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = normalize_sites(c.sites);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error();
    }
  }
}

}  // namespace

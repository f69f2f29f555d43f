#include "link/website.hpp"

#include <gtest/gtest.h>

#include "fake_agent.hpp"
#include "fake_xdg_open.hpp"
#include "link/link.hpp"
#include "link_harness.hpp"
#include "test_support.hpp"

namespace pupilo {
namespace {

const std::string NOT_VALID = "website address is not valid";
const std::string SCHEME = "only http:// and https:// websites can be opened";

TEST(WebsiteUrl, ChecksTheAddressBeforeXdgOpenSeesIt) {
  const std::string prefix = "https://example.org/";
  const std::string at_limit = prefix + std::string(2048 - prefix.size(), 'a');
  struct Case {
    std::string url;
    std::optional<std::string> opened;  // none: refused with `refusal`
    std::string refusal;
  };
  const Case cases[] = {
      {"https://example.org/page?q=1", "https://example.org/page?q=1", ""},
      {"http://intranet", "http://intranet", ""},
      {"HTTPS://Example.ORG/Path", "HTTPS://Example.ORG/Path", ""},
      {at_limit, at_limit, ""},
      {at_limit + "a", std::nullopt, "URL is longer than 2048 characters"},
      {"https://exa mple.org", std::nullopt, NOT_VALID},
      {" https://example.org", std::nullopt, NOT_VALID},
      {"https://example.org\n", std::nullopt, NOT_VALID},
      {"https://example.org/\xC2\xA0x", std::nullopt, NOT_VALID},     // NBSP
      {"https://example.org/\xE3\x80\x80", std::nullopt, NOT_VALID},  // ideographic space
      {"https://", std::nullopt, NOT_VALID},
      {"https:///x", std::nullopt, NOT_VALID},
      {"http:///etc/passwd", std::nullopt, NOT_VALID},
      {std::string("https://example.org/\0--help", 27), std::nullopt, NOT_VALID},
      {"https://example.org/\x1b[2J", std::nullopt, NOT_VALID},
      {"https://example.org/\x7f", std::nullopt, NOT_VALID},
      {"https://example.org/\xC2\x85x", std::nullopt, NOT_VALID},  // NEL, a C1 control
      {"ftp://example.org", std::nullopt, SCHEME},
      {"file:///etc/passwd", std::nullopt, SCHEME},
      {"javascript:alert(1)", std::nullopt, SCHEME},
      {" ftp://example.org", std::nullopt, SCHEME},
      {"", std::nullopt, SCHEME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto checked = check_website_url(c.url);
    if (c.opened) {
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_EQ(*checked, *c.opened);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.refusal);
    }
  }
}

TEST(OpenWebsite, StartsXdgOpenWithTheCheckedAddressOnly) {
  test::FakeXdgOpen xdg;
  test::LogCapture log;
  open_website("HTTPS://Example.org/a?b=c");
  open_website("https:///nothing");
  ASSERT_TRUE(xdg.wait_calls(1));
  const auto calls = xdg.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"HTTPS://Example.org/a?b=c"});
  EXPECT_EQ(log.matching(R"(INFO pupilo_lib::link: opened website url="HTTPS://Example.org/a?b=c")")
                .size(),
            1u);
  EXPECT_EQ(log.matching("WARN pupilo_lib::link: website not opened: website address is not valid")
                .size(),
            1u);

  xdg.remove();
  open_website("https://example.org");
  const auto failed = log.matching("could not open the website with xdg-open: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("No such file or directory"), std::string::npos) << failed[0];
}

TEST(OpenWebsite, ABrowserInheritsNeitherTheAgentSocketNorFiles) {
  test::TempDir dir;
  test::FakeXdgOpen xdg;
  test::LogCapture log;
  test::FakeAgent agent(dir / "session.sock");
  test::LinkHarness link(dir / "session.sock");
  ASSERT_TRUE(agent.accept_app());
  agent.send(lab::proto::to_session::OpenUrl{"https://example.org/lesson"});
  ASSERT_TRUE(xdg.wait_calls(1));
  const auto call = xdg.calls()[0];
  EXPECT_EQ(call.args, std::vector<std::string>{"https://example.org/lesson"});
  for (const std::string& target : call.open_files) {
    EXPECT_EQ(target.find("socket:"), std::string::npos) << "inherited " << target;
  }
}

}  // namespace
}  // namespace pupilo

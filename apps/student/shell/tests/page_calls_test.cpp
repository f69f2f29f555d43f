#include <gtest/gtest.h>

#include "shell/page_calls.hpp"

namespace pupilo::shell {
namespace {

TEST(PageCalls, AppOrigin) {
  struct Case {
    const char* uri;
    bool ours;
  } cases[] = {
      {"lab://localhost/index.html", true},
      {"lab://localhost", true},
      {"lab://localhost.evil/x", false},
      {"lab://localhost:80/x", false},
      {"https://localhost/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_uri(c.uri), c.ours) << c.uri;
}

TEST(PageCalls, JsonQuoteKeepsLabelsData) {
  EXPECT_EQ(json_quote("lock-0"), "\"lock-0\"");
  EXPECT_EQ(json_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(json_quote("x\n</script>"), "\"x\\u000a</script>\"");
  EXPECT_EQ(json_quote("\xe2\x80\xa8\xe2\x80\xa9"), "\"\\u2028\\u2029\"");
  EXPECT_EQ(json_quote("\xe1\x9e\x80"), "\"\xe1\x9e\x80\"");  // Khmer stays as it is
}

TEST(PageCalls, EventNames) {
  EXPECT_TRUE(valid_event_name("lab://view"));
  EXPECT_TRUE(valid_event_name("lab://messages"));
  EXPECT_FALSE(valid_event_name(""));
  EXPECT_FALSE(valid_event_name("lab://view'); alert(1); ('"));
  EXPECT_FALSE(valid_event_name("lab view"));
  EXPECT_FALSE(valid_event_name(std::string(257, 'a')));
}

}  // namespace
}  // namespace pupilo::shell

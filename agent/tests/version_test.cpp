#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

TEST(Ostreld, PrintsVersion) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(OSTRELD_PATH " --version", "r"), pclose);
  ASSERT_NE(p, nullptr);
  std::array<char, 256> buf{};
  while (fgets(buf.data(), buf.size(), p.get())) out += buf.data();
  EXPECT_EQ(out.rfind("ostreld ", 0), 0u) << out;
}

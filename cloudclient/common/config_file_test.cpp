#include "cloudclient/common/config_file.h"

#include <gtest/gtest.h>

namespace telvar::cloudclient {
namespace {

TEST(ConfigFileTest, SectionHeaders) {
  const std::string longName(100 * 1024, 'x');
  struct Case {
    std::string content;
    std::string tenancy;  // empty: the profile is missing
  } cases[] = {
      {"[DEFAULT]\ntenancy=t1\n", "t1"},
      {"[DEFAULT]\r\ntenancy=t1\r\n", "t1"},
      {"[DEFAULT] trailing words\ntenancy=t1\n", "t1"},
      {"[DEFAULT]]\ntenancy=t1\n", ""},  // names "DEFAULT]"
      {" [DEFAULT]\ntenancy=t1\n", ""},  // not at the start of the line
      {"[DEFAULT\r]\ntenancy=t1\n", ""},
      {"[DEFAULT]\ntenancy=t1\n[OTHER\ntenancy=t2\n", "t2"},  // no "]": an ordinary line
      {"[DEFAULT]\ntenancy=t1\n[]\ntenancy=t2\n", "t1"},      // an empty name still ends the section
      // About 100 KB of header name used to exhaust the stack.
      {"[" + longName + "]\ntenancy=wrong\n[DEFAULT]\ntenancy=t1\n[" + longName + "\ntenancy=t2\n", "t2"},
  };
  for (const auto& c : cases) {
    auto info = ParseConfigFile(c.content, "DEFAULT");
    if (c.tenancy.empty()) {
      ASSERT_FALSE(info) << c.content;
      EXPECT_EQ(info.error().message(), "configuration file did not contain profile: DEFAULT");
    } else {
      ASSERT_TRUE(info) << c.content.substr(0, 80) << ": " << info.error().message();
      EXPECT_EQ(info->tenancyQRN, c.tenancy) << c.content.substr(0, 80);
    }
  }
}

}  // namespace
}  // namespace telvar::cloudclient

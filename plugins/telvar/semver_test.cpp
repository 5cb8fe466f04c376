/*
 * Checks the parser and the order through the two public functions, using tables of texts. A
 * failing row prints its own text, so it can be found without counting.
 */
#include "plugins/telvar/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telvar::semver {
namespace {

TEST(Semver, Validity) {
  // "+007" passes because the leading-zero rule covers only pre-release identifiers. The
  // twenty-digit major would overflow a 64-bit integer.
  const std::vector<std::string> valid = {
      "v0",           "v1",
      "v1.2",         "v1.2.3",
      "v0.0.0",       "v10.20.30",
      "v1.2.3-alpha", "v1.2.3-alpha.1",
      "v1.2.3-0",     "v1.2.3-x-y.0a",
      "v1.2.3+build", "v1.2.3-rc.1+build.5.sha-9f",
      "v1.2.3+007",   "v99999999999999999999.0.0",
  };
  // Includes blanks and a newline around a good version, suffixes on one-part and two-part forms,
  // and a letter outside ASCII.
  const std::vector<std::string> invalid = {
      "",
      "v",
      "1.2.3",
      "V1.2.3",
      "v01",
      "v1.02",
      "v1.2.03",
      "v1.2-rc1",
      "v1-rc1",
      "v1.2+b",
      "v1.2.3-",
      "v1.2.3-01",
      "v1.2.3-a..b",
      "v1.2.3-a.",
      "v1.2.3+",
      "v1.2.3+a..b",
      "v1.2.3-a+b+c",
      "v1.2.3.4",
      "v1.2.3 ",
      "v1.2.3\n",
      " v1.2.3",
      "v1.2.3-a_b",
      "v1.",
      "v1..2",
      "v-1",
      "v1.2.3-\xc3\xa9",
  };
  for (const auto& v : valid) EXPECT_TRUE(IsValid(v)) << v;
  for (const auto& v : invalid) EXPECT_FALSE(IsValid(v)) << v;
}

TEST(Semver, Order) {
  struct Case {
    std::string a, b;
    int want;
  };
  // "v1.2.3\n" ranks below "v0.0.1" although its numbers are higher, because it is invalid.
  const std::vector<Case> cases = {
      {"v1.2.3", "v1.2.3", 0},
      {"v1.2", "v1.2.0", 0},
      {"v1", "v1.0.0", 0},
      {"v1.2.3+a", "v1.2.3+b", 0},
      {"v1.2.3-rc.1+a", "v1.2.3-rc.1", 0},
      {"v1.2.3", "v1.2.4", -1},
      {"v1.10.0", "v1.9.9", 1},
      {"v2", "v10", -1},
      {"v99999999999999999999.0.0", "v99999999999999999998.9.9", 1},
      {"v1.2.3-rc.12", "v1.2.3-rc.9", 1},
      {"v1.2.3-rc.9", "v1.2.3", -1},
      {"v1.2.3-rc.12", "v1.2.3", -1},
      {"v1.2.3-alpha", "v1.2.3-alpha.1", -1},
      {"v1.2.3-alpha.1", "v1.2.3-alpha.beta", -1},
      {"v1.2.3-1", "v1.2.3-alpha", -1},
      {"v1.2.3-Beta", "v1.2.3-alpha", -1},
      {"v1.2.3-beta.2", "v1.2.3-beta.11", -1},
      {"v1.2.2", "v1.2.3-0", -1},
      {"vjunk", "v0.0.0", -1},
      {"v1.2.3\n", "v0.0.1", -1},
      {"vjunk", "vother", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so each row also tests the opposite branches; a
    // row that expects 0 must give 0 both ways.
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace telvar::semver

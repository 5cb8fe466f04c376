#include "cloudclient/common/http_time.h"

#include <gtest/gtest.h>

namespace telvar::cloudclient {
namespace {

using std::chrono::seconds;

TEST(HttpTimeTest, DatesOutsideTheClockRangeAreConversionErrors) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses to want
    base::TimePoint want = {};
  } cases[] = {
      {"2262-04-11T23:47:16Z", "", base::TimePoint(seconds(9223372036))},
      {"1677-09-21T00:12:44Z", "", base::TimePoint(seconds(-9223372036))},
      {"2262-04-11T23:47:17Z", "parsing time \"2262-04-11T23:47:17Z\": time out of range"},
      {"9999-12-31T23:59:59.999999999Z", "parsing time \"9999-12-31T23:59:59.999999999Z\": time out of range"},
      {"0000-01-01T00:00:00+23:59", "parsing time \"0000-01-01T00:00:00+23:59\": time out of range"},
      {"1677-09-21T00:12:43Z", "parsing time \"1677-09-21T00:12:43Z\": time out of range"},
      {"2023-02-29T00:00:00Z", "parsing time \"2023-02-29T00:00:00Z\": day out of range"},
      {"2024-02-29T00:00:00Z", "", base::TimePoint(seconds(1709164800))},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(t) << c.text << ": " << t.error().message();
      EXPECT_EQ(*t, c.want) << c.text;
    } else {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error().message(), c.error);
    }
  }
  for (const char* far : {"Fri, 31 Dec 9999 23:59:59 GMT", "Mon Jan  1 00:00:00 0001", "Sat, 01 Jan 1000 00:00:00 GMT"}) {
    EXPECT_FALSE(ParseHTTPTime(far)) << far;
  }
}

// Every form with one field grown to about 100 KB: each is refused in one
// pass, without recursion that grows with the text.
TEST(HttpTimeTest, HundredKilobyteValuesAreRefusedWithoutExhaustingTheStack) {
  const std::string run(100 * 1024, 'G');
  const std::string digits(100 * 1024, '7');
  const std::string texts[] = {
      "Tue, 15 Nov 1994 08:12:31 " + run + "1",
      "Tuesday, 15-Nov-94 08:12:31 " + run + "1",
      run + ", 15-Nov-94 08:12:31 GMT1",
      "Sat Nov  5 08:12:31 1994" + digits,
      "1994-11-15T08:12:31." + digits + "Z",
      std::string(100 * 1024, ' '),
  };
  for (const auto& text : texts) {
    auto t = ParseHTTPTime(text);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().message().starts_with("Could not parse time: ")) << t.error().message().substr(0, 80);
  }
  // The zone name has no length of its own in these forms.
  auto longZone = ParseHTTPTime("Tue, 15 Nov 1994 08:12:31 " + run);
  ASSERT_TRUE(longZone);
  EXPECT_EQ(*longZone, base::TimePoint(seconds(784887151)));
}

}  // namespace
}  // namespace telvar::cloudclient

#include "cloudclient/common/http_time.h"

#include <gtest/gtest.h>

namespace telvar::cloudclient {
namespace {

using std::chrono::seconds;

Time at(int64_t secs, int32_t nanos = 0) { return Time{std::chrono::sys_seconds(seconds(secs)), nanos}; }

// Any four-digit year reads as the date it is, also beyond the clock's
// nanosecond range (1677 to 2262), and prints back as written; a date that
// is not well formed still fails.
TEST(HttpTimeTest, EveryFourDigitYearReadsAsWritten) {
  struct Case {
    std::string text;
    bool httpForm;      // else RFC 3339
    std::string error;  // empty: parses to want
    Time want = {};
  } cases[] = {
      {"2262-04-11T23:47:16Z", false, "", at(9223372036)},
      {"2262-04-11T23:47:17Z", false, "", at(9223372037)},
      {"1677-09-21T00:12:43Z", false, "", at(-9223372037)},
      {"9999-12-31T23:59:59.999999999Z", false, "", at(253402300799, 999999999)},
      {"0000-01-01T00:00:00+23:59", false, "", at(-62167305540)},
      {"2024-02-29T00:00:00Z", false, "", at(1709164800)},
      {"2023-02-29T00:00:00Z", false, "parsing time \"2023-02-29T00:00:00Z\": day out of range"},
      {"2300-01-01T24:00:00Z", false, "parsing time \"2300-01-01T24:00:00Z\": value out of range"},
      {"Mon, 01 Jan 2300 00:00:00 GMT", true, "", at(10413792000)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", true, "", at(253402300799)},
      {"Wed, 01 Jan 1000 00:00:00 GMT", true, "", at(-30610224000)},
      {"Mon Jan  1 00:00:00 0001", true, "", at(-62135596800)},
      {"Mon, 01 Jan 2300 24:00:00 GMT", true,
       "Could not parse time: Mon, 01 Jan 2300 24:00:00 GMT with formats: [RFC3339Nano RFC3339 RFC1123 "
       "RFC1123-padded-day RFC850 ANSIC]"},
      {"Mon, 01 Jan 23000 00:00:00 GMT", true,
       "Could not parse time: Mon, 01 Jan 23000 00:00:00 GMT with formats: [RFC3339Nano RFC3339 RFC1123 "
       "RFC1123-padded-day RFC850 ANSIC]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = c.httpForm ? ParseHTTPTime(c.text) : ParseRFC3339(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_TRUE(*t == c.want) << t->seconds.time_since_epoch().count() << "." << t->nanos;
    // An offset can carry a date to just before the year 0000, which no form writes.
    if (*t >= at(-62167219200)) {
      auto again = ParseHTTPTime(FormatRFC3339Nano(*t));
      EXPECT_TRUE(again && *again == *t) << FormatRFC3339Nano(*t);
    }
    if (c.text.ends_with(" GMT")) {
      EXPECT_EQ(FormatHTTPDate(*t), c.text);
    }
  }
}

// Every form with one field grown to about 100 KB: each is refused in one
// pass, without recursion that grows with the text.
TEST(HttpTimeTest, HundredKilobyteValuesAreRefusedWithoutExhaustingTheStack) {
  const std::string run(100 * 1024, 'G');
  const std::string digits(100 * 1024, '7');
  const std::string texts[] = {
      "Tue, 15 Nov 1994 08:12:31 " + run + "1", "Tuesday, 15-Nov-94 08:12:31 " + run + "1",
      run + ", 15-Nov-94 08:12:31 GMT1",        "Sat Nov  5 08:12:31 1994" + digits,
      "1994-11-15T08:12:31." + digits + "Z",    std::string(100 * 1024, ' '),
  };
  for (const auto& text : texts) {
    auto t = ParseHTTPTime(text);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().message().starts_with("Could not parse time: ")) << t.error().message().substr(0, 80);
  }
  // The zone name has no length of its own in these forms.
  auto longZone = ParseHTTPTime("Tue, 15 Nov 1994 08:12:31 " + run);
  ASSERT_TRUE(longZone);
  EXPECT_TRUE(*longZone == at(784887151));
}

}  // namespace
}  // namespace telvar::cloudclient

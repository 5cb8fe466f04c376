/*
 * Checks duration texts in both directions with tables of cases: formatting by function and
 * through fmt, parsing of accepted texts, and the exact message for refused ones. Parsing accepts
 * forms that formatting doesn't produce, such as 1.5h for 1h30m0s.
 */
#include "agent/common/base/duration.h"

#include <gtest/gtest.h>

namespace telvar::base {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, Table) {
  struct Case {
    Duration d;
    const char* text;
  };
  for (const Case& c : {
           Case{0s, "0s"},
           Case{1ns, "1ns"},
           Case{1500ns, "1.5µs"},
           Case{500ms, "500ms"},
           Case{5s, "5s"},
           Case{1500ms, "1.5s"},
           Case{90s, "1m30s"},
           Case{120s, "2m0s"},
           Case{1h, "1h0m0s"},
           Case{2h + 45min, "2h45m0s"},
           Case{-1min, "-1m0s"},
           Case{-250ms, "-250ms"},
       }) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    // Goes through the fmt::formatter specialization, which must give the same text as the direct
    // call.
    EXPECT_EQ(fmt::format("{}", c.d), c.text);
  }
}

TEST(ParseDuration, ValidTexts) {
  struct Case {
    const char* text;
    Duration d;
  };
  // Includes signed zero, numbers with digits on just one side of the dot, and two spellings of
  // microseconds.
  for (const Case& c : {
           Case{"0", 0s},
           Case{"-0", 0s},
           Case{"90s", 90s},
           Case{"1.5h", 90min},
           Case{"2h45m", 2h + 45min},
           Case{"-1m", -1min},
           Case{"+5s", 5s},
           Case{"300ms", 300ms},
           Case{".5s", 500ms},
           Case{"1.s", 1s},
           Case{"10us", 10us},
           Case{"10µs", 10us},
           Case{"7ns", 7ns},
           Case{"1h1m1s1ms", 1h + 1min + 1s + 1ms},
           Case{"0.000000001s", 1ns},
       }) {
    auto r = ParseDuration(c.text);
    // A failed assertion leaves the test at once, so *r isn't read on an error and later rows
    // don't run.
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.d) << c.text;
  }
}

TEST(ParseDuration, InvalidTextsExplainWhy) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The message depends on how far parsing got: 1 lacks a unit, 3d has an unknown one, and
  // 9999999999h fits as a number but not once multiplied by the hour.
  for (const Case& c : {
           Case{"", "time: invalid duration \"\""},
           Case{"abc", "time: invalid duration \"abc\""},
           Case{"1", "time: missing unit in duration \"1\""},
           Case{"5 s", "time: unknown unit \" s\" in duration \"5 s\""},
           Case{"3d", "time: unknown unit \"d\" in duration \"3d\""},
           Case{"-", "time: invalid duration \"-\""},
           Case{".s", "time: invalid duration \".s\""},
           Case{"1s ", "time: unknown unit \"s \" in duration \"1s \""},
           Case{"9999999999h", "time: invalid duration \"9999999999h\""},
       }) {
    auto r = ParseDuration(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace telvar::base

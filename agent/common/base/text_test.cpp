/*
 * Pins down the exact results of the text helpers, mostly at their edges, and the wording and
 * missing-file test of Error.
 */
#include "agent/common/base/text.h"

#include <map>

#include <gtest/gtest.h>

#include "agent/common/base/error.h"

namespace telvar::base {
namespace {

TEST(Text, PathsJoinAndClean) {
  EXPECT_EQ(JoinPath({"/var/log/corvane/plugins", "telvar.log"}), "/var/log/corvane/plugins/telvar.log");
  // Both the doubled slash inside the first part and the one the join creates collapse.
  EXPECT_EQ(JoinPath({"/var//log/", "telvar.log"}), "/var/log/telvar.log");
  EXPECT_EQ(JoinPath({"", "telvar.log"}), "telvar.log");
  EXPECT_EQ(JoinPath({"/sys/fs/cgroup/", "/system.slice/a.service", "cgroup.procs"}),
            "/sys/fs/cgroup/system.slice/a.service/cgroup.procs");
  EXPECT_EQ(CleanPath("/a/./b/../c"), "/a/c");
  // The ".." cancels the first "x509", the second is added anew, and the trailing slash goes.
  EXPECT_EQ(CleanPath("v1/x509/../x509/"), "v1/x509");
}

TEST(Text, ExpandEnv) {
  setenv("TELVAR_T_HOME", "/home/u", 1);
  unsetenv("TELVAR_T_UNSET");
  EXPECT_EQ(ExpandEnv("$TELVAR_T_HOME/logs"), "/home/u/logs");
  // The braces end the name before "x"; without them the variable looked up would be
  // TELVAR_T_HOMEx.
  EXPECT_EQ(ExpandEnv("${TELVAR_T_HOME}x"), "/home/ux");
  EXPECT_EQ(ExpandEnv("a$TELVAR_T_UNSET/b"), "a/b");
  // A "$" with nothing after it stays as text.
  EXPECT_EQ(ExpandEnv("cost$"), "cost$");
}

TEST(Text, FoldTrimSplitListAndMap) {
  EXPECT_TRUE(EqualFold("Debian GNU/Linux", "debian gnu/linux"));
  EXPECT_FALSE(EqualFold("Ubuntu", "Ubuntu "));
  EXPECT_EQ(TrimSpace(" \t1.2.3\r\n"), "1.2.3");
  EXPECT_EQ(Split("a=b=c", "="), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ListText(std::vector<std::string>{"/a", "/b"}), "[/a /b]");
  EXPECT_EQ(ListText(std::vector<std::string>{}), "[]");
  // std::map iterates in key order, so env comes before team, and its empty value leaves only the
  // separating blank after the colon.
  EXPECT_EQ(MapText(std::map<std::string, std::string>{{"team", "blue"}, {"env", ""}}), "map[env: team:blue]");
  EXPECT_EQ(MapText(std::map<std::string, std::string>{}), "map[]");
}

TEST(Text, ParseIntTakesOnlyAWholeSignedDecimal) {
  EXPECT_EQ(ParseInt("42").value(), 42);
  EXPECT_EQ(ParseInt("+7").value(), 7);
  EXPECT_EQ(ParseInt("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(ParseInt("9223372036854775807").value(), INT64_MAX);
  // Blanks and line feeds are refused rather than trimmed, so callers with padded text must trim
  // it first.
  for (const char* bad : {"", "+", "-", "+-1", " 1", "1 ", "1\n", "0x10", "1.0"}) {
    ASSERT_FALSE(ParseInt(bad).has_value()) << bad;
    // The {:?} format quotes and escapes the text, so the line feed in "1\n" appears as a
    // backslash and an n.
    EXPECT_EQ(ParseInt(bad).error().message(), fmt::format("parsing {:?}: invalid syntax", std::string(bad)));
  }
  // Each of these is one past the end of its range, next to the extremes accepted above.
  EXPECT_EQ(ParseInt("9223372036854775808").error().message(), "parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(ParseInt("-9223372036854775809").error().message(), "parsing \"-9223372036854775809\": value out of range");
}

TEST(Error, PrintsMessageAndKnowsMissingFiles) {
  Error e = ErrnoError("open /x", ENOENT);
  EXPECT_EQ(fmt::format("err: [{}]", e), "err: [open /x: no such file or directory]");
  EXPECT_TRUE(e.IsNotExist());
  // An error wrapped around a cause still answers for that cause, so callers can add context
  // without losing the missing-file test.
  EXPECT_TRUE(Error("wrapped", e).IsNotExist());
  EXPECT_FALSE(ErrnoError("open /x", EACCES).IsNotExist());
  EXPECT_EQ(ErrorText(std::nullopt), "<nil>");
}

}  // namespace
}  // namespace telvar::base

#include "agent/common/base/text.h"

#include <gtest/gtest.h>

#include "agent/common/base/error.h"

namespace base {
namespace {

TEST(Text, PathsJoinAndClean) {
  EXPECT_EQ(JoinPath({"/var/log/corvane/plugins", "telvar.log"}), "/var/log/corvane/plugins/telvar.log");
  EXPECT_EQ(JoinPath({"/var//log/", "telvar.log"}), "/var/log/telvar.log");
  EXPECT_EQ(JoinPath({"", "telvar.log"}), "telvar.log");
  EXPECT_EQ(JoinPath({"/sys/fs/cgroup/", "/system.slice/a.service", "cgroup.procs"}),
            "/sys/fs/cgroup/system.slice/a.service/cgroup.procs");
  EXPECT_EQ(CleanPath("/a/./b/../c"), "/a/c");
  EXPECT_EQ(CleanPath("v1/x509/../x509/"), "v1/x509");
}

TEST(Text, ExpandEnv) {
  setenv("TELVAR_T_HOME", "/home/u", 1);
  unsetenv("TELVAR_T_UNSET");
  EXPECT_EQ(ExpandEnv("$TELVAR_T_HOME/logs"), "/home/u/logs");
  EXPECT_EQ(ExpandEnv("${TELVAR_T_HOME}x"), "/home/ux");
  EXPECT_EQ(ExpandEnv("a$TELVAR_T_UNSET/b"), "a/b");
  EXPECT_EQ(ExpandEnv("cost$"), "cost$");
}

TEST(Text, FoldTrimSplitList) {
  EXPECT_TRUE(EqualFold("Debian GNU/Linux", "debian gnu/linux"));
  EXPECT_FALSE(EqualFold("Ubuntu", "Ubuntu "));
  EXPECT_EQ(TrimSpace(" \t1.2.3\r\n"), "1.2.3");
  EXPECT_EQ(Split("a=b=c", "="), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ListText(std::vector<std::string>{"/a", "/b"}), "[/a /b]");
  EXPECT_EQ(ListText(std::vector<std::string>{}), "[]");
}

TEST(Error, PrintsMessageAndKnowsMissingFiles) {
  Error e = ErrnoError("open /x", ENOENT);
  EXPECT_EQ(fmt::format("err: [{}]", e), "err: [open /x: no such file or directory]");
  EXPECT_TRUE(e.IsNotExist());
  EXPECT_TRUE(Error("wrapped", e).IsNotExist());
  EXPECT_FALSE(ErrnoError("open /x", EACCES).IsNotExist());
  EXPECT_EQ(ErrorText(std::nullopt), "<nil>");
}

}  // namespace
}  // namespace base

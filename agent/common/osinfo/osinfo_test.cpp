#include "agent/common/osinfo/osinfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/common/logger/logger.h"
#include "tests/support/temp_dir.h"

namespace telvar::osinfo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct ReleaseCase {
  std::string label;
  std::string content;
  std::string name;
  std::string version;
};

TEST(ParseLinuxReleaseFile, Table) {
  const std::vector<ReleaseCase> cases = {
      {"debian quoted, slash kept", "PRETTY_NAME=\"Debian GNU/Linux 11 (bullseye)\"\nNAME=\"Debian GNU/Linux\"\n"
                                    "VERSION_ID=\"11\"\nVERSION=\"11 (bullseye)\"\n",
       "Debian GNU/Linux", "11"},
      {"double quotes", "NAME=\"Ubuntu\"\nVERSION=\"20.04.6 LTS (Focal Fossa)\"\n", "Ubuntu", "20.04"},
      {"single quotes", "NAME='Ubuntu'\nVERSION='22.04'\n", "Ubuntu", "22.04"},
      {"bare", "NAME=Ubuntu\nVERSION=7 (Core)", "Ubuntu", "7"},
      {"name with blanks", "NAME=\"Vexlin Linux Server\"\nVERSION=\"8.6\"\n", "Vexlin Linux Server", "8.6"},
      {"only pretty name and version id", "PRETTY_NAME=\"Ubuntu 22.04\"\nVERSION_ID=\"22.04\"\n", "", ""},
      {"last NAME wins", "NAME=\"CentOS Linux\"\nVERSION=\"7\"\nNAME=\"Ubuntu\"\n", "Ubuntu", "7"},
      {"later empty value replaces", "NAME=\"Ubuntu\"\nVERSION=\"7\"\nNAME=\"\"\nVERSION=\"beta\"\n", "", ""},
      {"run ends at hyphen or dot", "NAME=\"Red-Star.OS\"\n", "Red", ""},
      {"leading blank inside quotes kept", "NAME=\" Ubuntu\"\n", " Ubuntu", ""},
      {"value cut at second =", "NAME=Ubuntu=Other\nVERSION=1=2\n", "Ubuntu", "1"},
      {"indented keys ignored", "  NAME=Ubuntu\n\tVERSION=9\n", "", ""},
      {"carriage returns", "NAME=\"Ubuntu\"\r\nVERSION=\"22.04\"\r\n", "Ubuntu", "22.04"},
      {"version forms", "VERSION=\"v.5\"\n", "", "5"},
      {"version dot without digits", "VERSION=\"7.\"\n", "", "7"},
      {"binary bytes", std::string("\x00\xff\xfeNAME=\xc3\xa9t\xe9\x01\n", 14) + "NAME=\x80" "Deb\xff\n" + std::string("VERSION=\x00\x31", 10),
       "Deb", "1"},
      {"empty file", "", "", ""},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = dir.Write("os-release", c.content);
    NameVersion got = parseLinuxReleaseFile(path);
    EXPECT_EQ(got.name, c.name);
    EXPECT_EQ(got.version, c.version);
  }
}

TEST(ParseLinuxReleaseFile, ReadErrorDiscardsLinesAndLogs) {
  testsupport::TempDir dir;
  std::string path = dir.Write("os-release", "NAME=Ubuntu\nVERSION=22.04\n" + std::string(70000, 'x') + "\n");
  logger::Capture log;
  NameVersion got = parseLinuxReleaseFile(path);
  EXPECT_EQ(got.name, "");
  EXPECT_EQ(got.version, "");
  EXPECT_TRUE(log.Contains("line longer than 65536 bytes"));
}

TEST(ParseCentOsReleaseFile, VersionFromTextAndLogLine) {
  testsupport::TempDir dir;
  logger::Capture log;
  NameVersion got = parseCentOsReleaseFile(dir.Write("centos-release", "CentOS Linux release 7.9.2009 (Core)\n"));
  EXPECT_EQ(got.name, "CentOS");
  EXPECT_EQ(got.version, "7.9");
  EXPECT_THAT(log.Messages(), ElementsAre("osVersion is  7.9"));

  got = parseCentOsReleaseFile(dir.Write("other", "no digits here"));
  EXPECT_EQ(got.name, "CentOS");
  EXPECT_EQ(got.version, "");

  got = parseCentOsReleaseFile(dir.File("missing"));
  EXPECT_EQ(got.name, "CentOS");
  EXPECT_EQ(got.version, "");
  EXPECT_TRUE(log.Contains("no such file or directory"));
}

struct Fixture : ::testing::Test {
  testsupport::TempDir dir;
  base::Paths paths;
  Fixture() {
    paths.osRelease = dir.File("etc/os-release");
    paths.centosRelease = dir.File("etc/centos-release");
    std::filesystem::create_directories(dir.File("etc"));
  }
};

using GetOsNameVersionTest = Fixture;

TEST_F(GetOsNameVersionTest, DefaultsAndLogLine) {
  dir.Write("etc/os-release", "PRETTY_NAME=\"Something 1\"\nVERSION_ID=\"1\"\n");
  logger::Capture log;
  OsCache cache;
  NameVersion got = cache.Get(paths);
  EXPECT_EQ(got.name, "linux");
  EXPECT_EQ(got.version, "Unknown");
  EXPECT_THAT(log.Messages(), ElementsAre("osName:linux, osVersion:Unknown"));
}

TEST_F(GetOsNameVersionTest, NeitherFileGivesCentOSUnknown) {
  OsCache cache;
  NameVersion got = cache.Get(paths);
  EXPECT_EQ(got.name, "CentOS");
  EXPECT_EQ(got.version, "Unknown");
}

TEST_F(GetOsNameVersionTest, OsReleaseDirectoryCountsAsMissing) {
  std::filesystem::create_directories(paths.osRelease);
  dir.Write("etc/centos-release", "CentOS Linux release 8.5.2111\n");
  OsCache cache;
  NameVersion got = cache.Get(paths);
  EXPECT_EQ(got.name, "CentOS");
  EXPECT_EQ(got.version, "8.5");
}

TEST_F(GetOsNameVersionTest, LinksFollowed) {
  std::string target = dir.Write("usr/lib/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n");
  ASSERT_EQ(::symlink(target.c_str(), paths.osRelease.c_str()), 0);
  EXPECT_TRUE(fileExists(paths.osRelease));
  OsCache cache;
  NameVersion got = cache.Get(paths);
  EXPECT_EQ(got.name, "Debian GNU/Linux");
  EXPECT_EQ(got.version, "12");

  std::string dangling = dir.File("etc/dangling");
  ASSERT_EQ(::symlink(dir.File("nowhere").c_str(), dangling.c_str()), 0);
  EXPECT_FALSE(fileExists(dangling));
  EXPECT_FALSE(fileExists(dir.File("etc/os-release/below")));
}

TEST_F(GetOsNameVersionTest, FirstResultIsKept) {
  dir.Write("etc/os-release", "NAME=\"Ubuntu\"\nVERSION=\"20.04\"\n");
  OsCache cache;
  cache.Get(paths);
  dir.Write("etc/os-release", "NAME=\"CentOS Linux\"\nVERSION=\"7\"\n");
  logger::Capture log;
  NameVersion got = cache.Get(paths);
  EXPECT_EQ(got.name, "Ubuntu");
  EXPECT_EQ(got.version, "20.04");
  EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST_F(GetOsNameVersionTest, ConcurrentFirstCallsReadOnce) {
  dir.Write("etc/os-release", "NAME=\"Ubuntu\"\nVERSION=\"20.04\"\n");
  OsCache cache;
  logger::Capture log;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) threads.emplace_back([&] { EXPECT_EQ(cache.Get(paths).name, "Ubuntu"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.Count("osName:"), 1);
}

TEST_F(GetOsNameVersionTest, WindowsFallbackReadsAfresh) {
  dir.Write("etc/os-release", "NAME=\"Windows\"\nVERSION=\"2016\"\n");
  OsCache cache;
  EXPECT_EQ(cache.Get(paths).version, "2016");
  dir.Write("etc/os-release", "NAME=\"Windows\"\nVERSION=\"2019\"\n");
  logger::Capture log;
  EXPECT_EQ(cache.WindowsVersionFallback(paths), "2019");
  EXPECT_THAT(log.Messages(),
              ElementsAre("os name Windows is windows, use fall back os version", "fall back os version: 2019"));
  // The cache stays as it was, and no default replaces an empty version.
  EXPECT_EQ(cache.Get(paths).version, "2016");
  dir.Write("etc/os-release", "NAME=\"Windows\"\n");
  EXPECT_EQ(cache.WindowsVersionFallback(paths), "");
}

TEST_F(GetOsNameVersionTest, WindowsFallbackOnOtherSystem) {
  dir.Write("etc/os-release", "NAME=\"Ubuntu\"\nVERSION=\"22.04\"\n");
  OsCache cache;
  cache.Get(paths);
  logger::Capture log;
  EXPECT_EQ(cache.WindowsVersionFallback(paths), "22.04");
  EXPECT_THAT(log.Messages(), ElementsAre("os name Ubuntu is not windows, invalid GetWindowsOSVersionFallback function call"));
}

TEST(ReadLines, LineEnds) {
  testsupport::TempDir dir;
  Lines got = readLines(dir.Write("f", "a\r\nb\r\r\n\nlast"));
  EXPECT_FALSE(got.error);
  EXPECT_THAT(got.lines, ElementsAre("a", "b\r", "", "last"));

  got = readLines(dir.Write("g", "one\ntwo\n"));
  EXPECT_THAT(got.lines, ElementsAre("one", "two"));
}

TEST(ReadLines, LengthLimitCountsTheLineEnd) {
  testsupport::TempDir dir;
  const std::string fits(kMaxLineBytes - 1, 'a');
  Lines got = readLines(dir.Write("fits", "x\n" + fits + "\n"));
  EXPECT_FALSE(got.error);
  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_EQ(got.lines[1], fits);

  got = readLines(dir.Write("last", "x\n" + fits + "a"));
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.lines.size(), 2u);

  got = readLines(dir.Write("over", "x\n" + fits + "a\nafter\n"));
  ASSERT_TRUE(got.error);
  EXPECT_THAT(got.error->message(), HasSubstr("line longer than 65536 bytes"));
  EXPECT_THAT(got.lines, ElementsAre("x"));

  got = readLines(dir.Write("huge", std::string(3 * kMaxLineBytes, 'b')));
  EXPECT_TRUE(got.error);
  EXPECT_THAT(got.lines, IsEmpty());
}

TEST(ReadLines, OpenFailurePrintsOnStandardOutput) {
  testsupport::TempDir dir;
  std::string path = dir.File("missing");
  ::testing::internal::CaptureStdout();
  Lines got = readLines(path);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->IsNotExist());
  EXPECT_EQ(out, "open " + path + ": no such file or directory: " + path + "\n");
}

TEST(ReadLines, DirectoryFailsToRead) {
  testsupport::TempDir dir;
  Lines got = readLines(dir.path());
  ASSERT_TRUE(got.error);
  EXPECT_THAT(got.error->message(), HasSubstr("is a directory"));
}

TEST(LeftmostVersion, Forms) {
  EXPECT_EQ(leftmostVersion("CentOS Linux release 7.9.2009 (Core)"), "7.9");
  EXPECT_EQ(leftmostVersion("release 10"), "10");
  EXPECT_EQ(leftmostVersion("1..2"), "1");
  EXPECT_EQ(leftmostVersion("none"), "");
  EXPECT_EQ(leftmostVersion(""), "");
}

}  // namespace
}  // namespace telvar::osinfo

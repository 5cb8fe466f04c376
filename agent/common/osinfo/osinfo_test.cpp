/*
 * Checks the release-file parsing, the cache and the line reader, mostly on an in-memory file
 * system, with a real temporary directory where symbolic links are needed. The cache tests each
 * build their own OsCache, so no result leaks from one test to another through the process-wide
 * one. Where log lines are compared exactly, the capture starts just before the call under test,
 * because earlier calls would add messages of their own.
 */
#include "agent/common/osinfo/osinfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/common/logger/logger.h"
#include "tests/support/memory_file_system.h"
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
  // Some rows hold rules that are easy to break. PRETTY_NAME and VERSION_ID must not match, since
  // the prefix test starts at the line's first byte. A later NAME="" must erase the earlier
  // Ubuntu. The binary row gives explicit lengths, 14 and 10, because a string built from a bare
  // literal would stop at its first zero byte.
  const std::vector<ReleaseCase> cases = {
      {"debian quoted, slash kept",
       "PRETTY_NAME=\"Debian GNU/Linux 11 (bullseye)\"\nNAME=\"Debian GNU/Linux\"\n"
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
      {"binary bytes",
       std::string("\x00\xff\xfeNAME=\xc3\xa9t\xe9\x01\n", 14) +
           "NAME=\x80"
           "Deb\xff\n" +
           std::string("VERSION=\x00\x31", 10),
       "Deb", "1"},
      {"empty file", "", "", ""},
  };
  testsupport::MemoryFileSystem files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row overwrites the same path, so the file system can be shared by the whole table.
    std::string path = files.Put("/etc/os-release", c.content);
    NameVersion got = parseLinuxReleaseFile(files, path);
    EXPECT_EQ(got.name, c.name);
    EXPECT_EQ(got.version, c.version);
  }
}

TEST(ParseLinuxReleaseFile, ReadErrorDiscardsLinesAndLogs) {
  testsupport::MemoryFileSystem files;
  // The first two lines are valid and are read before the 70000-byte line fails. The empty results
  // below show that the parser drops lines already read instead of using them.
  std::string path = files.Put("/etc/os-release", "NAME=Ubuntu\nVERSION=22.04\n" + std::string(70000, 'x') + "\n");
  logger::Capture log;
  NameVersion got = parseLinuxReleaseFile(files, path);
  EXPECT_EQ(got.name, "");
  EXPECT_EQ(got.version, "");
  EXPECT_TRUE(log.Contains("line longer than 65536 bytes"));
}

TEST(ParseCentOsReleaseFile, VersionFromTextAndLogLine) {
  testsupport::MemoryFileSystem files;
  logger::Capture log;
  NameVersion got =
      parseCentOsReleaseFile(files, files.Put("/etc/centos-release", "CentOS Linux release 7.9.2009 (Core)\n"));
  EXPECT_EQ(got.name, "CentOS");
  EXPECT_EQ(got.version, "7.9");
  // Compared before the next parse, which would add a second message to the same capture.
  EXPECT_THAT(log.Messages(), ElementsAre("osVersion is  7.9"));

  got = parseCentOsReleaseFile(files, files.Put("/etc/other", "no digits here"));
  EXPECT_EQ(got.name, "CentOS");
  EXPECT_EQ(got.version, "");

  // This path was never put into the file system, so the read fails: the name stays, the version
  // is empty and the cause is logged.
  got = parseCentOsReleaseFile(files, "/etc/missing");
  EXPECT_EQ(got.name, "CentOS");
  EXPECT_EQ(got.version, "");
  EXPECT_TRUE(log.Contains("no such file or directory"));
}

// Each TEST_F gets a fresh instance, so a test starts with an existing /etc and neither release
// file, and adds just the files it needs.
struct Fixture : ::testing::Test {
  testsupport::MemoryFileSystem files;
  base::Paths paths;
  Fixture() {
    paths.osRelease = "/etc/os-release";
    paths.centosRelease = "/etc/centos-release";
    (void)files.MakeDirectories("/etc", 0755);
  }
};

using GetOsNameVersionTest = Fixture;

TEST_F(GetOsNameVersionTest, DefaultsAndLogLine) {
  // Neither key is one the parser accepts, so name and version both come back empty and both
  // defaults apply.
  files.Put(paths.osRelease, "PRETTY_NAME=\"Something 1\"\nVERSION_ID=\"1\"\n");
  logger::Capture log;
  OsCache cache;
  NameVersion got = cache.Get(files, paths);
  EXPECT_EQ(got.name, "linux");
  EXPECT_EQ(got.version, "Unknown");
  EXPECT_THAT(log.Messages(), ElementsAre("osName:linux, osVersion:Unknown"));
}

// A missing os-release leads to the CentOS parser, which returns its fixed name even though its
// file is missing too. Only the version falls to a default here.
TEST_F(GetOsNameVersionTest, NeitherFileGivesCentOSUnknown) {
  OsCache cache;
  NameVersion got = cache.Get(files, paths);
  EXPECT_EQ(got.name, "CentOS");
  EXPECT_EQ(got.version, "Unknown");
}

TEST_F(GetOsNameVersionTest, OsReleaseDirectoryCountsAsMissing) {
  // The path exists, but fileExists rejects directories, so the CentOS file is read.
  ASSERT_TRUE(files.MakeDirectories(paths.osRelease, 0755));
  files.Put(paths.centosRelease, "CentOS Linux release 8.5.2111\n");
  OsCache cache;
  NameVersion got = cache.Get(files, paths);
  EXPECT_EQ(got.name, "CentOS");
  EXPECT_EQ(got.version, "8.5");
}

// Links exist only on a disk.
TEST(FileExists, LinksFollowed) {
  testsupport::TempDir dir;
  base::FileSystem& files = base::SystemFileSystem();
  base::Paths paths;
  paths.osRelease = dir.File("etc/os-release");
  std::string target = dir.Write("usr/lib/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n");
  // symlink does not create parent directories, so etc must exist before the link is made.
  std::filesystem::create_directories(dir.File("etc"));
  ASSERT_EQ(::symlink(target.c_str(), paths.osRelease.c_str()), 0);
  EXPECT_TRUE(fileExists(files, paths.osRelease));
  OsCache cache;
  NameVersion got = cache.Get(files, paths);
  EXPECT_EQ(got.name, "Debian GNU/Linux");
  EXPECT_EQ(got.version, "12");

  // Stat follows the link to a target that is not there and reports ENOENT, hence false.
  std::string dangling = dir.File("etc/dangling");
  ASSERT_EQ(::symlink(dir.File("nowhere").c_str(), dangling.c_str()), 0);
  EXPECT_FALSE(fileExists(files, dangling));
  // Here the path runs through a regular file, which gives ENOTDIR. It counts as missing just like
  // ENOENT.
  EXPECT_FALSE(fileExists(files, dir.File("etc/os-release/below")));
}

TEST_F(GetOsNameVersionTest, FirstResultIsKept) {
  files.Put(paths.osRelease, "NAME=\"Ubuntu\"\nVERSION=\"20.04\"\n");
  OsCache cache;
  cache.Get(files, paths);
  files.Put(paths.osRelease, "NAME=\"CentOS Linux\"\nVERSION=\"7\"\n");
  // Started after the first Get, so the empty message list shows that the second call returned
  // from the cache without reaching the log line.
  logger::Capture log;
  NameVersion got = cache.Get(files, paths);
  EXPECT_EQ(got.name, "Ubuntu");
  EXPECT_EQ(got.version, "20.04");
  EXPECT_THAT(log.Messages(), IsEmpty());
}

// Eight threads race for the first call. The lock spans the check, the read and the store, so one
// thread fills the cache and the "osName:" line appears once.
TEST_F(GetOsNameVersionTest, ConcurrentFirstCallsReadOnce) {
  files.Put(paths.osRelease, "NAME=\"Ubuntu\"\nVERSION=\"20.04\"\n");
  OsCache cache;
  logger::Capture log;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) threads.emplace_back([&] { EXPECT_EQ(cache.Get(files, paths).name, "Ubuntu"); });
  // The threads use the cache by reference, so they must end before the count is taken and before
  // the cache goes out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.Count("osName:"), 1);
}

TEST_F(GetOsNameVersionTest, WindowsFallbackReadsAfresh) {
  files.Put(paths.osRelease, "NAME=\"Windows\"\nVERSION=\"2016\"\n");
  OsCache cache;
  // This call also stores the name "Windows", which the fallback compares without regard to case.
  // Without it the name would be empty and the other log line would appear.
  EXPECT_EQ(cache.Get(files, paths).version, "2016");
  files.Put(paths.osRelease, "NAME=\"Windows\"\nVERSION=\"2019\"\n");
  logger::Capture log;
  EXPECT_EQ(cache.WindowsVersionFallback(files, paths), "2019");
  EXPECT_THAT(log.Messages(),
              ElementsAre("os name Windows is windows, use fall back os version", "fall back os version: 2019"));
  // The cache stays as it was, and no default replaces an empty version.
  EXPECT_EQ(cache.Get(files, paths).version, "2016");
  // With no VERSION line the fallback returns the bare empty string, where a first Get would have
  // said "Unknown".
  files.Put(paths.osRelease, "NAME=\"Windows\"\n");
  EXPECT_EQ(cache.WindowsVersionFallback(files, paths), "");
}

TEST_F(GetOsNameVersionTest, WindowsFallbackOnOtherSystem) {
  files.Put(paths.osRelease, "NAME=\"Ubuntu\"\nVERSION=\"22.04\"\n");
  OsCache cache;
  cache.Get(files, paths);
  logger::Capture log;
  // The version is still read and returned on a system that is not Windows; the name changes only
  // what is logged.
  EXPECT_EQ(cache.WindowsVersionFallback(files, paths), "22.04");
  EXPECT_THAT(log.Messages(),
              ElementsAre("os name Ubuntu is not windows, invalid GetWindowsOSVersionFallback function call"));
}

TEST(ReadLines, LineEnds) {
  testsupport::MemoryFileSystem files;
  // One carriage return goes with the line feed, so "b\r\r\n" keeps its first one. The empty line
  // is kept, and the last line counts without a line end.
  Lines got = readLines(files, files.Put("/f", "a\r\nb\r\r\n\nlast"));
  EXPECT_FALSE(got.error);
  EXPECT_THAT(got.lines, ElementsAre("a", "b\r", "", "last"));

  // A line feed at the very end closes the last line and does not start an empty one.
  got = readLines(files, files.Put("/g", "one\ntwo\n"));
  EXPECT_THAT(got.lines, ElementsAre("one", "two"));
}

TEST(ReadLines, LengthLimitCountsTheLineEnd) {
  testsupport::MemoryFileSystem files;
  // 65535 bytes, so that the line feed brings the line to exactly the limit of 65536.
  const std::string fits(kMaxLineBytes - 1, 'a');
  Lines got = readLines(files, files.Put("/fits", "x\n" + fits + "\n"));
  EXPECT_FALSE(got.error);
  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_EQ(got.lines[1], fits);

  // 65536 bytes with no line end, which is still within the limit.
  got = readLines(files, files.Put("/last", "x\n" + fits + "a"));
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.lines.size(), 2u);

  // The same text plus a line feed makes 65537 bytes and fails. "x" was read before the failure
  // and is kept; "after" is not reached.
  got = readLines(files, files.Put("/over", "x\n" + fits + "a\nafter\n"));
  ASSERT_TRUE(got.error);
  EXPECT_THAT(got.error->message(), HasSubstr("line longer than 65536 bytes"));
  EXPECT_THAT(got.lines, ElementsAre("x"));

  got = readLines(files, files.Put("/huge", std::string(3 * kMaxLineBytes, 'b')));
  EXPECT_TRUE(got.error);
  EXPECT_THAT(got.lines, IsEmpty());
}

TEST(ReadLines, OpenFailurePrintsOnStandardOutput) {
  testsupport::MemoryFileSystem files;
  std::string path = "/missing";
  ::testing::internal::CaptureStdout();
  Lines got = readLines(files, path);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->IsNotExist());
  // The path appears twice: once inside the error's own text and once added by readLines.
  EXPECT_EQ(out, "open " + path + ": no such file or directory: " + path + "\n");
}

TEST(ReadLines, DirectoryFailsToRead) {
  testsupport::MemoryFileSystem files;
  Lines got = readLines(files, files.TempDir());
  ASSERT_TRUE(got.error);
  EXPECT_THAT(got.error->message(), HasSubstr("is a directory"));
}

TEST(LeftmostVersion, Forms) {
  EXPECT_EQ(leftmostVersion("CentOS Linux release 7.9.2009 (Core)"), "7.9");
  EXPECT_EQ(leftmostVersion("release 10"), "10");
  // The first dot is followed by another dot, not a digit, so the version ends before it.
  EXPECT_EQ(leftmostVersion("1..2"), "1");
  EXPECT_EQ(leftmostVersion("none"), "");
  EXPECT_EQ(leftmostVersion(""), "");
}

}  // namespace
}  // namespace telvar::osinfo

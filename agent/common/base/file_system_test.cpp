#include "agent/common/base/file_system.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace telvar::base {
namespace {

TEST(SystemFileSystem, WholeFilesStreamsRenameAndRemove) {
  testsupport::TempDir dir;
  FileSystem& fs = SystemFileSystem();
  std::string a = dir.File("a"), b = dir.File("b");

  ASSERT_TRUE(fs.WriteFile(a, "first", 0640));
  auto info = fs.Stat(a);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->isRegular);
  EXPECT_FALSE(info->isDirectory);
  EXPECT_EQ(info->size, 5u);
  EXPECT_EQ(info->mode & 0600, 0600u);

  // A streamed write truncates what was there.
  auto out = fs.OpenForWrite(a, 0600);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE((*out)->Append("two "));
  ASSERT_TRUE((*out)->Append("parts"));
  ASSERT_TRUE((*out)->Close());
  EXPECT_FALSE((*out)->Append("late"));
  auto in = fs.OpenForRead(a);
  ASSERT_TRUE(in);
  EXPECT_EQ(ReadAll(**in).value(), "two parts");

  ASSERT_TRUE(fs.Rename(a, b));
  EXPECT_FALSE(fs.Exists(a));
  EXPECT_EQ(fs.ReadFile(b).value(), "two parts");
  ASSERT_TRUE(fs.Remove(b));

  // Every failure keeps its errno, so a missing file is told apart.
  for (auto failure : {fs.Stat(b).error(), fs.ReadFile(b).error(), fs.OpenForRead(b).error(), fs.Remove(b).error(),
                       fs.Rename(b, a).error()}) {
    EXPECT_TRUE(failure.IsNotExist()) << failure.message();
  }
  EXPECT_EQ(fs.ReadFile(b).error().message(), "open " + b + ": no such file or directory");
}

TEST(SystemFileSystem, MakeDirectoriesLikeMkdirP) {
  testsupport::TempDir dir;
  FileSystem& fs = SystemFileSystem();
  std::string deep = dir.File("x/y/z");
  ASSERT_TRUE(fs.MakeDirectories(deep, 0750));
  EXPECT_TRUE(fs.Stat(deep)->isDirectory);
  EXPECT_TRUE(fs.MakeDirectories(deep, 0750)) << "an existing folder is not an error";
  ASSERT_TRUE(fs.WriteFile(dir.File("file"), "", 0600));
  auto underFile = fs.MakeDirectories(dir.File("file/sub"), 0750);
  ASSERT_FALSE(underFile);
  EXPECT_EQ(underFile.error().message(), "mkdir " + dir.File("file") + ": not a directory") << "names the blocker";
  auto onFile = fs.MakeDirectories(dir.File("file"), 0750);
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().errnum(), ENOTDIR);
}

TEST(SystemFileSystem, TempDirFollowsTmpdirAtEachCall) {
  const char* saved = std::getenv("TMPDIR");
  std::string previous = saved ? saved : "";
  FileSystem& fs = SystemFileSystem();
  ::setenv("TMPDIR", "/var/lib/corvane/tmp", 1);
  EXPECT_EQ(fs.TempDir(), "/var/lib/corvane/tmp");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(fs.TempDir(), "/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(fs.TempDir(), "/tmp");
  if (saved) ::setenv("TMPDIR", previous.c_str(), 1);
}

TEST(SystemFileSystem, TemporaryFolderIsPrivateAndRemovedWhole) {
  testsupport::TempDir root;
  FileSystem& fs = SystemFileSystem();
  auto made = fs.MakeTempDirectory(root.path(), "telvar-x-");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->starts_with(root.File("telvar-x-"))) << *made;
  EXPECT_EQ(made->size(), root.File("telvar-x-").size() + 6);
  EXPECT_EQ(fs.Stat(*made)->mode, 0700u);
  EXPECT_NE(fs.MakeTempDirectory(root.path(), "telvar-x-").value_or(*made), *made);

  ASSERT_TRUE(fs.MakeDirectories(*made + "/a/b", 0755));
  ASSERT_TRUE(fs.WriteFile(*made + "/a/b/f", "x", 0600));
  ASSERT_TRUE(fs.RemoveAll(*made));
  EXPECT_FALSE(fs.Exists(*made));
  EXPECT_TRUE(fs.RemoveAll(*made)) << "a missing folder is not an error";

  EXPECT_TRUE(fs.MakeTempDirectory(root.File("missing"), "telvar-x-").error().IsNotExist());
}

// A test overrides one call and keeps the rest real.
TEST(FileSystemWrapper, OverridesOneCallAndForwardsTheRest) {
  struct FullDisk : FileSystemWrapper {
    Result<void> WriteFile(const std::string& path, std::string_view, unsigned) override {
      return Fail(ErrnoError("write " + path, ENOSPC));
    }
  } fs;
  testsupport::TempDir dir;
  std::string path = dir.Write("kept", "old");
  auto w = fs.WriteFile(path, "new", 0600);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().errnum(), ENOSPC);
  EXPECT_EQ(fs.ReadFile(path).value(), "old");
  EXPECT_TRUE(fs.Rename(path, dir.File("moved")));
  EXPECT_TRUE(fs.Exists(dir.File("moved")));
}

}  // namespace
}  // namespace telvar::base
